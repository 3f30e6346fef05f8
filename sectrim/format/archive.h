// A view of one static library (an "ar" archive, as the MinGW tools write
// it): its members and its symbol index. Pure, like the COFF reader: every
// offset and size is checked against the bytes before it is trusted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ar {

struct member {
  std::string name;         // its own name, long names resolved
  uint64_t header_offset;   // where its header begins
  uint64_t data_offset;     // where its bytes begin
  uint64_t size;
};

struct index_entry {
  std::string_view name;  // a symbol that the member defines
  uint32_t member;        // index into members()
};

class archive {
 public:
  // Reads the archive held in `bytes`, which must outlive this view. False,
  // with the reason, when it is no archive this reader can follow whole: a
  // thin archive, one without a symbol index, one cut short, an index entry
  // that names no member.
  bool parse(std::string_view bytes, std::string& error);

  const std::vector<member>& members() const { return members_; }
  // The symbol index in its own order.
  const std::vector<index_entry>& index() const { return index_; }
  std::string_view member_bytes(uint32_t i) const {
    return bytes_.substr(static_cast<size_t>(members_[i].data_offset), static_cast<size_t>(members_[i].size));
  }

 private:
  bool read_index(std::string_view data, bool wide, std::string& error);

  std::string_view bytes_;
  std::vector<member> members_;
  std::vector<index_entry> index_;
};

// Whether the bytes begin like an archive (thin ones included).
bool is_archive(std::string_view bytes);

}  // namespace ar
