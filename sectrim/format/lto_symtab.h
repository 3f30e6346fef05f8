// GCC's LTO symbol table, as an LTO object carries it for the linker's
// plugin: ".gnu.lto_.symtab.<id>" holds, per symbol, its name, COMDAT key,
// kind, visibility, size and slot; ".gnu.lto_.ext_symtab.<id>" (version 1)
// adds its type and section kind. <id> is the object's id, in hex; the
// plugin's resolution file names each symbol by slot and id.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sectrim/format/coff.h"

namespace lto {

enum class symbol_kind : uint8_t { def, weak_def, undef, weak_undef, common };
enum class symbol_visibility : uint8_t { normal, protected_, internal, hidden };

struct symbol {
  std::string_view name;        // as the link knows it (the 32-bit target's "_" in front)
  std::string_view comdat_key;  // empty: none
  symbol_kind kind = symbol_kind::def;
  symbol_visibility visibility = symbol_visibility::normal;
  uint64_t size = 0;
  uint32_t slot = 0;
  uint8_t type = 0;          // from the extension: 0 unknown, 1 function, 2 variable
  uint8_t section_kind = 0;  // from the extension

  bool defines() const { return kind == symbol_kind::def || kind == symbol_kind::weak_def || kind == symbol_kind::common; }
};

struct symbol_table {
  uint64_t id = 0;
  std::vector<symbol> symbols;
};

// Whether the object holds GCC's LTO code: a ".gnu.lto_" section.
bool holds_lto(const coff::object& c);

// Reads the object's LTO symbol table (and its extension, when there is
// one). False, with the reason, when the object has none, more than one, or
// one that does not hold together.
bool read_symbol_table(const coff::object& c, symbol_table& out, std::string& error);

}  // namespace lto
