// The inputs of a link in the order in which the linker opens them, and the
// options that change how it resolves names: what the command line says,
// before any file is read.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sectrim/model/linker_traits.h"
#include "sectrim/model/object_file.h"

// A static library as the command line names it: a file, or "-l<name>" that
// the search folders lead to.
struct library_input {
  std::string name;          // the path as given, or the name after -l
  bool search = false;       // from -l
  bool static_only = false;  // -Bstatic (-static) was in force
  bool whole = false;        // --whole-archive was in force
};

// One step of the linker's walk over its inputs.
struct link_statement {
  enum class kind : uint8_t {
    object,       // loaded when reached
    library,      // searched when reached (again at the end of its group)
    group_start,  // --start-group, -(
    group_end,    // --end-group, -): the group is searched again until nothing new comes
    def_file,     // a module-definition file: its exports are asked for when reached
    define,       // --defsym NAME=EXPR: EXPR's names are asked for, and NAME is defined, from here on
  };
  explicit link_statement(kind k) : what(k) {}
  kind what;
  object_file* object = nullptr;    // object
  library_input* library = nullptr;  // library
  std::string text;                  // def_file: its path; define: the name
  std::vector<std::string> refers;   // define: the names of its expression
};

struct link_inputs {
  linker_flavor flavor = linker_flavor::bfd;  // the final linker, whose rules the walk and the library search follow
  const linker_traits& linker() const { return traits_of(flavor); }
  std::vector<link_statement> statements;
  std::vector<std::unique_ptr<library_input>> libraries;  // the libraries named, in order
  std::vector<std::string> undefined;     // -u, --undefined: GNU ld asks for them before any input
  std::vector<std::string> required;      // --require-defined: asked for before any input
  std::string entry;                      // -e: GNU ld asks for it before any input, lld after them
  std::vector<std::string> wrapped;       // --wrap names
  std::vector<std::string> library_dirs;  // -L, in order
  std::string sysroot;                    // --sysroot
  bool auto_import = true;                // off with --disable-auto-import
  bool stdcall_fixup = true;              // off with --disable-stdcall-fixup
};
