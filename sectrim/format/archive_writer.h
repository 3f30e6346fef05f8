// Writes a static library in the format the MinGW tools write: the symbol
// index ("/", 32-bit offsets), the long names ("//") when a name needs them,
// then each member. Pure: the caller keeps the member bytes and writes the
// pieces out in order, so a library of any size is never held whole; the
// members of the library it copies stay views into it.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "sectrim/format/archive.h"

namespace ar {

class archive_builder {
 public:
  // A member named `name` (no folder), with the bytes given. The date,
  // owner and mode are those of `header`, a member header of the library it
  // came from, or none (zeros, mode 644).
  void add_member(std::string_view name, std::string_view header, std::string_view bytes);

  // A copy of another library: its long-name table, which the headers of
  // the members below refer to; no member may then be added by name.
  void keep_long_names(std::string_view table);
  // A member of that library as it stands there: `whole` is its header,
  // bytes and padding.
  void add_original_member(std::string_view whole);
  // A member of that library with other bytes: its header (name, date,
  // owner, mode) is kept, its size is the new one.
  void add_changed_member(std::string_view header, std::string_view bytes);

  // A thin library: each member's name is the path of its file, and its
  // bytes (which give only its size) are not written.
  void set_thin(bool thin) { thin_ = thin; }
  // An entry of the symbol index: `symbol` is defined by member `member`
  // (counted from 0 in the order added). Entries keep the order given.
  void add_index(std::string_view symbol, uint32_t member);

  // Lays the library out. False, with the reason, when it would need
  // offsets beyond 32 bits or a name cannot be written.
  bool finish(std::string& error);
  // The library's bytes, piece after piece.
  const std::vector<std::string_view>& pieces() const { return pieces_; }

 private:
  struct pending_member {
    std::string name;         // by name; empty for a member of the library copied
    std::string_view header;  // the header it keeps
    std::string_view bytes;
    std::string_view whole;   // a member copied as it stands
    uint64_t size() const { return whole.empty() ? 60 + bytes.size() + (bytes.size() & 1) : whole.size() + (whole.size() & 1); }
  };
  std::string_view intern(std::string text) { return owned_.emplace_back(std::move(text)); }
  bool name_fields(std::vector<std::string>& fields, std::string& long_names, std::string& error) const;

  bool thin_ = false;
  bool original_names_ = false;
  std::string_view kept_long_names_;
  std::vector<pending_member> members_;
  std::vector<std::pair<std::string, uint32_t>> index_;
  std::deque<std::string> owned_;
  std::vector<std::string_view> pieces_;
};

// Lays out in `builder` a copy of `lib` (not thin) in which the members
// of `replaced` (by member, in order) have other bytes under their own
// headers: everything else, index and long names aside, stands as it is,
// members unread and bytes between members among it. `numbers` gives each
// member of `lib` its number for add_index. False, with the reason, when a
// replaced member cannot be read.
bool copy_members(archive& lib, const std::vector<std::pair<uint32_t, std::string_view>>& replaced,
                  archive_builder& builder, std::vector<uint32_t>& numbers, std::string& error);

}  // namespace ar
