#include "sectrim/format/coff_writer.h"

#include <cstring>
#include <unordered_set>

namespace {

constexpr uint32_t NONE = 0xFFFFFFFFu;

void put16(std::string& out, size_t at, uint16_t v) { std::memcpy(&out[at], &v, 2); }
void put32(std::string& out, size_t at, uint32_t v) { std::memcpy(&out[at], &v, 4); }

struct new_section {
  uint32_t old_index;           // from 0
  std::string_view data;        // as it stays (points into `edited` or the object)
  std::string edited;           // the bytes of an edited section
  bool is_edited = false;
  std::vector<coff::relocation> relocations;
  uint32_t raw_offset = 0;
  uint32_t relocation_offset = 0;
};

// One copy being written: what stays of the object, numbered anew.
struct copy_job {
  const coff::object& in;
  const copy_plan& plan;
  std::string& error;
  std::vector<int32_t> number;   // per old section: its new number, 0 when it goes
  std::vector<new_section> kept;
  std::vector<uint32_t> index;   // per old record: its new index, NONE when it goes
  std::vector<bool> undefine;    // per old record: it stays as an undefined reference
  uint32_t new_records = 0;
  size_t header_size = 0;
  uint64_t symbols_at = 0;
};

bool has_line_numbers(const coff::object& in, const coff::section& s) {
  return in.bytes().size() >= coff::SECTION_HEADER_SIZE + s.header_offset &&
         coff::read16(in.bytes().data() + s.header_offset + 34) != 0;
}

// The sections that stay get numbers from 1 in their old order.
bool number_sections(copy_job& job) {
  const std::vector<coff::section>& sections = job.in.sections();
  job.number.assign(sections.size(), 0);
  for (size_t k = 0; k < sections.size(); ++k) {
    if (job.plan.gone[k]) continue;
    if (has_line_numbers(job.in, sections[k])) {
      job.error = "section " + std::string(sections[k].name) + " has line numbers";
      return false;
    }
    new_section ns;
    ns.old_index = static_cast<uint32_t>(k);
    ns.data = job.in.section_data(sections[k]);
    job.kept.push_back(std::move(ns));
    job.number[k] = static_cast<int32_t>(job.kept.size());
  }
  return true;
}

// Whether a symbol record stays: not defined in a section that goes, and
// not an undefined symbol that only such sections used.
bool symbol_stays(const copy_job& job, const coff::symbol& s, const std::unordered_set<std::string_view>& unneeded) {
  if (s.section > 0 && job.plan.gone[static_cast<size_t>(s.section - 1)]) return false;
  bool undefined_reference = s.section == coff::SYM_UNDEFINED &&
                             ((s.storage_class == coff::CLASS_EXTERNAL && s.value == 0) ||
                              s.storage_class == coff::CLASS_WEAK_EXTERNAL);
  return !(undefined_reference && unneeded.count(s.name));
}

// The symbols that stay, with their auxiliary records, get indices from 0;
// one that becomes an undefined reference loses its auxiliary records.
void number_symbols(copy_job& job) {
  std::unordered_set<std::string_view> unneeded(job.plan.unneeded.begin(), job.plan.unneeded.end());
  uint32_t records = job.in.record_count();
  job.index.assign(records, NONE);
  job.undefine.assign(records, false);
  for (uint32_t i : job.plan.undefined)
    if (i < records && job.in.is_symbol(i)) job.undefine[i] = true;
  uint32_t next = 0;
  for (uint32_t i = 0; i < records;) {
    coff::symbol s = job.in.symbol_at(i);
    if (job.undefine[i]) {
      job.index[i] = next++;
    } else if (symbol_stays(job, s, unneeded)) {
      for (uint32_t a = 0; a <= s.aux_count; ++a) job.index[i + a] = next + a;
      next += 1 + s.aux_count;
    }
    i += 1 + s.aux_count;
  }
  job.new_records = next;
}

const section_edit* edit_of(const copy_plan& plan, uint32_t old_index) {
  for (const section_edit& e : plan.edits)
    if (e.section == static_cast<int32_t>(old_index + 1)) return &e;
  return nullptr;
}

// An edited section's bytes: those it keeps, then the patches. `shift`
// gets, per old byte, its new offset.
bool apply_edit(copy_job& job, new_section& ns, const section_edit& edit, std::vector<uint32_t>& shift) {
  const coff::section& s = job.in.sections()[ns.old_index];
  if (edit.stays.size() != s.raw_size) {
    job.error = "the edit of section " + std::string(s.name) + " does not fit it";
    return false;
  }
  shift.resize(s.raw_size + 1);
  uint32_t at = 0;
  for (uint32_t b = 0; b < s.raw_size; ++b) {
    shift[b] = at;
    if (edit.stays[b]) {
      ns.edited += ns.data[b];
      ++at;
    }
  }
  shift[s.raw_size] = at;
  for (const auto& [offset, value] : edit.patches) {
    if (offset + 4 > ns.edited.size()) {
      job.error = "a patch of section " + std::string(s.name) + " lies outside it";
      return false;
    }
    put32(ns.edited, offset, value);
  }
  ns.data = ns.edited;
  ns.is_edited = true;
  return true;
}

// A relocation stays with the bytes it patches; its symbol must stay too,
// but for debug information, whose references to what goes point at
// symbol 0, as the object copier has it.
bool carry_relocation(copy_job& job, new_section& ns, coff::relocation rel, const section_edit* edit,
                      const std::vector<uint32_t>& shift) {
  const coff::section& s = job.in.sections()[ns.old_index];
  if (edit) {
    if (rel.offset >= s.raw_size || !edit->stays[rel.offset]) return true;
    rel.offset = shift[rel.offset];
  }
  uint32_t target = job.index[rel.symbol];
  if (target == NONE) {
    if (!is_debug_section(s.name)) {
      job.error = "section " + std::string(s.name) + " refers to " + std::string(job.in.symbol_at(rel.symbol).name) +
                  ", which goes";
      return false;
    }
    target = 0;
  }
  rel.symbol = target;
  ns.relocations.push_back(rel);
  return true;
}

// The bytes and relocations of the sections that stay.
bool carry_sections(copy_job& job) {
  for (new_section& ns : job.kept) {
    const coff::section& s = job.in.sections()[ns.old_index];
    const section_edit* edit = edit_of(job.plan, ns.old_index);
    if (edit && edit->bare) {
      ns.is_edited = true;
      continue;
    }
    std::vector<uint32_t> shift;
    if (edit && !apply_edit(job, ns, *edit, shift)) return false;
    for (uint32_t r = 0; r < s.relocation_count; ++r)
      if (!carry_relocation(job, ns, job.in.relocation_at(s, r), edit, shift)) return false;
  }
  return true;
}

bool uninitialized(const coff::section& s) { return (s.characteristics & coff::SCN_CNT_UNINITIALIZED_DATA) != 0; }

// Headers, then each section's bytes and relocations, then the symbol and
// string tables. Returns the size of the file without the string table.
bool lay_out(copy_job& job, uint64_t& size) {
  const char* base = job.in.bytes().data();
  job.header_size = job.in.big() ? coff::BIGOBJ_HEADER_SIZE : coff::FILE_HEADER_SIZE + coff::read16(base + 16);
  uint64_t at = job.header_size + job.kept.size() * coff::SECTION_HEADER_SIZE;
  for (new_section& ns : job.kept) {
    if (!uninitialized(job.in.sections()[ns.old_index]) && !ns.data.empty()) {
      ns.raw_offset = static_cast<uint32_t>(at);
      at += ns.data.size();
    }
    if (!ns.relocations.empty()) {
      ns.relocation_offset = static_cast<uint32_t>(at);
      at += (ns.relocations.size() + (ns.relocations.size() > 0xFFFF ? 1 : 0)) * coff::RELOCATION_SIZE;
    }
  }
  job.symbols_at = at;
  at += static_cast<uint64_t>(job.new_records) * job.in.record_size();
  if (at + job.in.string_table().size() > 0xFFFFFFFFull) {
    job.error = "the copy would be too large";
    return false;
  }
  size = at;
  return true;
}

void write_file_header(const copy_job& job, std::string& out) {
  std::memcpy(&out[0], job.in.bytes().data(), job.header_size);
  // Without symbols the table's place still leads to the string table,
  // which long section names need.
  bool strings = job.in.string_table().size() > 4;
  uint32_t symbols = job.new_records || strings ? static_cast<uint32_t>(job.symbols_at) : 0;
  if (job.in.big()) {
    put32(out, 44, static_cast<uint32_t>(job.kept.size()));
    put32(out, 48, symbols);
    put32(out, 52, job.new_records);
  } else {
    put16(out, 2, static_cast<uint16_t>(job.kept.size()));
    put32(out, 8, symbols);
    put32(out, 12, job.new_records);
  }
}

void write_section(const copy_job& job, size_t n, std::string& out) {
  const new_section& ns = job.kept[n];
  const coff::section& s = job.in.sections()[ns.old_index];
  size_t h = job.header_size + n * coff::SECTION_HEADER_SIZE;
  std::memcpy(&out[h], job.in.bytes().data() + s.header_offset, coff::SECTION_HEADER_SIZE);
  if (!uninitialized(s)) put32(out, h + 16, static_cast<uint32_t>(ns.data.size()));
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

uint32_t renumbered(const copy_job& job, uint32_t old_index) {
  return old_index < job.in.record_count() ? job.index[old_index] : NONE;
}

// A section definition's record: the new size and relocation count of an
// edited section, the new number of the section an associative one goes
// with.
bool fix_section_definition(const copy_job& job, const coff::symbol& s, size_t a, std::string& out) {
  const coff::section& sec = job.in.section_at(s.section);
  const new_section& ns = job.kept[static_cast<size_t>(job.number[static_cast<size_t>(s.section - 1)] - 1)];
  if (ns.is_edited) {
    put32(out, a, static_cast<uint32_t>(ns.data.size()));
    put16(out, a + 4, static_cast<uint16_t>(std::min<size_t>(ns.relocations.size(), 0xFFFF)));
  }
  if (sec.associated == 0) return true;
  int32_t parent = job.number[sec.associated - 1];
  if (parent == 0) {
    job.error = "section " + std::string(sec.name) + " stays but the section it goes with goes";
    return false;
  }
  put16(out, a + 12, static_cast<uint16_t>(parent));
  if (job.in.big()) put16(out, a + 16, static_cast<uint16_t>(static_cast<uint32_t>(parent) >> 16));
  return true;
}

// A symbol index in an auxiliary record that follows the renumbering; 0 when
// what it named goes.
void fix_index(const copy_job& job, size_t at, std::string& out) {
  uint32_t old = coff::read32(&out[at]);
  uint32_t now = renumbered(job, old);
  put32(out, at, old == 0 || now == NONE ? 0 : now);
}

// The auxiliary records of a symbol that stays: every section number and
// symbol index in them follows.
bool fix_aux(const copy_job& job, uint32_t i, const coff::symbol& s, size_t a, std::string& out) {
  // Format 5: a section's definition.
  if (coff::may_define_section(s)) return fix_section_definition(job, s, a, out);
  if (s.storage_class == coff::CLASS_WEAK_EXTERNAL && s.section == coff::SYM_UNDEFINED) {
    uint32_t target = renumbered(job, job.in.weak_default(i));
    if (target == NONE) {
      job.error = "the default of weak external " + std::string(s.name) + " goes";
      return false;
    }
    put32(out, a, target);
  } else if ((s.storage_class == coff::CLASS_EXTERNAL || s.storage_class == coff::CLASS_STATIC) &&
             coff::is_function_type(s.type)) {
    fix_index(job, a, out);       // the tag
    fix_index(job, a + 12, out);  // the next function
  } else if (s.storage_class == 101 /* .bf, .ef */) {
    fix_index(job, a + 12, out);
  }
  return true;
}

// A symbol record as an undefined external reference: no value, no
// section, no auxiliary record.
void write_undefined(const copy_job& job, const char* record, size_t w, std::string& out) {
  size_t record_size = job.in.record_size();
  std::memcpy(&out[w], record, record_size);
  put32(out, w + 8, 0);
  if (job.in.big()) {
    put32(out, w + 12, 0);
    out[w + 19] = 0;
  } else {
    put16(out, w + 12, 0);
    out[w + 17] = 0;
  }
}

bool write_symbols(const copy_job& job, std::string& out) {
  size_t record_size = job.in.record_size();
  const char* table = job.in.bytes().data() + job.in.symbol_table_offset();
  for (uint32_t i = 0; i < job.in.record_count();) {
    coff::symbol s = job.in.symbol_at(i);
    uint32_t n = job.index[i];
    if (n != NONE && job.undefine[i]) {
      write_undefined(job, table + static_cast<size_t>(i) * record_size, job.symbols_at + static_cast<size_t>(n) * record_size, out);
    } else if (n != NONE) {
      size_t w = job.symbols_at + static_cast<size_t>(n) * record_size;
      std::memcpy(&out[w], table + static_cast<size_t>(i) * record_size, (1 + static_cast<size_t>(s.aux_count)) * record_size);
      if (s.section > 0) {
        int32_t section = job.number[static_cast<size_t>(s.section - 1)];
        if (job.in.big())
          put32(out, w + 12, static_cast<uint32_t>(section));
        else
          put16(out, w + 12, static_cast<uint16_t>(section));
      }
      if (s.aux_count > 0 && !fix_aux(job, i, s, w + record_size, out)) return false;
    }
    i += 1 + s.aux_count;
  }
  return true;
}

}  // namespace

bool write_copy(const coff::object& in, const copy_plan& plan, std::string& out, std::string& error) {
  if (plan.gone.size() != in.sections().size()) {
    error = "the plan does not fit the object";
    return false;
  }
  copy_job job{in, plan, error, {}, {}, {}, {}, 0, 0, 0};
  uint64_t size = 0;
  if (!number_sections(job)) return false;
  number_symbols(job);
  if (!carry_sections(job) || !lay_out(job, size)) return false;
  out.assign(static_cast<size_t>(size), '\0');
  out.append(in.string_table());
  write_file_header(job, out);
  for (size_t n = 0; n < job.kept.size(); ++n) write_section(job, n, out);
  return write_symbols(job, out);
}
