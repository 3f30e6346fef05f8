// libFuzzer target for the COFF writer: any object that the reader takes,
// with a removal set made from its own bytes (the sections that nothing
// left refers to, the FDEs of the functions that go, and sections that
// lose their relocations alone), is written or refused; a copy written
// always reads back, and so does its .eh_frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sectrim/format/coff.h"
#include "sectrim/format/coff_writer.h"
#include "sectrim/format/eh_frame.h"

namespace {

uint64_t mix(uint64_t h, uint64_t v) { return (h ^ v) * 0x100000001b3ull; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  coff::object in;
  std::string error;
  if (!in.parse(bytes, error)) return 0;
  const std::vector<coff::section>& sections = in.sections();
  size_t count = sections.size();

  // Some sections go, chosen by a hash of the bytes; then every section
  // that one that stays refers to stays too.
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < size; i += 61) h = mix(h, data[i]);
  copy_plan plan;
  plan.gone.assign(count, false);
  for (size_t k = 0; k < count; ++k) {
    h = mix(h, k);
    plan.gone[k] = (h >> 17) % 3 == 0;
  }
  for (bool changed = true; changed;) {
    changed = false;
    for (size_t k = 0; k < count; ++k) {
      if (plan.gone[k]) continue;
      const coff::section& s = sections[k];
      for (uint32_t r = 0; r < s.relocation_count; ++r) {
        int32_t target = in.symbol_section(in.relocation_at(s, r).symbol);
        if (target > 0 && plan.gone[static_cast<size_t>(target - 1)]) {
          plan.gone[static_cast<size_t>(target - 1)] = false;
          changed = true;
        }
      }
    }
  }
  for (size_t k = 0; k < count; ++k) {
    frame_table table;
    section_edit edit;
    if (!plan.gone[k] && sections[k].name == ".eh_frame" &&
        read_frame_table(in, static_cast<int32_t>(k + 1), table, error) && prune_frames(table, plan.gone, edit))
      plan.edits.push_back(std::move(edit));
  }

  // Some sections that stay lose their relocations alone.
  for (size_t k = 0; k < count; ++k) {
    h = mix(h, k + count);
    if (plan.gone[k] || sections[k].name == ".eh_frame" || (h >> 23) % 4 != 0) continue;
    section_edit bare;
    bare.section = static_cast<int32_t>(k + 1);
    bare.bare = true;
    plan.edits.push_back(std::move(bare));
  }

  std::string out;
  if (!write_copy(in, plan, out, error)) return 0;
  coff::object copy;
  if (!copy.parse(out, error)) abort();
  // An .eh_frame that was edited reads back record by record.
  for (const section_edit& e : plan.edits) {
    int32_t number = 1;
    for (int32_t k = 1; k < e.section; ++k) number += plan.gone[static_cast<size_t>(k - 1)] ? 0 : 1;
    if (e.bare) {
      if (copy.sections().at(static_cast<size_t>(number - 1)).relocation_count != 0) abort();
      continue;
    }
    frame_table table;
    if (copy.sections().at(static_cast<size_t>(number - 1)).name != ".eh_frame" ||
        !read_frame_table(copy, number, table, error))
      abort();
  }
  return 0;
}
