// libFuzzer target for the export-table reader: any bytes are read or
// refused, and every name read lies inside the bytes (the address sanitizer
// checks).
#include <cstddef>
#include <cstdint>
#include <string>

#include "sectrim/format/pe_exports.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  pe::export_table table;
  std::string error;
  if (!pe::read_exports(bytes, table, error)) return 0;
  size_t sum = table.dll_name.size();
  for (const pe::dll_export& e : table.exports) sum += e.name.empty() ? 0 : static_cast<unsigned char>(e.name.back());
  return sum == 0x7fffffff ? 1 : 0;
}
