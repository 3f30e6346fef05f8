// Writes a copy of a COFF object without some of its sections: their
// relocations, the symbols defined in them (with their auxiliary records)
// and the undefined symbols that only they used go too; sections and symbols
// are numbered anew and every reference to a number follows. Everything
// else stays byte for byte. Pure: bytes in, bytes out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sectrim/format/coff.h"

// A change to one section's bytes that the copy makes: records taken out of
// an .eh_frame, say. `stays[i]` tells whether byte i stays; relocations at
// bytes that go go with them; `patches` then write 32-bit values at offsets
// of the new bytes (the pointers that the cut changed).
// A `bare` edit keeps every byte and drops every relocation instead: the
// section stays only for the symbols it defines.
struct section_edit {
  int32_t section = 0;  // its number in the object, from 1
  std::vector<bool> stays;
  std::vector<std::pair<uint32_t, uint32_t>> patches;  // (offset in the new bytes, value)
  bool bare = false;
};

struct copy_plan {
  std::vector<bool> gone;                 // per section: it goes
  std::vector<std::string> unneeded;      // undefined symbols that go, by name
  std::vector<section_edit> edits;        // sections that stay but change
  // External symbols of sections that go which stay as undefined references
  // (by index): a COMDAT copy goes, what referred to it leads to the copy
  // that the linker keeps, as the linker itself makes it.
  std::vector<uint32_t> undefined;
};

// Writes the copy into `out`. False, with the reason, when the object holds
// something that the copy cannot carry over faithfully: line numbers, a
// section that stays but refers to a symbol that goes (debug information
// apart: its references to what goes point at symbol 0, as the object
// copier's do), a weak external whose default goes.
bool write_copy(const coff::object& in, const copy_plan& plan, std::string& out, std::string& error);
