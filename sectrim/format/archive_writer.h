// Writes a static library in the format the MinGW tools write: the symbol
// index ("/", 32-bit offsets), the long names ("//") when a name needs them,
// then each member. Pure: the caller keeps the member bytes and writes the
// pieces out in order, so a library of any size is never held whole.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace ar {

class archive_builder {
 public:
  // A member named `name` (no folder), with the bytes given. The date,
  // owner and mode are those of `header`, a member header of the library it
  // came from, or none (zeros, mode 644).
  void add_member(std::string_view name, std::string_view header, std::string_view bytes);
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
    std::string name;
    std::string_view header;
    std::string_view bytes;
  };
  std::string_view keep(std::string text) { return owned_.emplace_back(std::move(text)); }

  bool thin_ = false;
  std::vector<pending_member> members_;
  std::vector<std::pair<std::string, uint32_t>> index_;
  std::deque<std::string> owned_;
  std::vector<std::string_view> pieces_;
};

}  // namespace ar
