// The records of an .eh_frame section (call frame information as the
// unwinder of 32-bit MinGW programs reads it, one CIE shared by many FDEs,
// one FDE per function), followed so that a copy can leave out the FDEs of
// the functions that go instead of keeping every function alive.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sectrim/format/coff.h"
#include "sectrim/format/coff_writer.h"

struct frame_record {
  static constexpr uint32_t NOT_FDE = 0xFFFFFFFFu;
  uint32_t offset = 0;         // of its length field
  uint32_t size = 0;           // the length field included
  uint32_t cie = NOT_FDE;      // an FDE's CIE, by its index among the records
  int32_t function = 0;        // the section that an FDE's pc_begin names
};

struct frame_table {
  int32_t section = 0;  // the .eh_frame's number, from 1
  std::vector<frame_record> records;
  // Relocations (indices in the section) of the CIEs that no FDE uses,
  // which the section itself refers to.
  std::vector<uint32_t> cie_relocations;
  // Relocations of FDEs other than pc_begin (language-specific data) and
  // those of their CIEs (personality routines): (the FDE's function,
  // relocation index), sorted; the function refers to them.
  std::vector<std::pair<int32_t, uint32_t>> fde_relocations;
};

// Follows the section record by record. False, with the reason, when it
// cannot: a length outside the section or of the 64-bit form, a CIE
// pointer that does not lead to a CIE before it, an FDE without a
// relocation at its pc_begin or whose pc_begin names no section of the
// object, a relocation inside an FDE's header or across records, a
// terminator before the end.
bool read_frame_table(const coff::object& c, int32_t section, frame_table& out, std::string& why);

// The edit that leaves out the FDEs whose function goes (`gone`, per
// section) and the CIEs that no FDE left uses, with the CIE pointers of the
// FDEs that stay fixed; false when nothing would go.
bool prune_frames(const frame_table& table, const std::vector<bool>& gone, section_edit& edit);
