#include "sectrim/format/lto_symtab.h"

#include <cstring>

#include "sectrim/format/section_names.h"

namespace lto {

namespace {

constexpr std::string_view SYMTAB = ".gnu.lto_.symtab.";
constexpr std::string_view EXT_SYMTAB = ".gnu.lto_.ext_symtab.";

// The id that ends a section's name, in hex; false when it does not.
bool id_of(std::string_view name, size_t prefix, uint64_t& id) {
  std::string_view digits = name.substr(prefix);
  if (digits.empty() || digits.size() > 16) return false;
  id = 0;
  for (char c : digits) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) return false;
    id = id << 4 | static_cast<uint64_t>(v);
  }
  return true;
}

// A string that ends in a zero byte at `at`; false when none does.
bool take_string(std::string_view data, size_t& at, std::string_view& out) {
  size_t end = data.find('\0', at);
  if (end == std::string_view::npos) return false;
  out = data.substr(at, end - at);
  at = end + 1;
  return true;
}

bool read_entries(std::string_view data, std::vector<symbol>& out, std::string& error) {
  for (size_t at = 0; at < data.size();) {
    symbol s;
    if (!take_string(data, at, s.name) || !take_string(data, at, s.comdat_key) || data.size() - at < 14) {
      error = "its LTO symbol table is cut short";
      return false;
    }
    uint8_t kind = static_cast<uint8_t>(data[at]), visibility = static_cast<uint8_t>(data[at + 1]);
    if (kind > 4 || visibility > 3) {
      error = "its LTO symbol table names a symbol kind or visibility of no known meaning";
      return false;
    }
    s.kind = static_cast<symbol_kind>(kind);
    s.visibility = static_cast<symbol_visibility>(visibility);
    std::memcpy(&s.size, data.data() + at + 2, 8);
    std::memcpy(&s.slot, data.data() + at + 10, 4);
    at += 14;
    out.push_back(s);
  }
  return true;
}

// Version 1 of the extension: a type and a section kind per symbol.
bool read_extension(std::string_view data, std::vector<symbol>& symbols, std::string& error) {
  if (data.empty()) return true;
  if (data[0] != 1) return true;  // a later version: what it adds is not needed
  data.remove_prefix(1);
  if (data.size() != 2 * symbols.size()) {
    error = "its LTO symbol table's extension does not match the table";
    return false;
  }
  for (size_t i = 0; i < symbols.size(); ++i) {
    if (static_cast<uint8_t>(data[2 * i]) > 2) {
      error = "its LTO symbol table's extension names a symbol type of no known meaning";
      return false;
    }
    symbols[i].type = static_cast<uint8_t>(data[2 * i]);
    symbols[i].section_kind = static_cast<uint8_t>(data[2 * i + 1]);
  }
  return true;
}

}  // namespace

bool holds_lto(const coff::object& c) {
  for (const coff::section& s : c.sections())
    if (means(s.name, section_meaning::lto)) return true;
  return false;
}

bool read_symbol_table(const coff::object& c, symbol_table& out, std::string& error) {
  out = symbol_table{};
  const coff::section* table = nullptr;
  const coff::section* extension = nullptr;
  uint64_t extension_id = 0;
  for (const coff::section& s : c.sections()) {
    uint64_t id = 0;
    if (s.name.substr(0, SYMTAB.size()) == SYMTAB) {
      if (table || !id_of(s.name, SYMTAB.size(), id)) {
        error = table ? "it holds more than one LTO symbol table" : "its LTO symbol table's name ends in no id";
        return false;
      }
      table = &s;
      out.id = id;
    } else if (s.name.substr(0, EXT_SYMTAB.size()) == EXT_SYMTAB) {
      if (extension || !id_of(s.name, EXT_SYMTAB.size(), extension_id)) {
        error = "its LTO symbol table's extension cannot be told apart";
        return false;
      }
      extension = &s;
    }
  }
  if (!table) {
    error = "it holds no LTO symbol table";
    return false;
  }
  if (!read_entries(c.section_data(*table), out.symbols, error)) return false;
  if (extension && extension_id != out.id) {
    error = "its LTO symbol table's extension belongs to another table";
    return false;
  }
  return !extension || read_extension(c.section_data(*extension), out.symbols, error);
}

}  // namespace lto
