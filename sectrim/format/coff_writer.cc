#include "sectrim/format/coff_writer.h"

#include <cstring>
#include <unordered_set>

namespace {

constexpr uint32_t NONE = 0xFFFFFFFFu;

void put16(std::string& out, size_t at, uint16_t v) { std::memcpy(&out[at], &v, 2); }
void put32(std::string& out, size_t at, uint32_t v) { std::memcpy(&out[at], &v, 4); }

bool is_debug(std::string_view name) {
  return name.substr(0, 7) == ".debug_" || name.substr(0, 8) == ".zdebug_";
}

// A function's auxiliary record: its type says "function".
bool is_function(uint16_t type) { return ((type >> 4) & 3) == 2; }

struct new_section {
  uint32_t old_index;           // from 0
  std::string_view data;        // as it stays (points into `edited` or the object)
  std::string edited;           // the bytes of an edited section
  bool is_edited = false;
  std::vector<coff::relocation> relocations;
  uint32_t raw_offset = 0;
  uint32_t relocation_offset = 0;
};

}  // namespace

bool write_copy(const coff::object& in, const copy_plan& plan, std::string& out, std::string& error) {
  const std::vector<coff::section>& sections = in.sections();
  size_t count = sections.size();
  if (plan.gone.size() != count) {
    error = "the plan does not fit the object";
    return false;
  }
  // New section numbers.
  std::vector<int32_t> number(count, 0);
  std::vector<new_section> kept;
  for (size_t k = 0; k < count; ++k) {
    if (plan.gone[k]) continue;
    if (in.bytes().size() >= coff::SECTION_HEADER_SIZE + sections[k].header_offset &&
        coff::read16(in.bytes().data() + sections[k].header_offset + 34) != 0) {
      error = "section " + std::string(sections[k].name) + " has line numbers";
      return false;
    }
    new_section ns;
    ns.old_index = static_cast<uint32_t>(k);
    ns.data = in.section_data(sections[k]);
    kept.push_back(std::move(ns));
    number[k] = static_cast<int32_t>(kept.size());
  }

  // New symbol indices: what is defined in a section that goes, and the
  // undefined symbols that only such sections used, go with their records.
  std::unordered_set<std::string_view> unneeded(plan.unneeded.begin(), plan.unneeded.end());
  uint32_t records = in.record_count();
  std::vector<uint32_t> index(records, NONE);
  uint32_t next = 0;
  for (uint32_t i = 0; i < records;) {
    coff::symbol s = in.symbol_at(i);
    bool keep = true;
    if (s.section > 0 && plan.gone[static_cast<size_t>(s.section - 1)]) keep = false;
    if (s.section == coff::SYM_UNDEFINED && unneeded.count(s.name) &&
        ((s.storage_class == coff::CLASS_EXTERNAL && s.value == 0) || s.storage_class == coff::CLASS_WEAK_EXTERNAL))
      keep = false;
    if (keep) {
      for (uint32_t a = 0; a <= s.aux_count; ++a) index[i + a] = next + a;
      next += 1 + s.aux_count;
    }
    i += 1 + s.aux_count;
  }
  uint32_t new_records = next;

  // The sections that stay: their bytes and relocations.
  for (new_section& ns : kept) {
    const coff::section& s = sections[ns.old_index];
    const section_edit* edit = nullptr;
    for (const section_edit& e : plan.edits)
      if (e.section == static_cast<int32_t>(ns.old_index + 1)) edit = &e;
    std::vector<uint32_t> shift;  // per old byte: the new offset
    if (edit) {
      if (edit->keep.size() != s.raw_size) {
        error = "the edit of section " + std::string(s.name) + " does not fit it";
        return false;
      }
      shift.resize(s.raw_size + 1);
      uint32_t at = 0;
      for (uint32_t b = 0; b < s.raw_size; ++b) {
        shift[b] = at;
        if (edit->keep[b]) {
          ns.edited += ns.data[b];
          ++at;
        }
      }
      shift[s.raw_size] = at;
      for (const auto& [offset, value] : edit->patches) {
        if (offset + 4 > ns.edited.size()) {
          error = "a patch of section " + std::string(s.name) + " lies outside it";
          return false;
        }
        put32(ns.edited, offset, value);
      }
      ns.data = ns.edited;
      ns.is_edited = true;
    }
    bool debug = is_debug(s.name);
    for (uint32_t r = 0; r < s.relocation_count; ++r) {
      coff::relocation rel = in.relocation_at(s, r);
      if (edit) {
        if (rel.offset >= s.raw_size || !edit->keep[rel.offset]) continue;
        rel.offset = shift[rel.offset];
      }
      uint32_t target = index[rel.symbol];
      if (target == NONE) {
        if (!debug) {
          error = "section " + std::string(s.name) + " refers to " + std::string(in.symbol_at(rel.symbol).name) +
                  ", which goes";
          return false;
        }
        // What debug information said of a function that goes points at
        // symbol 0, as the object copier has it.
        target = 0;
      }
      rel.symbol = target;
      ns.relocations.push_back(rel);
    }
  }

  // Layout: headers, then each section's bytes and relocations, then the
  // symbol and string tables.
  const char* base = in.bytes().data();
  size_t header_size = in.big() ? coff::BIGOBJ_HEADER_SIZE : coff::FILE_HEADER_SIZE + coff::read16(base + 16);
  uint64_t at = header_size + kept.size() * coff::SECTION_HEADER_SIZE;
  for (new_section& ns : kept) {
    const coff::section& s = sections[ns.old_index];
    bool uninitialized = (s.characteristics & coff::SCN_CNT_UNINITIALIZED_DATA) != 0;
    if (!uninitialized && !ns.data.empty()) {
      ns.raw_offset = static_cast<uint32_t>(at);
      at += ns.data.size();
    }
    if (!ns.relocations.empty()) {
      ns.relocation_offset = static_cast<uint32_t>(at);
      at += (ns.relocations.size() + (ns.relocations.size() > 0xFFFF ? 1 : 0)) * coff::RELOCATION_SIZE;
    }
  }
  uint64_t symbols_at = at;
  size_t record_size = in.record_size();
  at += static_cast<uint64_t>(new_records) * record_size;
  if (at + in.string_table().size() > 0xFFFFFFFFull) {
    error = "the copy would be too large";
    return false;
  }

  out.assign(static_cast<size_t>(at), '\0');
  out.append(in.string_table());
  std::memcpy(&out[0], base, header_size);
  if (in.big()) {
    put32(out, 44, static_cast<uint32_t>(kept.size()));
    put32(out, 48, new_records ? static_cast<uint32_t>(symbols_at) : 0);
    put32(out, 52, new_records);
  } else {
    put16(out, 2, static_cast<uint16_t>(kept.size()));
    put32(out, 8, new_records ? static_cast<uint32_t>(symbols_at) : 0);
    put32(out, 12, new_records);
  }
  for (size_t n = 0; n < kept.size(); ++n) {
    const new_section& ns = kept[n];
    const coff::section& s = sections[ns.old_index];
    size_t h = header_size + n * coff::SECTION_HEADER_SIZE;
    std::memcpy(&out[h], base + s.header_offset, coff::SECTION_HEADER_SIZE);
    bool uninitialized = (s.characteristics & coff::SCN_CNT_UNINITIALIZED_DATA) != 0;
    if (!uninitialized) put32(out, h + 16, static_cast<uint32_t>(ns.data.size()));
    put32(out, h + 20, ns.raw_offset);
    put32(out, h + 24, ns.relocation_offset);
    put32(out, h + 28, 0);  // line numbers: none
    uint32_t characteristics = s.characteristics & ~coff::SCN_LNK_NRELOC_OVFL;
    size_t relocations = ns.relocations.size();
    if (relocations > 0xFFFF) {
      characteristics |= coff::SCN_LNK_NRELOC_OVFL;
      put16(out, h + 32, 0xFFFF);
    } else {
      put16(out, h + 32, static_cast<uint16_t>(relocations));
    }
    put16(out, h + 34, 0);
    put32(out, h + 36, characteristics);
    if (ns.raw_offset) std::memcpy(&out[ns.raw_offset], ns.data.data(), ns.data.size());
    size_t r = ns.relocation_offset;
    if (relocations > 0xFFFF) {
      put32(out, r, static_cast<uint32_t>(relocations + 1));
      r += coff::RELOCATION_SIZE;
    }
    for (const coff::relocation& rel : ns.relocations) {
      put32(out, r, rel.offset);
      put32(out, r + 4, rel.symbol);
      put16(out, r + 8, rel.type);
      r += coff::RELOCATION_SIZE;
    }
  }

  // The symbols that stay, their numbers followed.
  auto renumber = [&](uint32_t old_index) { return old_index < records ? index[old_index] : NONE; };
  for (uint32_t i = 0; i < records;) {
    coff::symbol s = in.symbol_at(i);
    uint32_t n = index[i];
    if (n == NONE) {
      i += 1 + s.aux_count;
      continue;
    }
    size_t w = symbols_at + static_cast<size_t>(n) * record_size;
    std::memcpy(&out[w], base + in.symbol_table_offset() + static_cast<size_t>(i) * record_size,
                (1 + static_cast<size_t>(s.aux_count)) * record_size);
    if (s.section > 0) {
      int32_t section = number[static_cast<size_t>(s.section - 1)];
      if (in.big())
        put32(out, w + 12, static_cast<uint32_t>(section));
      else
        put16(out, w + 12, static_cast<uint16_t>(section));
    }
    if (s.aux_count > 0) {
      size_t a = w + record_size;
      bool section_symbol = s.storage_class == coff::CLASS_STATIC && s.section > 0 && s.value == 0 &&
                            s.name == in.section_at(s.section).name;
      if (section_symbol) {
        const coff::section& sec = in.section_at(s.section);
        size_t k = static_cast<size_t>(s.section - 1);
        const new_section& ns = kept[static_cast<size_t>(number[k] - 1)];
        if (ns.is_edited) {
          put32(out, a, static_cast<uint32_t>(ns.data.size()));
          put16(out, a + 4, static_cast<uint16_t>(std::min<size_t>(ns.relocations.size(), 0xFFFF)));
        }
        if (sec.associated != 0) {
          int32_t parent = number[sec.associated - 1];
          if (parent == 0) {
            error = "section " + std::string(sec.name) + " stays but the section it goes with goes";
            return false;
          }
          put16(out, a + 12, static_cast<uint16_t>(parent));
          if (in.big()) put16(out, a + 16, static_cast<uint16_t>(static_cast<uint32_t>(parent) >> 16));
        }
      } else if (s.storage_class == coff::CLASS_WEAK_EXTERNAL && s.section == coff::SYM_UNDEFINED) {
        uint32_t target = renumber(in.weak_default(i));
        if (target == NONE) {
          error = "the default of weak external " + std::string(s.name) + " goes";
          return false;
        }
        put32(out, a, target);
      } else if ((s.storage_class == coff::CLASS_EXTERNAL || s.storage_class == coff::CLASS_STATIC) &&
                 is_function(s.type)) {
        uint32_t tag = renumber(coff::read32(&out[a])), next_function = renumber(coff::read32(&out[a + 12]));
        put32(out, a, coff::read32(&out[a]) == 0 || tag == NONE ? 0 : tag);
        put32(out, a + 12, coff::read32(&out[a + 12]) == 0 || next_function == NONE ? 0 : next_function);
      } else if (s.storage_class == 101 /* .bf, .ef */) {
        uint32_t next_function = renumber(coff::read32(&out[a + 12]));
        put32(out, a + 12, coff::read32(&out[a + 12]) == 0 || next_function == NONE ? 0 : next_function);
      }
    }
    i += 1 + s.aux_count;
  }
  return true;
}
