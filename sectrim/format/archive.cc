#include "sectrim/format/archive.h"

#include <unordered_map>

namespace ar {

namespace {

constexpr std::string_view MAGIC = "!<arch>\n";
constexpr std::string_view THIN_MAGIC = "!<thin>\n";
constexpr size_t HEADER_SIZE = archive::HEADER_SIZE;

bool fits(uint64_t offset, uint64_t size, uint64_t total) { return offset <= total && size <= total - offset; }

// A decimal field of a member header, blank-padded.
bool decimal_field(std::string_view field, uint64_t& value) {
  value = 0;
  size_t i = 0;
  while (i < field.size() && field[i] == ' ') ++i;
  size_t first = i;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i) {
    if (value > (UINT64_MAX - 9) / 10) return false;
    value = value * 10 + static_cast<uint64_t>(field[i] - '0');
  }
  if (i == first) return false;
  for (; i < field.size(); ++i)
    if (field[i] != ' ') return false;
  return true;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

uint64_t big_endian(const char* p, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

}  // namespace

bool is_archive(std::string_view bytes) {
  return bytes.substr(0, MAGIC.size()) == MAGIC || bytes.substr(0, THIN_MAGIC.size()) == THIN_MAGIC;
}

bool first_member(std::string_view bytes, std::string& name, std::string_view& data) {
  bool thin = bytes.substr(0, THIN_MAGIC.size()) == THIN_MAGIC;
  std::string_view long_names;
  for (uint64_t at = MAGIC.size(); fits(at, HEADER_SIZE, bytes.size());) {
    std::string_view header = bytes.substr(static_cast<size_t>(at), HEADER_SIZE);
    uint64_t size = 0;
    if (header.substr(58, 2) != "`\n" || !decimal_field(header.substr(48, 10), size)) return false;
    std::string_view raw = trim_blanks(header.substr(0, 16));
    uint64_t begin = at + HEADER_SIZE;
    bool table = raw == "/" || raw == "//" || raw == "/SYM64/";
    if (!fits(begin, table || !thin ? size : 0, bytes.size())) return false;
    if (raw == "//") long_names = bytes.substr(static_cast<size_t>(begin), static_cast<size_t>(size));
    if (!table) {
      uint64_t offset = 0;
      if (raw.size() > 1 && raw[0] == '/' && decimal_field(raw.substr(1), offset)) {
        if (offset >= long_names.size()) return false;
        std::string_view rest = long_names.substr(static_cast<size_t>(offset));
        raw = rest.substr(0, rest.find_first_of(std::string_view("\n\0", 2)));
      }
      name = std::string(raw);
      if (!name.empty() && name.back() == '/') name.pop_back();
      data = thin ? std::string_view() : bytes.substr(static_cast<size_t>(begin), static_cast<size_t>(size));
      return true;
    }
    at = begin + size + (size & 1);
  }
  return false;
}

bool archive::parse(std::string_view bytes, std::string& error) {
  bytes_ = bytes;
  members_.clear();
  index_.clear();
  thin_ = bytes.substr(0, THIN_MAGIC.size()) == THIN_MAGIC;
  if (!thin_ && bytes.substr(0, MAGIC.size()) != MAGIC) {
    error = "not an archive";
    return false;
  }
  std::string_view& long_names = long_names_;
  long_names = {};
  std::string_view index_data;
  bool index_wide = false, index_seen = false;
  uint64_t at = MAGIC.size();
  while (at < bytes.size()) {
    // Members start at even offsets; a lone padding byte may end the file.
    if (at + 1 == bytes.size() && bytes[at] == '\n') break;
    if (!fits(at, HEADER_SIZE, bytes.size())) {
      error = "a member header at " + std::to_string(at) + " is cut short";
      return false;
    }
    std::string_view header = bytes.substr(static_cast<size_t>(at), HEADER_SIZE);
    uint64_t size = 0;
    if (header.substr(58, 2) != "`\n" || !decimal_field(header.substr(48, 10), size)) {
      error = "the member header at " + std::to_string(at) + " is malformed";
      return false;
    }
    uint64_t data = at + HEADER_SIZE;
    std::string_view raw_name = trim_blanks(header.substr(0, 16));
    // A thin archive holds only its index and its long names.
    bool held = !thin_ || raw_name == "/" || raw_name == "//" || raw_name == "/SYM64/";
    if (held && !fits(data, size, bytes.size())) {
      error = "the member at " + std::to_string(at) + " runs past the end";
      return false;
    }
    std::string_view content = held ? bytes.substr(static_cast<size_t>(data), static_cast<size_t>(size)) : "";
    if (raw_name == "/") {
      // The first index is the one the GNU tools write and read (the second,
      // of the other format, says the same).
      if (!index_seen) {
        index_data = content;
        index_seen = true;
      }
    } else if (raw_name == "/SYM64/") {
      index_data = content;
      index_wide = true;
      index_seen = true;
    } else if (raw_name == "//") {
      long_names = content;
    } else {
      std::string name;
      if (raw_name.size() > 1 && raw_name[0] == '/' && raw_name[1] >= '0' && raw_name[1] <= '9') {
        uint64_t offset = 0;
        if (!decimal_field(raw_name.substr(1), offset) || offset >= long_names.size()) {
          error = "the member at " + std::to_string(at) + " has a name outside the long-name table";
          return false;
        }
        std::string_view rest = long_names.substr(static_cast<size_t>(offset));
        size_t end = rest.find_first_of(std::string_view("\n\0", 2));
        name = std::string(rest.substr(0, end));
        if (!name.empty() && name.back() == '/') name.pop_back();
      } else {
        name = std::string(raw_name);
        if (!name.empty() && name.back() == '/') name.pop_back();
      }
      if (thin_ && name.empty()) {
        error = "the member at " + std::to_string(at) + " names no file";
        return false;
      }
      members_.push_back({std::move(name), at, thin_ ? 0 : data, size});
    }
    at = held ? data + size + (size & 1) : data;
  }
  if (!index_seen) {
    error = "no symbol index (the linker asks for one: run ranlib)";
    return false;
  }
  return read_index(index_data, index_wide, error);
}

bool archive::read_index(std::string_view data, bool wide, std::string& error) {
  size_t width = wide ? 8 : 4;
  if (data.size() < width) {
    error = "the symbol index is cut short";
    return false;
  }
  uint64_t count = big_endian(data.data(), width);
  if (count > (data.size() - width) / width) {
    error = "the symbol index counts more entries than it holds";
    return false;
  }
  std::unordered_map<uint64_t, uint32_t> by_offset;
  by_offset.reserve(members_.size());
  for (uint32_t i = 0; i < members_.size(); ++i) by_offset.emplace(members_[i].header_offset, i);
  std::string_view names = data.substr(width + static_cast<size_t>(count) * width);
  size_t name_at = 0;
  index_.reserve(static_cast<size_t>(count));
  for (uint64_t k = 0; k < count; ++k) {
    uint64_t offset = big_endian(data.data() + width + k * width, width);
    auto member = by_offset.find(offset);
    if (member == by_offset.end()) {
      error = "the symbol index names no member at " + std::to_string(offset);
      return false;
    }
    size_t end = names.find('\0', name_at);
    if (end == std::string_view::npos) {
      error = "the symbol index's names run past its end";
      return false;
    }
    index_.push_back({names.substr(name_at, end - name_at), member->second});
    name_at = end + 1;
  }
  return true;
}

}  // namespace ar
