// Why a section stays or goes, for --why: the chain of sections from a root
// of the link to it, each reached through a relocation of the one before
// (or going with it).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sectrim/model/analysis.h"
#include "sectrim/model/link_plan.h"

// The lines that --why NAME prints: for each section that NAME names (a
// section's full name or item key, or a symbol, as written or undecorated),
// "why NAME: SECTION (FILE)" and then, indented,
//   the chain: "root SYMBOL", "kept by the linker: SECTION (FILE)",
//     "root section SECTION (FILE)" or "kept for the linker's walk: SYMBOL",
//     then one "SECTION (FILE)" per step, the section itself last;
//   or "kept: a section the linker keeps", "kept: debug information",
//     "kept: it comes with its library member", "removed: nothing reaches it",
//     "removed: its object is left out of the link" (as `plan` has it).
// A name that names nothing: "why NAME: nothing in the link is named so";
// after a link of the objects untouched: "why NAME: not known: the objects
// were linked untouched".
std::vector<std::string> explain(const analysis& run, std::string_view name, const link_plan& plan = {});

// Whether `name` names any section of the link, as --save matches it (and
// --why, but for C++ names as written).
bool names_anything(const analysis& run, std::string_view name);

// Who reached each node first, going from the roots as the marking does:
// the roots that name something first, the kept sections after them. A
// chain is read from a node up its parents to a root.
struct reach_tree {
  static constexpr uint32_t NONE = 0xFFFFFFFFu;
  std::vector<uint32_t> parent;  // a node, or NONE
  std::vector<uint32_t> start;   // for a root: its entry in run.root_starts, else NONE
};
reach_tree build_reach_tree(const analysis& run);

// The line that says where a chain starts: "root SYMBOL: REASON", "kept by
// the linker: SECTION (FILE)", ...
std::string start_line(const analysis& run, const analysis::root_start& s);
