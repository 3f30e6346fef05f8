#include "sectrim/format/archive_writer.h"

#include <cstdio>
#include <cstring>
#include <algorithm>

namespace ar {

namespace {

constexpr size_t HEADER_SIZE = 60;
constexpr size_t SHORT_NAME = 15;  // a name and its "/" fill the 16 bytes

// A member header: `name` as written into its field, the size, and the
// date, owner and mode of `from` when there is one.
std::string header(std::string_view name, uint64_t size, std::string_view from) {
  std::string h(HEADER_SIZE, ' ');
  std::memcpy(&h[0], name.data(), std::min<size_t>(name.size(), 16));
  // Only a full 60-byte header counts as a source. The 32 bytes from 16 to 47 are taken over as
  // they stand; name and size around them are written anew.
  if (from.size() == HEADER_SIZE) {
    std::memcpy(&h[16], from.data() + 16, 32);
  } else {
    h[16] = '0';  // date
    h[28] = '0';  // owner
    h[34] = '0';  // group
    std::memcpy(&h[40], "644", 3);
  }
  std::string digits = std::to_string(size);
  std::memcpy(&h[48], digits.data(), digits.size());
  h[58] = '`';
  h[59] = '\n';
  return h;
}

// Fills from the last byte back: 0x01020304 puts 04 at at + 3 and 01 at at.
void put_big_endian(std::string& out, size_t at, uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) out[at + static_cast<size_t>(i)] = static_cast<char>(v & 0xFF);
}

const std::string_view PAD = "\n";

}  // namespace

void archive_builder::add_member(std::string_view name, std::string_view from, std::string_view bytes) {
  members_.push_back({std::string(name), from, bytes, {}});
}

void archive_builder::keep_long_names(std::string_view table) {
  // This switches the mode even when the table is empty: name fields then come from the kept
  // headers and no long-name table is made.
  original_names_ = true;
  kept_long_names_ = table;
}

// A non-empty `whole` is what marks a member as copied, so it must not be empty.
void archive_builder::add_original_member(std::string_view whole) { members_.push_back({{}, {}, {}, whole}); }

void archive_builder::add_changed_member(std::string_view from, std::string_view bytes) {
  members_.push_back({{}, from, bytes, {}});
}

void archive_builder::add_index(std::string_view symbol, uint32_t member) { index_.emplace_back(symbol, member); }

// The name field of each member added by name, and the long names of those
// that do not fit one.
bool archive_builder::name_fields(std::vector<std::string>& fields, std::string& long_names,
                                  std::string& error) const {
  for (const pending_member& m : members_) {
    if (original_names_) {
      if (!m.name.empty()) {
        error = "a member by name in a copy of another library";
        return false;
      }
      // A member copied whole has no header here and adds an empty field, which finish does not
      // use but which keeps fields in step with members_.
      fields.emplace_back(m.header.substr(0, 16));
      continue;
    }
    // A newline or a slash would end the name early for a reader. Thin libraries hold paths, so
    // there slashes are allowed.
    if (m.name.empty() || m.name.find('\n') != std::string::npos || (!thin_ && m.name.find('/') != std::string::npos)) {
      error = "the member name \"" + m.name + "\" cannot be written";
      return false;
    }
    if (m.name.size() <= SHORT_NAME && !thin_) {
      fields.push_back(m.name + "/");
    } else {
      // The table's length before the name is appended is where its entry begins: a first name of
      // 20 bytes gets "/0", and with its "/\n" the next gets "/22".
      fields.push_back("/" + std::to_string(long_names.size()));
      long_names += m.name + "/\n";
    }
  }
  return true;
}

bool archive_builder::finish(std::string& error) {
  pieces_.clear();
  std::vector<std::string> fields;
  std::string made_long_names;
  if (!name_fields(fields, made_long_names, error)) return false;
  std::string_view long_names = original_names_ ? kept_long_names_ : intern(std::move(made_long_names));
  // The index: a count, an offset per entry, the names.
  size_t names_size = 0;
  for (const auto& entry : index_) names_size += entry.first.size() + 1;
  uint64_t index_size = 4 + 4 * static_cast<uint64_t>(index_.size()) + names_size;
  uint64_t at = 8 + HEADER_SIZE + index_size + (index_size & 1);
  if (!long_names.empty()) at += HEADER_SIZE + long_names.size() + (long_names.size() & 1);
  std::vector<uint64_t> offsets;
  for (const pending_member& m : members_) {
    offsets.push_back(at);
    at += thin_ ? HEADER_SIZE : m.size();
  }
  if (at > 0xFFFFFFFFull) {
    error = "the library would be too large for its index";
    return false;
  }
  std::string index(static_cast<size_t>(index_size), '\0');
  put_big_endian(index, 0, static_cast<uint32_t>(index_.size()));
  size_t name_at = 4 + 4 * index_.size();
  for (size_t k = 0; k < index_.size(); ++k) {
    if (index_[k].second >= members_.size()) {
      error = "an index entry names no member";
      return false;
    }
    put_big_endian(index, 4 + 4 * k, static_cast<uint32_t>(offsets[index_[k].second]));
    std::memcpy(&index[name_at], index_[k].first.data(), index_[k].first.size());
    name_at += index_[k].first.size() + 1;
  }
  pieces_.push_back(thin_ ? "!<thin>\n" : "!<arch>\n");
  pieces_.push_back(intern(header("/", index_size, {})));
  pieces_.push_back(intern(std::move(index)));
  if (index_size & 1) pieces_.push_back(PAD);
  if (!long_names.empty()) {
    pieces_.push_back(intern(header("//", long_names.size(), {})));
    pieces_.push_back(long_names);
    if (long_names.size() & 1) pieces_.push_back(PAD);
  }
  for (size_t k = 0; k < members_.size(); ++k) {
    const pending_member& m = members_[k];
    if (!m.whole.empty()) {
      pieces_.push_back(m.whole);
      if (m.whole.size() & 1) pieces_.push_back(PAD);  // the last member of a library may lack it
      continue;
    }
    pieces_.push_back(intern(header(fields[k], m.bytes.size(), m.header)));
    if (thin_) continue;
    pieces_.push_back(m.bytes);
    if (m.bytes.size() & 1) pieces_.push_back(PAD);
  }
  return true;
}

bool copy_members(archive& lib, const std::vector<std::pair<uint32_t, std::string_view>>& replaced,
                  archive_builder& builder, std::vector<uint32_t>& numbers, std::string& error) {
  std::string_view bytes = lib.bytes();
  const std::vector<member>& members = lib.members();
  uint32_t added = 0;
  // Original bytes [from, to) as one piece; empty runs add nothing.
  auto copy_original = [&](uint64_t from, uint64_t to) {
    if (to <= from) return;
    builder.add_original_member(bytes.substr(static_cast<size_t>(from), static_cast<size_t>(to - from)));
    ++added;
  };
  numbers.assign(members.size(), 0);
  uint64_t at = lib.members_begin();
  size_t next = 0;
  for (uint32_t m = 0; m < members.size(); ++m) {
    uint64_t end = m + 1 < members.size() ? members[m + 1].header_offset : bytes.size();
    if (next == replaced.size() || replaced[next].first != m) {
      // A member as it stands, with whatever lies between it and the next.
      copy_original(std::min(at, members[m].header_offset), members[m].header_offset);
      numbers[m] = added;
      copy_original(members[m].header_offset, end);
      at = end;
      continue;
    }
    copy_original(at, members[m].header_offset);
    if (!lib.read_member(m, error)) return false;
    numbers[m] = added++;
    builder.add_changed_member(lib.member_header(m), replaced[next++].second);
    uint64_t data_end = members[m].data_offset + members[m].size;
    at = data_end + (data_end & 1);
    copy_original(at, end);
    at = std::max(at, end);
  }
  copy_original(at, bytes.size());
  return true;
}

}  // namespace ar
