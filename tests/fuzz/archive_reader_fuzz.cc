// libFuzzer target for the library reader: any bytes are read or refused,
// and every member that a read library offers can be walked (and read as an
// object where it is one) without reading outside the bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sectrim/format/archive.h"
#include "sectrim/format/coff.h"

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
  return sum == 0xdeadbeef ? 1 : 0;
}
