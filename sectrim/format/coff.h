// A view of one COFF object file (pe-i386, pe-x86-64 and the big-object
// variant of both): its sections, their relocations, its symbols and their
// auxiliary records. Pure: it reads bytes that the caller keeps, and checks
// every offset and count against their size before it trusts it.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "sectrim/format/section_names.h"

namespace coff {

constexpr uint16_t MACHINE_I386 = 0x14c;
constexpr uint16_t MACHINE_AMD64 = 0x8664;

// Section characteristics.
constexpr uint32_t SCN_CNT_UNINITIALIZED_DATA = 0x00000080;
constexpr uint32_t SCN_LNK_INFO = 0x00000200;
constexpr uint32_t SCN_LNK_REMOVE = 0x00000800;
constexpr uint32_t SCN_LNK_COMDAT = 0x00001000;
constexpr uint32_t SCN_ALIGN_MASK = 0x00F00000;
constexpr uint32_t SCN_LNK_NRELOC_OVFL = 0x01000000;

// Storage classes.
constexpr uint8_t CLASS_EXTERNAL = 2;
constexpr uint8_t CLASS_STATIC = 3;
constexpr uint8_t CLASS_LABEL = 6;
constexpr uint8_t CLASS_FILE = 103;
constexpr uint8_t CLASS_SECTION = 104;
constexpr uint8_t CLASS_WEAK_EXTERNAL = 105;

// Special section numbers of a symbol.
constexpr int32_t SYM_UNDEFINED = 0;
constexpr int32_t SYM_ABSOLUTE = -1;
constexpr int32_t SYM_DEBUG = -2;

// COMDAT selections.
constexpr uint8_t SELECT_ASSOCIATIVE = 5;

constexpr size_t FILE_HEADER_SIZE = 20;
constexpr size_t BIGOBJ_HEADER_SIZE = 56;
constexpr size_t SECTION_HEADER_SIZE = 40;
constexpr size_t RELOCATION_SIZE = 10;

inline uint16_t read16(const char* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline uint32_t read32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

struct section {
  std::string_view name;     // through the string table for "/N" names
  uint32_t header_offset;    // where its header lies in the file
  uint32_t characteristics;
  uint32_t raw_size;         // bytes in the file (0 for uninitialized data)
  uint32_t size;             // bytes in the image: raw_size, or the size of uninitialized data
  uint32_t raw_offset;
  uint32_t relocation_offset;  // of the first real relocation
  uint32_t relocation_count;   // real relocations (an overflow count taken into account)
  // From its section definition (the first static symbol with an auxiliary
  // record for this section), when it has one:
  static constexpr uint32_t NO_DEFINITION = 0xFFFFFFFFu;
  uint32_t definition = NO_DEFINITION;  // the index of that symbol
  uint8_t selection = 0;    // COMDAT selection
  uint32_t associated = 0;  // the section number that an associative COMDAT goes with

  bool comdat() const { return (characteristics & SCN_LNK_COMDAT) != 0; }
  // A COMDAT of which any copy does (or all must agree): a linker keeps the
  // first it meets and drops the others.
  bool first_copy_wins() const { return comdat() && selection >= 1 && selection <= 4; }
};

struct symbol {
  std::string_view name;
  uint32_t value;
  int32_t section;  // > 0: a section number (from 1); or SYM_UNDEFINED, SYM_ABSOLUTE, SYM_DEBUG
  uint16_t type;
  uint8_t storage_class;
  uint8_t aux_count;

  // Its role in the link.
  bool external_definition() const { return storage_class == CLASS_EXTERNAL && section > 0; }
  bool weak_external() const { return storage_class == CLASS_WEAK_EXTERNAL && section == SYM_UNDEFINED; }
  bool undefined_reference() const { return storage_class == CLASS_EXTERNAL && section == SYM_UNDEFINED && value == 0; }
  bool common() const { return storage_class == CLASS_EXTERNAL && section == SYM_UNDEFINED && value != 0; }
  bool absolute() const { return storage_class == CLASS_EXTERNAL && section == SYM_ABSOLUTE; }
};

// A function's auxiliary record: its type says "function".
inline bool is_function_type(uint16_t type) { return ((type >> 4) & 3) == 2; }

// Whether a symbol can be the definition of its section: static, in a
// section, at 0, with an auxiliary record, and no function.
inline bool may_define_section(const symbol& s) {
  return s.storage_class == CLASS_STATIC && s.section > 0 && s.aux_count > 0 && s.value == 0 &&
         !is_function_type(s.type);
}


// Whether a symbol record's name lies in the string table: GNU ld reads it
// there when the name's first byte is zero (lld only when its first four
// are).
inline bool long_symbol_name(const char* record) { return record[0] == 0; }

struct relocation {
  uint32_t offset;  // in its section
  uint32_t symbol;  // index of a symbol record (never an auxiliary one)
  uint16_t type;
};

class object {
 public:
  // Reads the object held in `bytes`, which must outlive this view. False,
  // with the reason, when it is no COFF object or any part of it lies
  // outside the bytes or does not hold together.
  bool parse(std::string_view bytes, std::string& error);

  uint16_t machine() const { return machine_; }
  bool big() const { return big_; }
  std::string_view bytes() const { return bytes_; }
  const std::vector<section>& sections() const { return sections_; }
  // The section of a section number (from 1), which must be in range.
  const section& section_at(int32_t number) const { return sections_[static_cast<size_t>(number - 1)]; }

  // Records in the symbol table, auxiliary ones included.
  uint32_t record_count() const { return record_count_; }
  size_t record_size() const { return big_ ? 20 : 18; }
  // Whether the record at `index` is a symbol, not an auxiliary record.
  bool is_symbol(uint32_t index) const { return index < record_count_ && primary_[index] != 0; }
  // The symbol at `index`, which must be one (is_symbol).
  symbol symbol_at(uint32_t index) const;
  // Calls `f(index)` for each symbol record, the auxiliary ones passed over.
  template <typename F>
  void each_symbol_index(F&& f) const {
    for (uint32_t i = 0; i < record_count_; ++i)
      if (primary_[i]) f(i);
  }
  // Calls `f(index, symbol)` for each symbol, decoded.
  template <typename F>
  void each_symbol(F&& f) const {
    each_symbol_index([&](uint32_t i) { f(i, symbol_at(i)); });
  }
  // Parts of the symbol at `index` (which must be one), read without
  // decoding the rest.
  int32_t symbol_section(uint32_t index) const {
    const char* r = record(index);
    return big_ ? static_cast<int32_t>(read32(r + 12)) : static_cast<int16_t>(read16(r + 12));
  }
  uint8_t symbol_class(uint32_t index) const { return static_cast<uint8_t>(record(index)[big_ ? 18 : 16]); }
  // The roles of the symbol at `index`, read without decoding its name.
  bool defines_external(uint32_t index) const {
    return symbol_class(index) == CLASS_EXTERNAL && symbol_section(index) > 0;
  }
  bool is_weak_external(uint32_t index) const {
    return symbol_class(index) == CLASS_WEAK_EXTERNAL && symbol_section(index) == SYM_UNDEFINED;
  }
  std::string_view symbol_name(uint32_t index) const;

  // The bytes of auxiliary record k (from 0) of the symbol at `index`.
  std::string_view aux(uint32_t index, uint32_t k) const;
  // For a weak external: the index of its default symbol.
  uint32_t weak_default(uint32_t index) const;

  std::string_view section_data(const section& s) const { return bytes_.substr(s.raw_offset, s.raw_size); }
  relocation relocation_at(const section& s, uint32_t i) const {
    const char* p = bytes_.data() + s.relocation_offset + static_cast<size_t>(i) * RELOCATION_SIZE;
    return relocation{read32(p), read32(p + 4), read16(p + 8)};
  }

  std::string_view string_table() const { return strings_; }
  // Whether a symbol's name begins with a zero byte but not with four: GNU
  // ld reads it from the string table, lld as a short name.
  bool names_read_differently() const { return names_read_differently_; }
  uint32_t symbol_table_offset() const { return symbols_offset_; }

 private:
  const char* record(uint32_t index) const {
    return bytes_.data() + symbols_offset_ + static_cast<size_t>(index) * record_size();
  }
  bool read_header(size_t& header_size, std::string& error);
  bool read_string_table(std::string& error);
  bool read_sections(std::string& error);
  void section_info_from_aux(size_t k, const char* aux);
  bool check_association(size_t k, std::string& error) const;
  bool read_symbols(std::string& error);
  bool read_symbol(uint32_t i, bool strings_end, std::string& error);
  bool check_references(std::string& error) const;
  bool read_name(std::string_view field, std::string_view& name) const;
  bool string_at(uint64_t offset, std::string_view& name) const;

  std::string_view bytes_;
  std::string_view strings_;
  uint16_t machine_ = 0;
  bool big_ = false;
  bool names_read_differently_ = false;
  uint32_t section_count_ = 0;
  uint32_t sections_offset_ = 0;
  uint32_t symbols_offset_ = 0;
  uint32_t record_count_ = 0;
  std::vector<section> sections_;
  std::vector<uint8_t> primary_;  // per record: 1 for a symbol, 0 for an auxiliary record
};

// Whether the bytes begin like an object of the big-object format.
bool is_big_object(std::string_view bytes);
// Whether the bytes begin like a short import header (of an import library).
bool is_import_header(std::string_view bytes);
// Whether an object holds import data (.idata$ sections), as import
// libraries in the long form are made of.
bool has_import_sections(const object& c);
// The source file that the object's first .file record names (the
// compiler writes it first); empty when there is none.
std::string source_file_name(const object& c);

}  // namespace coff
