/*
 * Adds up what stripping took out of the link and prints it as one line. An untouched object adds
 * nothing; a dropped one adds all its sections, a stripped one those whose graph node has color 0,
 * and both their recorded removals. Colors and states are read as they stand, so they have to be
 * final before the sum is made.
 */
#include "sectrim/summary.h"

#include <cstring>

namespace {

bool is_ident(const char* name) { return std::strcmp(name, ".rdata$zzz") == 0; }

void count(removal_summary& summary, const char* name, uint64_t size) {
  if (is_ident(name)) {
    ++summary.ident_sections;
    summary.ident_bytes += size;
  } else {
    ++summary.sections;
    summary.bytes += size;
  }
}

}  // namespace

removal_summary summarize(const analysis& run, const cursor_list<object_file*>& object_list) {
  removal_summary summary;
  for (const object_file* obj : object_list) {
    if (obj->state == OBJ_UNTOUCHED) continue;
    // The conditional yields the counter itself, so the increment reaches the chosen field; a
    // state other than stripped counts as left out here.
    ++(obj->state == OBJ_STRIPPED ? summary.stripped : summary.left_out);
    for (const object_section& section : obj->sections)
      if (obj->state == OBJ_DROPPED || run.graph[section.node].color == 0) count(summary, section.name, section.size);
    for (const removed_section& section : obj->removals) count(summary, section.name, section.size);
  }
  return summary;
}

void write_summary(const removal_summary& summary, std::FILE* out) {
  std::fprintf(out,
               "sectrim: removed %llu sections (%llu bytes) and %llu compiler ident sections (%llu bytes); "
               "%llu objects stripped, %llu left out\n",
               static_cast<unsigned long long>(summary.sections), static_cast<unsigned long long>(summary.bytes),
               static_cast<unsigned long long>(summary.ident_sections),
               static_cast<unsigned long long>(summary.ident_bytes), static_cast<unsigned long long>(summary.stripped),
               static_cast<unsigned long long>(summary.left_out));
}
