#include "common/toolname.h"

namespace {

char fold(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Offset of the file-name part inside `path`.
size_t name_offset(std::string_view path) {
  size_t slash = path.rfind('\\');
  if (slash == std::string_view::npos) slash = path.rfind('/');
  return slash == std::string_view::npos ? 0 : slash + 1;
}

}  // namespace

unsigned resolve_toolname(std::string_view toolname, std::string& ownpath) {
  unsigned flags = 0;
  size_t start = name_offset(ownpath);
  std::string_view name = std::string_view(ownpath).substr(start);
  if (name.size() >= TOOL_X64_PREFIX.size() &&
      equals_nocase(name.substr(0, TOOL_X64_PREFIX.size()), TOOL_X64_PREFIX)) {
    start += TOOL_X64_PREFIX.size();
    flags |= TOOL_X64;
  }
  size_t dot = ownpath.rfind('.');
  if (dot != std::string::npos && dot >= start) ownpath.resize(dot);
  if (equals_nocase(std::string_view(ownpath).substr(start), toolname)) flags |= TOOL_REAL;
  return flags;
}

std::string compose_toolname(std::string_view toolname, unsigned flags) {
  std::string name;
  if (flags & TOOL_X64) name += TOOL_X64_PREFIX;
  name += toolname;
  if (flags & TOOL_REAL) name += "-real";
  return name;
}

std::string_view base_name(std::string_view path) { return path.substr(name_offset(path)); }

std::string_view skip_space(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && is_space(static_cast<unsigned char>(text[i]))) ++i;
  return text.substr(i);
}

bool equals_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

bool ends_with_nocase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         equals_nocase(text.substr(text.size() - suffix.size()), suffix);
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}
