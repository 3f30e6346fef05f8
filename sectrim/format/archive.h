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
  std::string name;         // its own name, long names resolved; in a thin archive the path of its file
  uint64_t header_offset;   // where its header begins
  uint64_t data_offset;     // where its bytes begin (in a thin archive: in its own file, from 0)
  uint64_t size;
  bool read = true;         // false: only its header's place is known yet (see read_member)
};

// How much of an archive parse reads at once.
enum class scan {
  every_member,     // every header, in file order
  indexed_members,  // only where the index points; each header when it is asked for
};

struct index_entry {
  std::string_view name;  // a symbol that the member defines
  uint32_t member;        // index into members()
};

class archive {
 public:
  // Reads the archive held in `bytes`, which must outlive this view. False,
  // with the reason, when it is no archive this reader can follow whole:
  // one without a symbol index, one cut short, an index entry that names no
  // member.
  // With scan::indexed_members (a whole archive only) the members are the
  // places the index names, and a member's header is read by read_member:
  // the linker reads no other, and a library's pages are not all touched.
  bool parse(std::string_view bytes, std::string& error, scan how = scan::every_member);
  // Reads member i's header if it is not read yet. False, with the reason,
  // when it is no header, or its member runs past the end or into the next.
  bool read_member(uint32_t i, std::string& error);
  // Member i's name, read or not; a header that cannot be read names it by
  // its place.
  std::string member_name(uint32_t i) const;
  // Where the first member after the index and long-name tables begins.
  uint64_t members_begin() const { return members_begin_; }
  std::string_view bytes() const { return bytes_; }

  // A thin archive names the files of its members (relative to its own
  // folder, unless absolute) instead of holding them.
  bool thin() const { return thin_; }
  const std::vector<member>& members() const { return members_; }
  // The symbol index in its own order.
  const std::vector<index_entry>& index() const { return index_; }
  // A member's bytes; empty in a thin archive. The accessors below need the
  // member read.
  std::string_view member_bytes(uint32_t i) const {
    if (thin_) return {};
    return bytes_.substr(static_cast<size_t>(members_[i].data_offset), static_cast<size_t>(members_[i].size));
  }
  // The 60-byte header of member i as the archive has it.
  std::string_view member_header(uint32_t i) const {
    return bytes_.substr(static_cast<size_t>(members_[i].header_offset), HEADER_SIZE);
  }

  // The long-name table ("//") that the members' headers refer to.
  std::string_view long_names() const { return long_names_; }
  // Member i as the archive holds it: its header, its bytes and the
  // padding after them (not for a thin archive).
  std::string_view member_whole(uint32_t i) const {
    uint64_t end = members_[i].data_offset + members_[i].size;
    end += end & 1 && end < bytes_.size() ? 1 : 0;
    return bytes_.substr(static_cast<size_t>(members_[i].header_offset),
                         static_cast<size_t>(end - members_[i].header_offset));
  }

  static constexpr size_t HEADER_SIZE = 60;

 private:
  // The symbol index that the tables hold, once read.
  struct tables {
    std::string_view index;
    bool wide = false;
    bool seen = false;
  };
  void take_table(std::string_view raw_name, std::string_view content, tables& found);
  static bool index_found(const tables& found, std::string& error);
  bool parse_every_member(std::string& error);
  bool parse_tables(uint64_t& at, tables& found, std::string& error);
  bool read_index(std::string_view data, bool wide, bool members_from_index, std::string& error);

  std::string_view bytes_;
  uint64_t members_begin_ = 0;
  std::string_view long_names_;
  bool thin_ = false;
  std::vector<member> members_;
  std::vector<index_entry> index_;
};

// Whether the bytes begin like an archive (thin ones included).
bool is_archive(std::string_view bytes);

// The first member that is no index or name table: its name (a thin
// archive's: the path of its file) and its bytes (empty in a thin archive).
// False when there is none or the headers do not hold together.
bool first_member(std::string_view bytes, std::string& name, std::string_view& data);

}  // namespace ar
