#include "sectrim/format/eh_frame.h"

#include <algorithm>

namespace {

// A CIE stays in a copy only while an FDE that uses it does, so what it
// refers to (the personality routine) is reached through the functions of
// those FDEs; a CIE that no FDE uses through the section itself.
void share_cie_relocations(const std::vector<std::pair<uint32_t, uint32_t>>& cie_relocations, frame_table& out) {
  std::vector<bool> used(out.records.size(), false);
  for (uint32_t k = 0; k < out.records.size(); ++k) {
    uint32_t cie = out.records[k].cie;
    if (cie == frame_record::NOT_FDE) continue;
    used[cie] = true;
    // The list is ordered by record but not by index within a record; searching for index 0 still
    // lands on this CIE's first pair.
    auto first = std::lower_bound(cie_relocations.begin(), cie_relocations.end(), std::make_pair(cie, 0u));
    for (auto it = first; it != cie_relocations.end() && it->first == cie; ++it)
      out.fde_relocations.emplace_back(static_cast<int32_t>(k), it->second);
  }
  for (const auto& [cie, index] : cie_relocations)
    if (!used[cie]) out.cie_relocations.push_back(index);
}

// The records of the section, one after another: each CIE, and each FDE
// with the CIE it points at.
bool read_records(std::string_view data, frame_table& out, std::string& why) {
  std::vector<std::pair<uint32_t, uint32_t>> cies;  // (offset, record index)
  for (uint32_t at = 0; at < data.size();) {
    if (data.size() - at < 4) {
      why = "a record at " + std::to_string(at) + " is cut short";
      return false;
    }
    uint32_t length = coff::read32(data.data() + at);
    if (length == 0) {
      why = "a terminator at " + std::to_string(at) + " before the end";
      return false;
    }
    if (length == 0xFFFFFFFFu || length < 4 || length > data.size() - at - 4) {
      why = "the record at " + std::to_string(at) + " has a length outside the section";
      return false;
    }
    frame_record r;
    r.offset = at;
    r.size = length + 4;
    uint32_t id = coff::read32(data.data() + at + 4);
    if (id != 0) {
      // An FDE: its CIE lies `id` bytes before the pointer; CIEs come in
      // the order of their offsets.
      uint32_t pointer = at + 4;
      uint32_t target = id <= pointer ? pointer - id : UINT32_MAX;
      auto cie = std::lower_bound(cies.begin(), cies.end(), std::make_pair(target, 0u));
      if (cie == cies.end() || cie->first != target) {
        why = "the FDE at " + std::to_string(at) + " points at no CIE";
        return false;
      }
      if (length < 8) {
        why = "the FDE at " + std::to_string(at) + " has no pc_begin";
        return false;
      }
      r.cie = cie->second;
    } else {
      cies.emplace_back(at, static_cast<uint32_t>(out.records.size()));
    }
    out.records.push_back(r);
    at += r.size;
  }
  return true;
}

// The relocation at an FDE's pc_begin names its function, a section of the
// object other than the table.
bool take_pc_begin(const coff::object& c, int32_t section, uint32_t symbol, frame_record& r, std::string& why) {
  int32_t function = symbol < c.record_count() && c.is_symbol(symbol) ? c.symbol_section(symbol) : 0;
  if (function <= 0 || function == section) {
    why = "the FDE at " + std::to_string(r.offset) + " describes no section of the object";
    return false;
  }
  r.function = function;
  return true;
}

// Each relocation in the record that holds it: a CIE's, an FDE's
// pc_begin, or an FDE's beyond it (its exception tables).
bool place_relocations(const coff::object& c, int32_t section, frame_table& out, std::string& why) {
  const coff::section& s = c.section_at(section);
  std::vector<std::pair<uint32_t, uint32_t>> relocations;  // (offset, index)
  relocations.reserve(s.relocation_count);
  for (uint32_t i = 0; i < s.relocation_count; ++i) relocations.emplace_back(c.relocation_at(s, i).offset, i);
  std::sort(relocations.begin(), relocations.end());
  std::vector<bool> has_pc_begin(out.records.size(), false);
  std::vector<std::pair<uint32_t, uint32_t>> cie_relocations;  // (CIE record, index), in record order
  size_t record = 0;
  for (const auto& [offset, index] : relocations) {
    while (record < out.records.size() && offset >= out.records[record].offset + out.records[record].size) ++record;
    if (record == out.records.size() || offset + 4 > out.records[record].offset + out.records[record].size) {
      why = "a relocation at " + std::to_string(offset) + " lies across records";
      return false;
    }
    frame_record& r = out.records[record];
    uint32_t at = offset - r.offset;
    if (at < 8) {
      why = "a relocation at " + std::to_string(offset) + " lies in a record's header";
      return false;
    }
    if (r.cie == frame_record::NOT_FDE) {
      cie_relocations.emplace_back(static_cast<uint32_t>(record), index);
    } else if (at == 8 && !has_pc_begin[record]) {
      has_pc_begin[record] = true;
      if (!take_pc_begin(c, section, c.relocation_at(s, index).symbol, r, why)) return false;
    } else if (at > 8) {
      // The record for now; its function once all are read.
      out.fde_relocations.emplace_back(static_cast<int32_t>(record), index);
    } else {
      why = "two relocations at " + std::to_string(offset);
      return false;
    }
  }
  for (size_t k = 0; k < out.records.size(); ++k) {
    if (out.records[k].cie != frame_record::NOT_FDE && !has_pc_begin[k]) {
      why = "the FDE at " + std::to_string(out.records[k].offset) + " has no relocation at its pc_begin";
      return false;
    }
  }
  share_cie_relocations(cie_relocations, out);
  return true;
}

}  // namespace

bool read_frame_table(const coff::object& c, int32_t section, frame_table& out, std::string& why) {
  out = frame_table();
  out.section = section;
  if (!read_records(c.section_data(c.section_at(section)), out, why) || !place_relocations(c, section, out, why))
    return false;
  for (auto& [function, index] : out.fde_relocations) function = out.records[static_cast<size_t>(function)].function;
  std::sort(out.fde_relocations.begin(), out.fde_relocations.end());
  return true;
}

bool prune_frames(const frame_table& table, const std::vector<bool>& gone, section_edit& edit) {
  size_t count = table.records.size();
  std::vector<bool> stays(count, false);
  bool any_goes = false;
  for (size_t k = 0; k < count; ++k) {
    const frame_record& r = table.records[k];
    if (r.cie == frame_record::NOT_FDE) continue;
    stays[k] = !gone[static_cast<size_t>(r.function - 1)];
    if (stays[k]) stays[r.cie] = true;
  }
  for (size_t k = 0; k < count; ++k) any_goes = any_goes || !stays[k];
  if (!any_goes) return false;

  edit = section_edit();
  edit.section = table.section;
  uint32_t size = count ? table.records.back().offset + table.records.back().size : 0;
  edit.stays.assign(size, false);
  std::vector<uint32_t> new_offset(count, 0);
  uint32_t at = 0;
  for (size_t k = 0; k < count; ++k) {
    const frame_record& r = table.records[k];
    new_offset[k] = at;
    if (!stays[k]) continue;
    std::fill(edit.stays.begin() + r.offset, edit.stays.begin() + r.offset + r.size, true);
    if (r.cie != frame_record::NOT_FDE) edit.patches.emplace_back(at + 4, at + 4 - new_offset[r.cie]);
    at += r.size;
  }
  return true;
}
