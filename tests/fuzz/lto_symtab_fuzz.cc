// libFuzzer target for the LTO symbol-table reader: any object's tables are
// read or refused, never read past their section.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sectrim/format/lto_symtab.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  coff::object c;
  std::string error;
  if (!c.parse(bytes, error) || !lto::holds_lto(c)) return 0;
  lto::symbol_table table;
  if (!lto::read_symbol_table(c, table, error)) return 0;
  size_t sum = 0;
  for (const lto::symbol& s : table.symbols) sum += s.name.size() + s.comdat_key.size() + s.slot + s.type;
  return sum == 0xdeadbeef ? 1 : 0;
}
