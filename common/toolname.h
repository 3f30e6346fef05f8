// Names of the tools that a wrapper runs, derived from the wrapper's own name.
#pragma once

#include <string>
#include <string_view>

// Tool-name flags.
constexpr unsigned TOOL_REAL = 1;  // append "-real"
constexpr unsigned TOOL_X64 = 2;   // put the 64-bit target prefix in front

constexpr std::string_view TOOL_X64_PREFIX = "x86_64-pc-mingw32-";

// Returns the flags for `toolname` given the program's own path. Cuts the
// extension off the file-name part of `ownpath` in place, so repeated calls on
// the same string see one dot-suffix less each time.
unsigned resolve_toolname(std::string_view toolname, std::string& ownpath);

// The name to run: optional target prefix, the tool name, optional "-real".
std::string compose_toolname(std::string_view toolname, unsigned flags);

// The text after the last separator, "/" or "\".
std::string_view base_name(std::string_view path);
