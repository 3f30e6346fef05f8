// libFuzzer target for the library reader and writer: any bytes are read or
// refused; every member that a read library offers can be walked (and read
// as an object where it is one) without reading outside the bytes; a copy
// written of it, members as they stand or with their own bytes again, reads
// back with the same members and index; read by its index, each member it
// reads is the whole reading's, and its copy is byte for byte the same.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <string>

#include "sectrim/format/archive.h"
#include "sectrim/format/archive_writer.h"
#include "sectrim/format/coff.h"

namespace {

void check_copy(const ar::archive& lib) {
  ar::archive_builder builder;
  builder.keep_long_names(lib.long_names());
  for (uint32_t m = 0; m < lib.members().size(); ++m) {
    if (m % 2)
      builder.add_changed_member(lib.member_header(m), lib.member_bytes(m));
    else
      builder.add_original_member(lib.member_whole(m));
  }
  for (const ar::index_entry& e : lib.index()) builder.add_index(e.name, e.member);
  std::string error, bytes;
  if (!builder.finish(error)) return;  // too large for a 32-bit index
  for (std::string_view piece : builder.pieces()) bytes += piece;
  ar::archive copy;
  if (!copy.parse(bytes, error)) __builtin_trap();
  if (copy.members().size() != lib.members().size() || copy.index().size() != lib.index().size()) __builtin_trap();
  for (uint32_t m = 0; m < lib.members().size(); ++m)
    if (copy.members()[m].name != lib.members()[m].name || copy.member_bytes(m) != lib.member_bytes(m)) __builtin_trap();
  for (size_t k = 0; k < lib.index().size(); ++k)
    if (copy.index()[k].name != lib.index()[k].name || copy.index()[k].member != lib.index()[k].member)
      __builtin_trap();
}

std::string laid_out(const ar::archive_builder& builder) {
  std::string bytes;
  for (std::string_view piece : builder.pieces()) bytes += piece;
  return bytes;
}

// A copy with the members at `replaced` (header offsets) given their own
// bytes again under a new size field; empty when it cannot be made.
std::string copy_with(ar::archive& lib, const std::vector<uint64_t>& replaced) {
  std::vector<std::pair<uint32_t, std::string_view>> members;
  std::string error;
  for (uint32_t m = 0; m < lib.members().size(); ++m) {
    if (!std::binary_search(replaced.begin(), replaced.end(), lib.members()[m].header_offset)) continue;
    if (!lib.read_member(m, error)) return {};
    members.emplace_back(m, lib.member_bytes(m));
  }
  ar::archive_builder builder;
  builder.keep_long_names(lib.long_names());
  std::vector<uint32_t> numbers;
  if (!ar::copy_members(lib, members, builder, numbers, error)) __builtin_trap();
  for (const ar::index_entry& e : lib.index()) builder.add_index(e.name, numbers.at(e.member));
  if (!builder.finish(error)) return {};
  return laid_out(builder);
}

void check_by_index(std::string_view bytes, ar::archive& whole) {
  ar::archive lazy;
  std::string error;
  if (!lazy.parse(bytes, error, ar::scan::indexed_members)) return;
  std::vector<uint64_t> replaced;
  for (uint32_t m = 0; m < lazy.members().size(); ++m) {
    std::string name = lazy.member_name(m);
    if (!lazy.read_member(m, error)) continue;
    const ar::member& mine = lazy.members()[m];
    auto same = std::find_if(whole.members().begin(), whole.members().end(),
                             [&](const ar::member& w) { return w.header_offset == mine.header_offset; });
    if (same == whole.members().end() || same->name != mine.name || name != mine.name ||
        lazy.member_bytes(m) != whole.member_bytes(static_cast<uint32_t>(same - whole.members().begin())))
      __builtin_trap();
    if (m % 2) replaced.push_back(mine.header_offset);
  }
  // Tables past the first member are bytes like any other to a reading by
  // the index, which then differs from the whole reading.
  auto names = [](const ar::archive& lib) {
    std::vector<std::string_view> out;
    for (const ar::index_entry& e : lib.index()) out.push_back(e.name);
    return out;
  };
  if (lazy.long_names() != whole.long_names() || names(lazy) != names(whole)) return;
  std::string from_lazy = copy_with(lazy, replaced);
  if (!from_lazy.empty() && from_lazy != copy_with(whole, replaced)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  ar::archive lib;
  std::string error;
  if (!lib.parse(bytes, error)) return 0;
  size_t sum = 0;
  for (const ar::index_entry& e : lib.index()) sum += e.name.size() + lib.members().at(e.member).name.size();
  for (uint32_t m = 0; m < lib.members().size(); ++m) {
    std::string_view member = lib.member_bytes(m);
    if (!member.empty()) sum += static_cast<unsigned char>(member.back());
    coff::object c;
    if (c.parse(member, error)) sum += c.sections().size();
  }
  if (!lib.thin()) {
    check_copy(lib);
    check_by_index(bytes, lib);
  }
  return sum == 0xdeadbeef ? 1 : 0;
}
