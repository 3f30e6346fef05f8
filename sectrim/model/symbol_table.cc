#include "sectrim/model/symbol_table.h"

#include "common/text.h"

std::string_view without_stack_size(std::string_view name) {
  // From the end: the digits, then the "@" (the last one there is).
  size_t digits = name.size();
  while (digits > 0 && name[digits - 1] >= '0' && name[digits - 1] <= '9') --digits;
  return digits < name.size() && digits > 0 && name[digits - 1] == '@' ? name.substr(0, digits - 1) : name;
}

std::string_view undecorated(std::string_view name, bool decorated) {
  if (!decorated) return name;
  if (starts_with(name, "_")) return without_stack_size(name.substr(1));
  if (starts_with(name, "@")) return without_stack_size(name.substr(1));
  return name;
}

void symbol_table::set_wrapped(const std::vector<std::string>& names) {
  also_.clear();
  wrap_names_.clear();
  // Both spellings: objects of the 32-bit format put "_" before C names.
  wrap_names_.reserve(names.size() * 8);
  for (const std::string& name : names) {
    for (const char* lead : {"", "_"}) {
      std::string plain = lead + name;
      wrap_names_.push_back(plain);
      wrap_names_.push_back(lead + std::string("__wrap_") + name);
      wrap_names_.push_back(lead + std::string("__real_") + name);
    }
  }
  for (size_t i = 0; i < wrap_names_.size(); i += 3) {
    also_[wrap_names_[i]] = wrap_names_[i + 1];
    also_[wrap_names_[i + 2]] = wrap_names_[i];
  }
}
