// libFuzzer target for the COFF reader: any bytes are read or refused, and
// everything that a read object offers can be walked without reading
// outside the bytes (the address sanitizer checks).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sectrim/format/coff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  coff::object c;
  std::string error;
  if (!c.parse(bytes, error)) return 0;
  size_t sum = 0;
  for (const coff::section& s : c.sections()) {
    sum += s.name.size();
    std::string_view data_view = c.section_data(s);
    if (!data_view.empty()) sum += static_cast<unsigned char>(data_view.back());
    for (uint32_t r = 0; r < s.relocation_count; ++r) {
      coff::relocation rel = c.relocation_at(s, r);
      coff::symbol target = c.symbol_at(rel.symbol);
      sum += target.name.size();
    }
  }
  for (uint32_t i = 0; i < c.record_count(); ++i) {
    if (!c.is_symbol(i)) continue;
    coff::symbol s = c.symbol_at(i);
    sum += s.name.size() + static_cast<size_t>(c.symbol_class(i)) + static_cast<size_t>(c.symbol_section(i));
    for (uint32_t k = 0; k < s.aux_count; ++k) sum += c.aux(i, k).size();
    if (s.storage_class == coff::CLASS_WEAK_EXTERNAL && s.section == coff::SYM_UNDEFINED)
      sum += c.symbol_at(c.weak_default(i)).name.size();
    if (s.section > 0) sum += c.section_at(s.section).name.size();
  }
  return sum == 0xdeadbeef ? 1 : 0;
}
