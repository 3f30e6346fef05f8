// The strip stage: a decision for each object and library member, and the
// copies of what loses something, written by sectrim itself into a folder
// of the run's own: objects under their own base names, libraries as
// trimmed copies of themselves (same name, same members in the same order,
// each member without what it loses).
#pragma once

#include <string>
#include <vector>

#include "sectrim/driver/copy_cache.h"
#include "sectrim/model/analysis.h"
#include "sectrim/model/link_plan.h"
#include "sectrim/driver/command_line.h"

// What the stage made, to be removed after the link (the platform knows
// every file and folder made in the run's folder).
struct copy_folder {
  std::string path;                  // the run's folder, empty when none was made
  copy_cache cache;                  // where copies are kept between links
  std::vector<copy_key> kept;        // the copies kept there that this run made
};

// Decides for each object and member whether it is linked untouched (for a
// member: left in its library), through a copy without what goes, or not at
// all, and writes the copies: `plan` says so, and where each copy is. False,
// with the reason, when a copy could not be written or the libraries would
// give the link other members; no copy is left then, and the caller links
// by the empty plan.
bool strip_objects(const sectrim_command_line& cmd, analysis& run, link_plan& plan, copy_folder& copies,
                   std::string& why);

// Removes the copies and their folders; `soon`: off the run's way, once it
// needs them no more (remove_temp_folder_soon).
void remove_copies(copy_folder& copies, bool soon = false);

// Forgets the copies that this run kept between links (the link they were
// made for failed: they may be why, a file system full of them).
void unkeep_copies(copy_folder& copies);
