// The static libraries of the link: found as the linker finds them, read,
// and the members that the link pulls in, decided as the linker decides it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform.h"
#include "sectrim/model/analysis.h"
#include "sectrim/format/archive.h"
#include "sectrim/driver/command_line.h"
#include "sectrim/model/decision.h"
#include "sectrim/driver/tool_runner.h"

// One library file of the link, read once however often the command line
// names it.
struct library {
  std::string path;
  mapped_file file;
  ar::archive index;
  bool import = false;     // it holds import members: it stays as it is
  bool trimmable = false;  // its members may be copied without what they lose
  // Per member: the record of the analysis that it became, or one of these.
  static constexpr int32_t NOT_LOADED = -1;
  static constexpr int32_t IMPORT = -2;
  std::vector<int32_t> loaded;
  std::vector<std::vector<std::string_view>> names_of;  // per member, from the index; made when needed
};

// The file that "-l<name>" names, as the linker finds it: in each folder in
// turn, lib<name>.dll.a, <name>.dll.a, lib<name>.a, <name>.lib, lib<name>.dll,
// <name>.dll (only lib<name>.a with -Bstatic); "-l:<file>" names the file
// itself. Empty when no folder holds one.
std::string find_library(std::string_view name, bool static_only, const std::vector<std::string>& folders);

// The linker's own search folders, as its --verbose output names them
// (SEARCH_DIR("=...") lines, "=" standing for the system root).
std::vector<std::string> linker_search_folders(std::string_view verbose_output, std::string_view sysroot);

// Finds and reads the static libraries that the command line names, and adds
// to the run the members that the link pulls in, as the linker pulls them
// in: in command-line order, a member for each symbol still undefined that
// its library's index names; a group's libraries again until nothing
// changes; every member under --whole-archive. Libraries that hold import
// members, those under --whole-archive, and all of them when an input cannot
// be known (a DLL, a library that cannot be found), stay as they are: their
// members are kept whole. False, with the reason, when a library or a member
// that the link pulls in cannot be read whole.
bool load_archives(const sectrim_command_line& cmd, tool_runner& tools, analysis& run, std::string& why);

// After the decisions, the link as it will run (copies in the places of the
// objects and members, the libraries after them) pulls in the members again:
// none may come that is not left in its library as it was. A member left in
// its library that registers code to run (constructors, TLS callbacks) and
// that the link would no longer pull in is extracted (its `extract` set) so
// that it runs as in the plain link. False, with the reason, when the link
// would pull in a member otherwise than the analysis saw.
bool check_pulls(const sectrim_command_line& cmd, analysis& run, const std::vector<object_decision>& decisions,
                 std::string& why);

// Whether a section registers code that runs without a call: constructors,
// destructors, TLS callbacks, the runtime's initializer tables.
bool registers_code(std::string_view section_name);
