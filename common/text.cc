/*
 * Compares byte strings without regard to ASCII case, lengths first so that one index serves both.
 */
#include "common/text.h"

bool equals_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

bool ends_with_nocase(std::string_view text, std::string_view suffix) {
  // The size test keeps the subtraction from wrapping below zero.
  return text.size() >= suffix.size() && equals_nocase(text.substr(text.size() - suffix.size()), suffix);
}
