#include "sectrim/format/pe_exports.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace pe {

namespace {

bool get32(std::string_view bytes, uint64_t at, uint32_t& value) {
  if (at + 4 > bytes.size()) return false;
  std::memcpy(&value, bytes.data() + at, 4);
  return true;
}

bool get16(std::string_view bytes, uint64_t at, uint16_t& value) {
  if (at + 2 > bytes.size()) return false;
  std::memcpy(&value, bytes.data() + at, 2);
  return true;
}

struct section_entry {
  char name[9] = {};
  uint32_t virtual_size = 0, virtual_address = 0, raw_offset = 0;
};

// The image's PE header offset, or 0.
uint32_t header_of(std::string_view bytes) {
  uint32_t at = 0;
  if (bytes.substr(0, 2) != "MZ" || !get32(bytes, 0x3c, at) || uint64_t{at} + 4 > bytes.size() ||
      bytes.substr(at, 4) != std::string_view("PE\0\0", 4))
    return 0;
  return at;
}

}  // namespace

bool is_image(std::string_view bytes) { return header_of(bytes) != 0; }

bool read_exports(std::string_view bytes, export_table& out, std::string& error) {
  out = export_table{};
  error = "its PE headers do not hold together";
  uint32_t pe = header_of(bytes);
  uint16_t count = 0, optional_size = 0, magic = 0;
  if (pe == 0 || !get16(bytes, pe + 4, out.machine) || !get16(bytes, pe + 6, count) ||
      !get16(bytes, pe + 20, optional_size) || !get16(bytes, pe + 24, magic))
    return false;
  uint64_t optional = pe + 24, directories = optional + (magic == 0x20b ? 112 : 96);
  uint32_t directory_count = 0, export_rva = 0, export_size = 0;
  if ((magic != 0x10b && magic != 0x20b) || !get32(bytes, directories - 4, directory_count)) return false;
  if (directory_count == 0) return true;
  if (directories + 8 > optional + optional_size || !get32(bytes, directories, export_rva) ||
      !get32(bytes, directories + 4, export_size))
    return false;
  std::vector<section_entry> sections(count);
  uint64_t table = optional + optional_size;
  for (uint16_t i = 0; i < count; ++i) {
    section_entry& s = sections[i];
    uint64_t at = table + 40ull * i;
    if (at + 40 > bytes.size()) return false;
    std::memcpy(s.name, bytes.data() + at, 8);
    uint32_t raw_size = 0;
    get32(bytes, at + 8, s.virtual_size);
    get32(bytes, at + 12, s.virtual_address);
    get32(bytes, at + 16, raw_size);
    get32(bytes, at + 20, s.raw_offset);
    // A file cut short is no image to take names from.
    if (uint64_t{s.raw_offset} + raw_size > bytes.size()) return false;
  }
  if (export_rva == 0 || export_size == 0) return true;
  // As the linker reads it: the export data within the section that holds
  // the table, names and addresses found there too.
  const section_entry* holder = nullptr;
  for (const section_entry& s : sections)
    if (s.virtual_address <= export_rva && export_rva - s.virtual_address < s.virtual_size) holder = &s;
  if (!holder) return false;
  uint64_t base = uint64_t{holder->raw_offset} - holder->virtual_address;  // file offset of an RVA
  // The linker reads names only where it read the table: nothing outside
  // the export data is taken on trust.
  uint64_t begin = export_rva, end = std::min(uint64_t{export_rva} + export_size,
                                              uint64_t{holder->virtual_address} + holder->virtual_size);
  auto at_rva = [&](uint64_t rva, uint64_t size) -> std::string_view {
    if (rva < begin || rva + size > end || base + rva + size > bytes.size()) return {};
    return bytes.substr(static_cast<size_t>(base + rva), static_cast<size_t>(size));
  };
  error = "its export table does not hold together";
  std::string_view directory = at_rva(export_rva, 40);
  if (directory.size() != 40) return false;
  uint32_t name_rva = 0, name_count = 0, functions = 0, names = 0;
  get32(directory, 12, name_rva);
  get32(directory, 24, name_count);
  get32(directory, 28, functions);
  get32(directory, 32, names);
  auto string_at = [&](uint32_t rva, std::string_view& text) {
    std::string_view rest = at_rva(rva, 1);
    if (rest.empty()) return false;
    rest = bytes.substr(static_cast<size_t>(base + rva), static_cast<size_t>(end - rva));
    size_t zero = rest.find('\0');
    if (zero == std::string_view::npos) return false;
    text = rest.substr(0, zero);
    return true;
  };
  if (!string_at(name_rva, out.dll_name)) return false;
  // Where data lies: the linker looks at the last section of each name.
  uint64_t data[3][2] = {};
  const char* data_names[3] = {".data", ".rdata", ".bss"};
  for (const section_entry& s : sections)
    for (int k = 0; k < 3; ++k)
      if (std::strcmp(s.name, data_names[k]) == 0) {
        data[k][0] = s.virtual_address;
        data[k][1] = uint64_t{s.virtual_address} + s.virtual_size;
      }
  std::string_view name_table = at_rva(names, 4ull * name_count), function_table = at_rva(functions, 4ull * name_count);
  if (name_count > 0 && (name_table.empty() || function_table.empty())) return false;
  out.exports.reserve(name_count);
  for (uint32_t i = 0; i < name_count; ++i) {
    uint32_t rva = 0, function = 0;
    get32(name_table, 4ull * i, rva);
    // The linker takes the i-th address for the i-th name.
    get32(function_table, 4ull * i, function);
    dll_export e;
    if (!string_at(rva, e.name)) return false;
    for (auto& range : data) e.data = e.data || (function >= range[0] && function < range[1]);
    out.exports.push_back(e);
  }
  return true;
}

}  // namespace pe
