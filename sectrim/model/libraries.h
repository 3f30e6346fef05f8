// The static libraries of the link: found as the linker finds them, read
// (thin ones through their members' files), and what each member becomes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/platform.h"
#include "sectrim/format/archive.h"
#include "sectrim/format/pe_exports.h"
#include "sectrim/model/link_inputs.h"
#include "sectrim/model/symbol_use.h"

// One library file of the link, read once however often the command line
// names it.
struct library {
  std::string path;
  mapped_file file;
  ar::archive index;
  bool import = false;  // the link pulls a short import header from it: it stays as it is
  bool whole = false;   // named under --whole-archive: it stays as it is
  bool left_alone = false;  // --no-archives: it stays as it is
  // Per member: the index of the object record it became, or one of these.
  static constexpr int32_t NOT_LOADED = -1;
  static constexpr int32_t IMPORT = -2;
  std::vector<int32_t> loaded;
  std::unordered_map<uint32_t, symbol_use> import_use;  // by member, for the import members pulled
  std::vector<std::unique_ptr<mapped_file>> files;      // per member of a thin library, once opened
  std::vector<std::vector<std::string_view>> names_of;  // per member, from the index; made when needed
  std::vector<uint32_t> hashes;                          // per index entry; made when needed
  // A DLL named among the inputs: the linker imports from its export table
  // what is still undefined after the walk.
  bool dll = false;
  pe::export_table dll_exports;

  // Whether its members may be linked without what they lose.
  bool trimmable() const { return !import && !whole && !left_alone && !dll; }
  // The bytes of member m; for a thin library they are read from the file
  // that it names. False, with the reason, when they cannot be read.
  bool member_bytes(uint32_t m, std::string_view& bytes, std::string& why);
  // The file of member m of a thin library, as a path that does not depend
  // on the current folder.
  std::string member_file(uint32_t m) const;
  // The hashmap_hash of each index entry's name, in the index's order.
  const std::vector<uint32_t>& index_hashes();
  // The names that the index says member m defines.
  const std::vector<std::string_view>& index_names(uint32_t m);
  std::string display(uint32_t m) const { return path + "(" + index.member_name(m) + ")"; }
  // Whether member m is an import (a short import header, or an object of
  // import sections); false when it cannot be read.
  bool holds_import(uint32_t m);
};

// The file that "-l<name>" names, as the linker finds it: GNU ld in each
// folder in turn lib<name>.dll.a, <name>.dll.a, lib<name>.a, <name>.lib,
// lib<name>.lib, lib<name>.dll, <name>.dll (only lib<name>.a with -Bstatic),
// passing over a library whose first member is an object of another
// machine; lld lib<name>.dll.a, <name>.dll.a, lib<name>.a, <name>.lib,
// lib<name>.dll, <name>.dll (lib<name>.a and <name>.lib with -Bstatic),
// whatever the machine. "-l:<file>" names the file itself. Empty when no
// folder holds one.
// `found`, when given, receives the file found, read as far as the search
// read it.
std::string find_library(std::string_view name, bool static_only, const std::vector<std::string>& folders,
                         uint16_t machine, const linker_traits& linker = traits_of(linker_flavor::bfd),
                         mapped_file* found = nullptr);

// The linker's own search folders, as its --verbose output names them
// (SEARCH_DIR("=...") lines, "=" standing for the system root).
std::vector<std::string> linker_search_folders(std::string_view verbose_output, std::string_view sysroot);

// The libraries that the command line names, each found and read, and for
// each library input the library it is (one record per file). False, with
// the reason, when the link reads something that the walk cannot follow: a
// library that is not found, a DLL, a linker script, a library that cannot
// be read whole. `default_folders` gives the linker's own search folders,
// asked for only when a library is not in the -L folders.
struct library_set {
  std::vector<std::unique_ptr<library>> files;
  std::vector<std::pair<const library_input*, library*>> of_input;
  library* find(const library_input& input) const;
};
bool open_libraries(const link_inputs& inputs, uint16_t machine,
                    const std::function<std::vector<std::string>()>& default_folders, library_set& out,
                    std::string& why);
