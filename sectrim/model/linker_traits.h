// What sets the two final linkers apart, as far as the model goes: one
// value per linker, read wherever a rule differs. The two walks stay two
// (link_walk.cc); everything else that differs is a field here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The final linker, whose rules the walk and the library search follow.
enum class linker_flavor : uint8_t {
  bfd,  // GNU ld
  lld,  // lld's MinGW driver
};

struct linker_traits {
  linker_flavor flavor;
  // Every input read in the order given, library entries offered as lazy
  // names (lld); else GNU ld's walk, groups and searches in place.
  bool lazy_walk;
  // The names "-l<name>" may stand for in one folder, in the order tried.
  std::vector<std::string> (*library_names)(std::string_view name, bool static_only);
  // A library found for another machine is passed over, the search goes on.
  bool checks_machine;
  // After the -L folders, the linker's own (from its --verbose script).
  bool searches_default_folders;
  // The import data of a DLL named among the inputs is sorted by names of
  // the linker's own making: the libraries of import data stay as they are.
  bool sorts_dll_imports_its_own_way;
  // The import directory is sorted by (library, member) as the host
  // compares file names; else by the bytes of "library/member".
  bool sorts_imports_by_file_names;
  // Its automatic exports are modelled; else every external stays for a
  // DLL that exports all.
  bool automatic_exports_modelled;
  // What the model follows of it.
  bool follows_wrap;             // --wrap applied to undefined references only
  bool follows_directive_loads;  // .drectve options that load more inputs
  bool reads_names_as_gnu_ld;    // a symbol name of a zero byte and more
  // It spends most of a small link loading itself: started before the
  // analysis, the rest of its command given later.
  bool started_ahead;
  // The name its messages begin with, when it has one of its own; empty:
  // the plain link's.
  const char* shown_name;
};

const linker_traits& traits_of(linker_flavor flavor);
