/*
 * Reads static libraries in one of two ways: by walking every member header from the front, or by
 * reading just the leading tables and taking the members' places from the symbol index. Both ways
 * start in parse, gather the long-name table and the preferred index, and end in read_index, which
 * ties each symbol to a member by the offset of its header. Members taken from the index have no
 * name, data offset or size until read_member fills them in. Symbol names and tables stay views
 * into the bytes given to parse, while member names are copied.
 */
#include "sectrim/format/archive.h"

#include <algorithm>

namespace ar {

namespace {

constexpr std::string_view MAGIC = "!<arch>\n";
constexpr std::string_view THIN_MAGIC = "!<thin>\n";
constexpr size_t HEADER_SIZE = archive::HEADER_SIZE;

// Subtracting instead of adding keeps the test from wrapping: for offset 10, a size of UINT64_MAX
// and total 20, the sum would come out as 9 and pass, but size <= 10 fails.
bool fits(uint64_t offset, uint64_t size, uint64_t total) { return offset <= total && size <= total - offset; }

// A decimal field of a member header, blank-padded.
bool decimal_field(std::string_view field, uint64_t& value) {
  value = 0;
  size_t i = 0;
  while (i < field.size() && field[i] == ' ') ++i;
  size_t first = i;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i) {
    // Stops before the next step could overflow; the limit leaves room for a last digit of 9.
    if (value > (UINT64_MAX - 9) / 10) return false;
    value = value * 10 + static_cast<uint64_t>(field[i] - '0');
  }
  // A field with no digit is refused, not read as 0. After the digits only blanks may follow, so
  // "12x" fails too.
  if (i == first) return false;
  for (; i < field.size(); ++i)
    if (field[i] != ' ') return false;
  return true;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// Puts the most significant byte first whatever the machine's own order. The cast to unsigned char
// keeps a byte such as 0xF0 from spreading its sign over the higher bits.
uint64_t big_endian(const char* p, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

}  // namespace

namespace {

// Expects the name as read_header trims it. "/12" is no table but a reference into the long names.
bool is_table(std::string_view raw_name) { return raw_name == "/" || raw_name == "//" || raw_name == "/SYM64/"; }

// The header at `at`: the size it gives and its name field, blanks trimmed.
bool read_header(std::string_view bytes, uint64_t at, uint64_t& size, std::string_view& raw_name, std::string& error) {
  if (!fits(at, HEADER_SIZE, bytes.size())) {
    error = "a member header at " + std::to_string(at) + " is cut short";
    return false;
  }
  std::string_view header = bytes.substr(static_cast<size_t>(at), HEADER_SIZE);
  // Both the end mark and the size must hold, so a walk that lands at a wrong offset stops here
  // unless the bytes there happen to look like a header.
  if (header.substr(58, 2) != "`\n" || !decimal_field(header.substr(48, 10), size)) {
    error = "the member header at " + std::to_string(at) + " is malformed";
    return false;
  }
  raw_name = trim_blanks(header.substr(0, 16));
  return true;
}

// A member's name from its name field: "/<offset>" names an entry of the
// long-name table. False when that lies outside the table.
bool member_name_of(std::string_view raw_name, std::string_view long_names, std::string& name) {
  // The digit test keeps "/", "//" and "/SYM64/" from being read as offsets.
  if (raw_name.size() > 1 && raw_name[0] == '/' && raw_name[1] >= '0' && raw_name[1] <= '9') {
    uint64_t offset = 0;
    if (!decimal_field(raw_name.substr(1), offset) || offset >= long_names.size()) return false;
    std::string_view rest = long_names.substr(static_cast<size_t>(offset));
    // An entry ends at a newline or a zero byte, whichever comes first, or else at the table's
    // end. The length 2 is spelled out because a view made from the literal alone would stop
    // before its zero byte.
    raw_name = rest.substr(0, rest.find_first_of(std::string_view("\n\0", 2)));
  }
  name = std::string(raw_name);
  // The slash marks the end of the name in short fields and long-name entries alike: "foo.o/"
  // gives "foo.o". Just one is taken off.
  if (!name.empty() && name.back() == '/') name.pop_back();
  return true;
}

}  // namespace

bool is_archive(std::string_view bytes) {
  return bytes.substr(0, MAGIC.size()) == MAGIC || bytes.substr(0, THIN_MAGIC.size()) == THIN_MAGIC;
}

bool first_member(std::string_view bytes, std::string& name, std::string_view& data) {
  bool thin = bytes.substr(0, THIN_MAGIC.size()) == THIN_MAGIC;
  std::string_view long_names, raw;
  std::string error;
  // Both magics are 8 bytes long, so the first header is at the same place in either kind. Running
  // out of bytes makes read_header fail, which ends the loop and gives false.
  for (uint64_t at = MAGIC.size(), size = 0; read_header(bytes, at, size, raw, error);) {
    uint64_t begin = at + HEADER_SIZE;
    bool table = is_table(raw);
    // In a thin archive an ordinary member's size describes another file, so only its header has
    // to fit here.
    if (!fits(begin, table || !thin ? size : 0, bytes.size())) return false;
    if (raw == "//") long_names = bytes.substr(static_cast<size_t>(begin), static_cast<size_t>(size));
    if (!table) {
      if (!member_name_of(raw, long_names, name)) return false;
      data = thin ? std::string_view() : bytes.substr(static_cast<size_t>(begin), static_cast<size_t>(size));
      return true;
    }
    // Members begin at even offsets, so an odd size is followed by one padding byte: bytes from 68
    // with size 5 put the next header at 74.
    at = begin + size + (size & 1);
  }
  return false;
}

bool archive::parse(std::string_view bytes, std::string& error, scan how) {
  // Everything from an earlier parse is dropped first, so one object can read several archives in
  // turn.
  bytes_ = bytes;
  members_.clear();
  index_.clear();
  long_names_ = {};
  thin_ = bytes.substr(0, THIN_MAGIC.size()) == THIN_MAGIC;
  if (!thin_ && bytes.substr(0, MAGIC.size()) != MAGIC) {
    error = "not an archive";
    return false;
  }
  // A thin archive is headers only: nothing is saved by reading it by halves.
  if (how == scan::every_member || thin_) return parse_every_member(error);
  uint64_t at = MAGIC.size();
  tables found;
  if (!parse_tables(at, found, error)) return false;
  // Must be set before read_index, which refuses index offsets that lie below it.
  members_begin_ = at;
  return read_index(found.index, found.wide, true, error);
}

// The first index is the one the GNU tools write and read (the second, of
// the other format, says the same); a 64-bit one wins.
void archive::take_table(std::string_view raw_name, std::string_view content, tables& found) {
  if (raw_name == "//") {
    long_names_ = content;
  } else if (raw_name == "/SYM64/" || !found.seen) {
    found.index = content;
    // The width is noted here because read_index gets only the table's content, which does not
    // show whether its numbers take 4 or 8 bytes.
    found.wide = raw_name == "/SYM64/";
    found.seen = true;
  }
}

bool archive::index_found(const tables& found, std::string& error) {
  if (!found.seen) error = "no symbol index (the linker asks for one: run ranlib)";
  return found.seen;
}

// The index and long-name tables that lead the archive; `at` ends at the
// first header of another name (or the end).
bool archive::parse_tables(uint64_t& at, tables& found, std::string& error) {
  for (uint64_t size = 0; at < bytes_.size();) {
    if (at + 1 == bytes_.size() && bytes_[at] == '\n') break;
    std::string_view raw_name;
    if (!read_header(bytes_, at, size, raw_name, error)) return false;
    if (!is_table(raw_name)) break;
    uint64_t data = at + HEADER_SIZE;
    if (!fits(data, size, bytes_.size())) {
      error = "the member at " + std::to_string(at) + " runs past the end";
      return false;
    }
    take_table(raw_name, bytes_.substr(static_cast<size_t>(data), static_cast<size_t>(size)), found);
    at = data + size + (size & 1);
  }
  return index_found(found, error);
}

bool archive::parse_every_member(std::string& error) {
  tables found;
  uint64_t at = MAGIC.size();
  members_begin_ = 0;
  while (at < bytes_.size()) {
    // Members start at even offsets; a lone padding byte may end the file.
    if (at + 1 == bytes_.size() && bytes_[at] == '\n') break;
    uint64_t size = 0;
    std::string_view raw_name;
    if (!read_header(bytes_, at, size, raw_name, error)) return false;
    uint64_t data = at + HEADER_SIZE;
    // A thin archive holds only its index and its long names.
    bool held = !thin_ || is_table(raw_name);
    if (held && !fits(data, size, bytes_.size())) {
      error = "the member at " + std::to_string(at) + " runs past the end";
      return false;
    }
    std::string_view content = held ? bytes_.substr(static_cast<size_t>(data), static_cast<size_t>(size)) : "";
    if (is_table(raw_name)) {
      take_table(raw_name, content, found);
    } else {
      std::string name;
      // The name is resolved at once, so a long name can be found only if the "//" table came
      // earlier in the file.
      if (!member_name_of(raw_name, long_names_, name)) {
        error = "the member at " + std::to_string(at) + " has a name outside the long-name table";
        return false;
      }
      // In a thin archive the name is the only way to the member's bytes; a whole archive can do
      // without it.
      if (thin_ && name.empty()) {
        error = "the member at " + std::to_string(at) + " names no file";
        return false;
      }
      if (members_.empty()) members_begin_ = at;
      members_.push_back({std::move(name), at, thin_ ? 0 : data, size});
    }
    // After a thin archive's ordinary member the next header follows directly, since the size in
    // its header takes up no room here.
    at = held ? data + size + (size & 1) : data;
  }
  if (members_.empty()) members_begin_ = at;
  // The member list is already complete, so read_index only matches entries against it.
  return index_found(found, error) && read_index(found.index, found.wide, false, error);
}

// The table is a count, that many header offsets of the same width, then the zero-ended names in
// the same order. With 4-byte numbers and 2 entries the names begin at byte 12.
bool archive::read_index(std::string_view data, bool wide, bool members_from_index, std::string& error) {
  size_t width = wide ? 8 : 4;
  if (data.size() < width) {
    error = "the symbol index is cut short";
    return false;
  }
  uint64_t count = big_endian(data.data(), width);
  // Dividing keeps a huge count from wrapping the product. Once this holds, offset_of stays inside
  // the table for every k below count.
  if (count > (data.size() - width) / width) {
    error = "the symbol index counts more entries than it holds";
    return false;
  }
  auto offset_of = [&](uint64_t k) { return big_endian(data.data() + width + k * width, width); };
  // The tools write the entries in the members' order: then one pass finds
  // each entry's member.
  bool in_order = true;
  // Equal neighbours still count as ordered, since one member may define many symbols.
  for (uint64_t k = 1; k < count && in_order; ++k) in_order = offset_of(k - 1) <= offset_of(k);
  if (members_from_index) {
    std::vector<uint64_t> places;
    places.reserve(static_cast<size_t>(count));
    for (uint64_t k = 0; k < count; ++k) {
      uint64_t offset = offset_of(k);
      // Members begin at even offsets, after the tables.
      if (offset < members_begin_ || offset % 2 || !fits(offset, HEADER_SIZE, bytes_.size())) {
        error = "the symbol index names no member at " + std::to_string(offset);
        return false;
      }
      // In ordered entries repeats are neighbours, so comparing with the last place is enough:
      // 100, 100, 300 gives 100, 300. Unordered ones are all taken here and thinned out after
      // sorting.
      if (!in_order || places.empty() || places.back() != offset) places.push_back(offset);
    }
    if (!in_order) {
      std::sort(places.begin(), places.end());
      places.erase(std::unique(places.begin(), places.end()), places.end());
    }
    members_.reserve(places.size());
    for (uint64_t offset : places) members_.push_back({{}, offset, 0, 0, false});
  }
  std::string_view names = data.substr(width + static_cast<size_t>(count) * width);
  size_t name_at = 0;
  index_.reserve(static_cast<size_t>(count));
  // In the ordered case this only moves forward: entries at 100, 200, 200, 300 each go on from
  // where the one before stopped. Otherwise every entry needs a binary search.
  auto next = members_.begin();
  for (uint64_t k = 0; k < count; ++k) {
    uint64_t offset = offset_of(k);
    // The members lie in file order.
    auto before = [](const ar::member& m, uint64_t at) { return m.header_offset < at; };
    while (in_order && next != members_.end() && before(*next, offset)) ++next;
    auto member = in_order ? next : std::lower_bound(members_.begin(), members_.end(), offset, before);
    // Both ways yield the first member not before the offset, so it must still match exactly: with
    // headers at 100 and 200, an entry at 150 arrives at 200 and is refused.
    if (member == members_.end() || member->header_offset != offset) {
      error = "the symbol index names no member at " + std::to_string(offset);
      return false;
    }
    size_t end = names.find('\0', name_at);
    if (end == std::string_view::npos) {
      error = "the symbol index's names run past its end";
      return false;
    }
    // The entry holds a position in members_, so the list must keep its order from here on.
    index_.push_back({names.substr(name_at, end - name_at), static_cast<uint32_t>(member - members_.begin())});
    name_at = end + 1;
  }
  return true;
}

bool archive::read_member(uint32_t i, std::string& error) {
  member& m = members_[i];
  if (m.read) return true;
  uint64_t size = 0;
  std::string_view raw_name;
  if (!read_header(bytes_, m.header_offset, size, raw_name, error)) return false;
  uint64_t data = m.header_offset + HEADER_SIZE;
  // A member of another member's bytes would leave the copy's index wrong.
  uint64_t limit = i + 1 < members_.size() ? members_[i + 1].header_offset : bytes_.size();
  std::string at = std::to_string(m.header_offset);
  if (!fits(data, size, limit)) {
    error = "the member at " + at + (limit == bytes_.size() ? " runs past the end" : " runs into the next");
    return false;
  }
  // The leading tables lie before members_begin_, but a table may also stand among the members,
  // where an index entry could point at it.
  if (is_table(raw_name)) {
    error = "the symbol index names no member at " + at;
    return false;
  }
  if (!member_name_of(raw_name, long_names_, m.name)) {
    error = "the member at " + at + " has a name outside the long-name table";
    return false;
  }
  // These are set only after every check has passed, so a failed call leaves the member unread and
  // unchanged.
  m.data_offset = data;
  m.size = size;
  m.read = true;
  return true;
}

// Reads into locals, so an unread member stays unread. It does not test whether the member's bytes
// fit, as read_member does.
std::string archive::member_name(uint32_t i) const {
  const member& m = members_[i];
  if (m.read) return m.name;
  uint64_t size = 0;
  std::string_view raw_name;
  std::string name, error;
  if (read_header(bytes_, m.header_offset, size, raw_name, error) && member_name_of(raw_name, long_names_, name))
    return name;
  return "member at " + std::to_string(m.header_offset);
}

}  // namespace ar
