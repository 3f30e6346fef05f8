#include "sectrim/format/coff.h"

#include <cstdio>

namespace coff {

namespace {

constexpr unsigned char BIGOBJ_CLASS_ID[16] = {0xC7, 0xA1, 0xBA, 0xD1, 0xEE, 0xBA, 0xA9, 0x4B,
                                               0xAF, 0x20, 0xFA, 0xF6, 0x6A, 0xA4, 0xDC, 0xB8};

// Whether [offset, offset + size) lies inside a file of `total` bytes.
bool fits(uint64_t offset, uint64_t size, uint64_t total) { return offset <= total && size <= total - offset; }

// The name in an 8-byte field: up to its first zero byte.
std::string_view short_name(std::string_view field) {
  // A name of exactly eight bytes has no zero byte and takes the whole field.
  size_t end = field.find('\0');
  return field.substr(0, end == std::string_view::npos ? field.size() : end);
}

bool decimal(std::string_view digits, uint64_t& value) {
  // Ten digits stay far below the 64-bit limit, so the loop needs no overflow test.
  if (digits.empty() || digits.size() > 10) return false;
  value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

// "//" names of big string tables: base 64 digits.
bool base64(std::string_view digits, uint64_t& value) {
  // Six digits of 6 bits each make at most 36 bits, so the value cannot overflow.
  if (digits.empty() || digits.size() > 6) return false;
  value = 0;
  for (char c : digits) {
    unsigned d;
    if (c >= 'A' && c <= 'Z')
      d = static_cast<unsigned>(c - 'A');
    else if (c >= 'a' && c <= 'z')
      d = static_cast<unsigned>(c - 'a') + 26;
    else if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0') + 52;
    else if (c == '+')
      d = 62;
    else if (c == '/')
      d = 63;
    else
      return false;
    // The most significant digit comes first: "BA" gives 1 * 64 + 0 = 64.
    value = value * 64 + d;
  }
  return true;
}

}  // namespace

// An import header begins with the same four bytes; the version at 4 and the class ID tell the two
// apart. The size test must come first, as the reads after it rely on it.
bool is_big_object(std::string_view bytes) {
  return bytes.size() >= BIGOBJ_HEADER_SIZE && read16(bytes.data()) == 0 && read16(bytes.data() + 2) == 0xFFFF &&
         read16(bytes.data() + 4) >= 2 && std::memcmp(bytes.data() + 12, BIGOBJ_CLASS_ID, 16) == 0;
}

bool is_import_header(std::string_view bytes) {
  return bytes.size() >= 20 && read16(bytes.data()) == 0 && read16(bytes.data() + 2) == 0xFFFF &&
         read16(bytes.data() + 4) == 0;
}

bool has_import_sections(const object& c) {
  for (const section& s : c.sections())
    if (means(s.name, section_meaning::import_data)) return true;
  return false;
}

std::string source_file_name(const object& c) {
  for (uint32_t i = 0; i < c.record_count(); ++i) {
    if (!c.is_symbol(i) || c.symbol_class(i) != CLASS_FILE) continue;
    std::string name;
    // Its name fills the auxiliary records that follow it, zero-padded.
    for (uint32_t k = 0; k < c.symbol_at(i).aux_count; ++k) name.append(c.aux(i, k).substr(0, 18));
    return name.substr(0, name.find('\0'));
  }
  return {};
}

bool object::string_at(uint64_t offset, std::string_view& name) const {
  // The first four bytes of the table are its size.
  if (offset < 4 || offset >= strings_.size()) return false;
  size_t end = strings_.find('\0', offset);
  // A string with no zero byte before the table's end is refused, not cut off there. `name` is
  // left alone on failure.
  if (end == std::string_view::npos) return false;
  name = strings_.substr(offset, end - offset);
  return true;
}

bool object::read_name(std::string_view field, std::string_view& name) const {
  if (field[0] != '/') {
    name = short_name(field);
    return true;
  }
  uint64_t offset = 0;
  // Three forms begin with "/": "/4" is a decimal offset, here that of the first string in the
  // table, "//" leads base 64 digits, and other text such as "/abc" is the name itself. A number
  // that points outside the table is an error and does not fall back to the last form.
  std::string_view digits = short_name(field.substr(1));
  if (!digits.empty() && digits[0] == '/') {
    if (!base64(digits.substr(1), offset)) return false;
  } else if (!decimal(digits, offset)) {
    // A name of its own that begins with "/".
    name = short_name(field);
    return true;
  }
  return string_at(offset, name);
}

// The file header of either format: machine, sections, symbols.
bool object::read_header(size_t& header_size, std::string& error) {
  const char* p = bytes_.data();
  if (is_big_object(bytes_)) {
    big_ = true;
    machine_ = read16(p + 6);
    section_count_ = read32(p + 44);
    symbols_offset_ = read32(p + 48);
    record_count_ = read32(p + 52);
    header_size = BIGOBJ_HEADER_SIZE;
  } else {
    if (bytes_.size() < FILE_HEADER_SIZE) {
      error = "too short for a COFF header";
      return false;
    }
    if (is_import_header(bytes_)) {
      error = "an import header, not an object";
      return false;
    }
    big_ = false;
    machine_ = read16(p);
    section_count_ = read16(p + 2);
    symbols_offset_ = read32(p + 8);
    record_count_ = read32(p + 12);
    header_size = FILE_HEADER_SIZE + read16(p + 16);
  }
  if (machine_ != MACHINE_I386 && machine_ != MACHINE_AMD64) {
    char text[64];
    std::snprintf(text, sizeof text, "not an object of a known machine (0x%x)", machine_);
    error = text;
    return false;
  }
  return true;
}

// The string table, right after the symbol table.
bool object::read_string_table(std::string& error) {
  strings_ = {};
  if (record_count_ == 0 && symbols_offset_ == 0) return true;
  uint64_t strings_offset = symbols_offset_ + static_cast<uint64_t>(record_count_) * record_size();
  if (fits(strings_offset, 4, bytes_.size())) {
    uint32_t size = read32(bytes_.data() + strings_offset);
    if (size < 4 || !fits(strings_offset, size, bytes_.size())) {
      error = "the string table lies outside the file";
      return false;
    }
    strings_ = bytes_.substr(static_cast<size_t>(strings_offset), size);
  } else if (strings_offset != bytes_.size()) {
    error = "the string table lies outside the file";
    return false;
  }
  return true;
}

bool object::parse(std::string_view bytes, std::string& error) {
  bytes_ = bytes;
  sections_.clear();
  primary_.clear();
  names_read_differently_ = false;
  size_t header_size = 0;
  if (!read_header(header_size, error)) return false;
  sections_offset_ = static_cast<uint32_t>(header_size);
  if (!fits(header_size, static_cast<uint64_t>(section_count_) * SECTION_HEADER_SIZE, bytes.size())) {
    error = "the section table lies outside the file";
    return false;
  }
  uint64_t table_size = static_cast<uint64_t>(record_count_) * record_size();
  if ((record_count_ > 0 || symbols_offset_ != 0) && !fits(symbols_offset_, table_size, bytes.size())) {
    error = "the symbol table lies outside the file";
    return false;
  }
  return read_string_table(error) && read_sections(error) && read_symbols(error);
}

bool object::read_sections(std::string& error) {
  sections_.resize(section_count_);
  const char* base = bytes_.data();
  for (uint32_t i = 0; i < section_count_; ++i) {
    uint32_t at = sections_offset_ + i * static_cast<uint32_t>(SECTION_HEADER_SIZE);
    const char* h = base + at;
    section& s = sections_[i];
    s.header_offset = at;
    if (!read_name(std::string_view(h, 8), s.name)) {
      error = "section " + std::to_string(i + 1) + " has a name outside the string table";
      return false;
    }
    s.characteristics = read32(h + 36);
    uint32_t raw_size = read32(h + 16);
    s.raw_offset = read32(h + 20);
    // Uninitialized data has a size but no bytes in the file, so `size` keeps the number while
    // `raw_size`, which the file check uses, becomes 0.
    bool uninitialized = (s.characteristics & SCN_CNT_UNINITIALIZED_DATA) != 0;
    s.size = raw_size;
    s.raw_size = uninitialized ? 0 : raw_size;
    // No data, nowhere: an offset that points at nothing is never used.
    if (s.raw_size == 0) s.raw_offset = 0;
    if (s.raw_size > 0 && !fits(s.raw_offset, s.raw_size, bytes_.size())) {
      error = "the data of section " + std::string(s.name) + " lies outside the file";
      return false;
    }
    uint32_t relocations = read32(h + 24);
    uint32_t count = read16(h + 32);
    s.relocation_offset = relocations;
    // The 16-bit field cannot hold more, so both the flag and 0xFFFF are needed; without the flag
    // 0xFFFF is a plain count. A first record that says 70001 means 70000 relocations, starting
    // one record further on. A 0 there is refused because taking 1 away would wrap.
    if ((s.characteristics & SCN_LNK_NRELOC_OVFL) && count == 0xFFFF) {
      // The real count stands in the first relocation, which counts itself.
      if (!fits(relocations, RELOCATION_SIZE, bytes_.size()) || read32(base + relocations) == 0) {
        error = "the relocation count of section " + std::string(s.name) + " lies outside the file";
        return false;
      }
      count = read32(base + relocations) - 1;
      s.relocation_offset = relocations + static_cast<uint32_t>(RELOCATION_SIZE);
    }
    s.relocation_count = count;
    // Without relocations the offset goes unchecked, so it means something only when the count is
    // above 0.
    if (count > 0 && !fits(s.relocation_offset, static_cast<uint64_t>(count) * RELOCATION_SIZE, bytes_.size())) {
      error = "the relocations of section " + std::string(s.name) + " lie outside the file";
      return false;
    }
  }
  return true;
}

std::string_view object::symbol_name(uint32_t index) const {
  const char* r = record(index);
  std::string_view name;
  if (long_symbol_name(r))
    string_at(read32(r + 4), name);  // checked by read_symbols
  else
    name = short_name(std::string_view(r, 8));
  return name;
}

symbol object::symbol_at(uint32_t index) const {
  const char* r = record(index);
  symbol s;
  s.name = symbol_name(index);
  s.value = read32(r + 8);
  if (big_) {
    // Big objects have a 32-bit section number, which moves the fields after it two bytes further
    // on.
    s.section = static_cast<int32_t>(read32(r + 12));
    s.type = read16(r + 16);
    s.storage_class = static_cast<uint8_t>(r[18]);
    s.aux_count = static_cast<uint8_t>(r[19]);
  } else {
    // Going through a signed type of the field's own width turns 0xFFFF into -1 and not 65535, as
    // the special section numbers are negative.
    s.section = static_cast<int16_t>(read16(r + 12));
    s.type = read16(r + 14);
    s.storage_class = static_cast<uint8_t>(r[16]);
    s.aux_count = static_cast<uint8_t>(r[17]);
  }
  return s;
}

// Auxiliary records follow their symbol directly: index 5 with k 0 is record 6. k must be below
// the symbol's aux_count, which is not tested here.
std::string_view object::aux(uint32_t index, uint32_t k) const {
  return bytes_.substr(symbols_offset_ + (static_cast<size_t>(index) + 1 + k) * record_size(), record_size());
}

// Meant for an undefined weak external: read_symbols makes sure that such a symbol has the record
// read here.
uint32_t object::weak_default(uint32_t index) const { return read32(aux(index, 0).data()); }

void object::section_info_from_aux(size_t k, const char* a) {
  section& owner = sections_[k];
  owner.selection = static_cast<uint8_t>(a[14]);
  uint32_t associated = read16(a + 12);
  // Big objects keep the upper half of the section number in a separate field: a low half of 1 and
  // a high half of 1 give section 65537.
  if (big_) associated |= static_cast<uint32_t>(read16(a + 16)) << 16;
  if (owner.comdat() && owner.selection == SELECT_ASSOCIATIVE) owner.associated = associated;
}

bool object::check_association(size_t k, std::string& error) const {
  const section& owner = sections_[k];
  if (!owner.comdat() || owner.selection != SELECT_ASSOCIATIVE) return true;
  // Section numbers count from 1 and k from 0, so k + 1 is the section itself. It can neither go
  // with itself nor with section 0.
  if (owner.associated == 0 || owner.associated > section_count_ || owner.associated == k + 1) {
    error = "section " + std::string(owner.name) + " goes with section " + std::to_string(owner.associated);
    return false;
  }
  return true;
}

// One symbol record: its name, its auxiliary records, its section, a weak
// external's default, and whether it defines its section.
bool object::read_symbol(uint32_t i, bool strings_end, std::string& error) {
  const char* r = record(i);
  int32_t section = symbol_section(i);
  uint8_t storage_class = symbol_class(i);
  uint8_t aux_count = static_cast<uint8_t>(r[big_ ? 19 : 17]);
  if (long_symbol_name(r)) {
    names_read_differently_ = names_read_differently_ || read32(r) != 0;
    uint32_t offset = read32(r + 4);
    std::string_view name;
    if (strings_end ? offset < 4 || offset >= strings_.size() : !string_at(offset, name)) {
      error = "symbol " + std::to_string(i) + " has a name outside the string table";
      return false;
    }
  }
  if (static_cast<uint64_t>(i) + 1 + aux_count > record_count_) {
    error = "the auxiliary records of symbol " + std::to_string(i) + " run past the symbol table";
    return false;
  }
  if (section > static_cast<int64_t>(section_count_) || section < SYM_DEBUG) {
    error = "symbol " + std::string(symbol_name(i)) + " names section " + std::to_string(section) + " of " +
            std::to_string(section_count_);
    return false;
  }
  if (storage_class == CLASS_WEAK_EXTERNAL && section == SYM_UNDEFINED) {
    // The default must be a symbol; whether it is one is known once all
    // records are read.
    uint32_t tag = aux_count == 0 ? 0 : read32(r + record_size());
    if (aux_count == 0 || tag >= record_count_) {
      error = "weak external " + std::string(symbol_name(i)) +
              (aux_count == 0 ? " has no default" : " names symbol " + std::to_string(tag));
      return false;
    }
  }
  // The section definition: the first static symbol with an auxiliary
  // record for the section, whatever it is named.
  if (storage_class == CLASS_STATIC && section > 0 && may_define_section(symbol_at(i)) &&
      sections_[static_cast<size_t>(section - 1)].definition == section::NO_DEFINITION) {
    sections_[static_cast<size_t>(section - 1)].definition = i;
    section_info_from_aux(static_cast<size_t>(section - 1), r + record_size());
    if (!check_association(static_cast<size_t>(section - 1), error)) return false;
  }
  return true;
}

// What the records name is a symbol: each weak external's default, each
// relocation's target.
bool object::check_references(std::string& error) const {
  bool ok = true;
  each_symbol([&](uint32_t i, const symbol& s) {
    if (!ok || !s.weak_external() || is_symbol(weak_default(i))) return;
    error = "weak external " + std::string(s.name) + " names an auxiliary record";
    ok = false;
  });
  if (!ok) return false;
  for (const section& sec : sections_) {
    const char* r = bytes_.data() + sec.relocation_offset;
    for (uint32_t k = 0; k < sec.relocation_count; ++k, r += RELOCATION_SIZE) {
      uint32_t index = read32(r + 4);
      if (!is_symbol(index)) {
        error = "a relocation of section " + std::string(sec.name) + " names symbol " + std::to_string(index) +
                (index < record_count_ ? ", an auxiliary record" : " past the symbol table");
        return false;
      }
    }
  }
  return true;
}

bool object::read_symbols(std::string& error) {
  primary_.assign(record_count_, 0);
  // A table that ends with a zero byte ends every name in it.
  bool strings_end = !strings_.empty() && strings_.back() == '\0';
  for (uint32_t i = 0; i < record_count_;) {
    primary_[i] = 1;
    if (!read_symbol(i, strings_end, error)) return false;
    i += 1 + static_cast<uint8_t>(record(i)[big_ ? 19 : 17]);
  }
  return check_references(error);
}

}  // namespace coff
