// The strip stage: a decision for each object and library member, and the
// copies of those that lose something, written by sectrim itself, several
// at once.
#pragma once

#include <string>

#include "sectrim/model/analysis.h"
#include "sectrim/driver/command_line.h"

// Decides for each object and member whether it is linked untouched (for a
// member: left in its library), through a copy without what goes, or not at
// all, and writes the copies. False, with the reason, when a copy could not
// be written or the libraries would give the link other members; every
// object is then untouched again and no copy is left.
bool strip_objects(const sectrim_command_line& cmd, analysis& run, std::string& why);
