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

// What the headers say: the machine, the sections, where the export data
// lies (an RVA of 0: none).
struct image_headers {
  std::vector<section_entry> sections;
  uint32_t export_rva = 0, export_size = 0;
};

bool read_section_table(std::string_view bytes, uint64_t table, uint16_t count, image_headers& out) {
  out.sections.resize(count);
  for (uint16_t i = 0; i < count; ++i) {
    section_entry& s = out.sections[i];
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
  return true;
}

bool read_headers(std::string_view bytes, uint16_t& machine, image_headers& out) {
  uint32_t pe = header_of(bytes);
  uint16_t count = 0, optional_size = 0, magic = 0;
  if (pe == 0 || !get16(bytes, pe + 4, machine) || !get16(bytes, pe + 6, count) ||
      !get16(bytes, pe + 20, optional_size) || !get16(bytes, pe + 24, magic))
    return false;
  uint64_t optional = pe + 24, directories = optional + (magic == 0x20b ? 112 : 96);
  uint32_t directory_count = 0;
  if ((magic != 0x10b && magic != 0x20b) || !get32(bytes, directories - 4, directory_count)) return false;
  if (directory_count == 0) return true;
  if (directories + 8 > optional + optional_size || !get32(bytes, directories, out.export_rva) ||
      !get32(bytes, directories + 4, out.export_size))
    return false;
  return read_section_table(bytes, optional + optional_size, count, out);
}

// The export data as the linker reads it: within the section that holds
// the table, names and addresses found there too; nothing outside it is
// taken on trust.
class export_data {
 public:
  export_data(std::string_view bytes, const section_entry& holder, uint32_t rva, uint32_t size)
      : bytes_(bytes),
        base_(uint64_t{holder.raw_offset} - holder.virtual_address),
        begin_(rva),
        end_(std::min(uint64_t{rva} + size, uint64_t{holder.virtual_address} + holder.virtual_size)) {}
  std::string_view at_rva(uint64_t rva, uint64_t size) const {
    if (rva < begin_ || rva + size > end_ || base_ + rva + size > bytes_.size()) return {};
    return bytes_.substr(static_cast<size_t>(base_ + rva), static_cast<size_t>(size));
  }
  bool string_at(uint32_t rva, std::string_view& text) const {
    if (at_rva(rva, 1).empty()) return false;
    std::string_view rest = bytes_.substr(static_cast<size_t>(base_ + rva), static_cast<size_t>(end_ - rva));
    size_t zero = rest.find('\0');
    if (zero == std::string_view::npos) return false;
    text = rest.substr(0, zero);
    return true;
  }

 private:
  std::string_view bytes_;
  uint64_t base_;  // the file offset of RVA 0
  uint64_t begin_, end_;
};

// Whether the address of an export lies in data: the linker looks at the
// last section of each name.
struct data_ranges {
  explicit data_ranges(const std::vector<section_entry>& sections) {
    const char* names[3] = {".data", ".rdata", ".bss"};
    for (const section_entry& s : sections)
      for (int k = 0; k < 3; ++k)
        if (std::strcmp(s.name, names[k]) == 0) ranges[k] = {s.virtual_address, uint64_t{s.virtual_address} + s.virtual_size};
  }
  bool holds(uint32_t rva) const {
    return std::any_of(std::begin(ranges), std::end(ranges), [rva](const auto& r) { return rva >= r.first && rva < r.second; });
  }
  std::pair<uint64_t, uint64_t> ranges[3] = {};
};

// The section that holds the export table, or null.
const section_entry* holder_of(const image_headers& headers) {
  const section_entry* holder = nullptr;
  for (const section_entry& s : headers.sections)
    if (s.virtual_address <= headers.export_rva && headers.export_rva - s.virtual_address < s.virtual_size) holder = &s;
  return holder;
}

bool read_names(std::string_view bytes, const image_headers& headers, const section_entry& holder, export_table& out) {
  export_data data(bytes, holder, headers.export_rva, headers.export_size);
  std::string_view directory = data.at_rva(headers.export_rva, 40);
  if (directory.size() != 40) return false;
  uint32_t name_rva = 0, name_count = 0, functions = 0, names = 0;
  get32(directory, 12, name_rva);
  get32(directory, 24, name_count);
  get32(directory, 28, functions);
  get32(directory, 32, names);
  if (!data.string_at(name_rva, out.dll_name)) return false;
  std::string_view name_table = data.at_rva(names, 4ull * name_count);
  std::string_view function_table = data.at_rva(functions, 4ull * name_count);
  if (name_count > 0 && (name_table.empty() || function_table.empty())) return false;
  data_ranges in_data(headers.sections);
  out.exports.reserve(name_count);
  for (uint32_t i = 0; i < name_count; ++i) {
    uint32_t rva = 0, function = 0;
    get32(name_table, 4ull * i, rva);
    // The linker takes the i-th address for the i-th name.
    get32(function_table, 4ull * i, function);
    dll_export e;
    if (!data.string_at(rva, e.name)) return false;
    e.data = in_data.holds(function);
    out.exports.push_back(e);
  }
  return true;
}

}  // namespace

bool is_image(std::string_view bytes) { return header_of(bytes) != 0; }

bool read_exports(std::string_view bytes, export_table& out, std::string& error) {
  out = export_table{};
  error = "its PE headers do not hold together";
  image_headers headers;
  if (!read_headers(bytes, out.machine, headers)) return false;
  if (headers.export_rva == 0 || headers.export_size == 0) return true;
  const section_entry* holder = holder_of(headers);
  if (!holder) return false;
  error = "its export table does not hold together";
  return read_names(bytes, headers, *holder, out);
}

}  // namespace pe
