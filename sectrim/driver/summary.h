// What a link lost, for --dsum: counted from the link plan and the sizes in
// the objects' section tables.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "sectrim/model/analysis.h"
#include "sectrim/model/link_plan.h"
#include "sectrim/model/object_file.h"

struct removal_summary {
  uint64_t sections = 0;        // removed, the compiler's ident sections apart
  uint64_t bytes = 0;
  uint64_t stripped = 0;        // objects linked through a stripped copy
  uint64_t left_out = 0;        // objects left out of the link
  uint64_t stripped_members = 0;  // of those, library members
  uint64_t left_out_members = 0;
  uint64_t ident_sections = 0;  // ".rdata$zzz": the compiler's version string, one per object
  uint64_t ident_bytes = 0;
  // Where the bytes came from: each library (by its file) and each object,
  // the most first; ident sections apart.
  std::vector<std::pair<std::string, uint64_t>> sources;
};

// How the summary names where bytes came from: a library or an object by
// its path as a user would write it ("dir/.." folded), the compiler
// driver's temporary object by the source it was compiled from.
std::string shown_name(const object_file& obj);

removal_summary summarize(const analysis& run, const link_plan& plan);

// One line: "sectrim: removed N sections (B bytes) ...; S objects stripped
// (M of them library members), L left out (K of them library members)",
// the parts in brackets when there are such members, then one line per
// source of the ten that lost most: "sectrim:   B bytes from NAME".
void write_summary(const removal_summary& summary, std::FILE* out);
