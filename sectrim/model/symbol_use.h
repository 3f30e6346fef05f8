// What one input gives the link and asks of it, by name, as the linker
// takes an object's symbols into its table.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sectrim/format/coff.h"
#include "sectrim/format/lto_symtab.h"

struct symbol_use {
  std::vector<std::string_view> defined;    // external definitions and absolutes
  std::vector<std::string_view> undefined;  // strong references to names it does not define itself
  std::vector<std::string_view> weak;       // weak externals
  std::vector<std::string_view> common;     // common symbols
};

// The symbols of an object, in the order of its symbol table; with `gone`,
// without the definitions in the sections that go; references named in
// `dropped` go too; the symbols numbered in `undefine` are references in
// their places (as a copy writes them).
symbol_use use_of(const coff::object& c, const std::vector<bool>* gone = nullptr,
                  const std::vector<std::string>* dropped = nullptr, const std::vector<uint32_t>* undefine = nullptr);

// What an LTO object gives the link and asks of it, by its LTO symbol
// table, as the linker's plugin tells the linker.
symbol_use use_of(const lto::symbol_table& table);

// Whether `use` still defines `name` (as a library's index names it).
bool still_defines(const symbol_use& use, std::string_view name);
