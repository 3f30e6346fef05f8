// libFuzzer target for the library reader and writer: any bytes are read or
// refused; every member that a read library offers can be walked (and read
// as an object where it is one) without reading outside the bytes; and a
// copy written of it, members as they stand or with their own bytes again,
// reads back with the same members and index.
#include <cstddef>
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
  if (!lib.thin()) check_copy(lib);
  return sum == 0xdeadbeef ? 1 : 0;
}
