/*
 * Works out from the wrapper's own path which tool name to run. resolve_toolname turns the file
 * name into flags, and compose_toolname builds a name from them. For the tool "ld", the path
 * "/bin/x86_64-pc-mingw32-ld.exe" sets both flags, which compose to "x86_64-pc-mingw32-ld-real".
 */
#include "common/toolname.h"

#include "common/text.h"

namespace {

// Offset of the file-name part inside `path`.
size_t name_offset(std::string_view path) {
  size_t separator = path.find_last_of("\\/");
  return separator == std::string_view::npos ? 0 : separator + 1;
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
  // Only a dot at or after start is an extension: in "/opt/v1.2/ld" the last dot belongs to a
  // directory, and nothing is cut.
  if (dot != std::string::npos && dot >= start) ownpath.resize(dot);
  // Must follow the cut, since "ld.exe" would not match "ld".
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
