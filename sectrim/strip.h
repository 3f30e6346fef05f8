// The strip stage: a decision for each object, and the object copier run for
// every object that is to be stripped, several at once.
#pragma once

#include <string>

#include "sectrim/analysis.h"
#include "sectrim/command_line.h"
#include "sectrim/tool_runner.h"

// Decides for each object and member whether it is linked untouched (for a
// member: left in its library), through a stripped copy or not at all, and
// writes the copies (a member's through a file of its bytes). False, with the
// reason, when a copy could not be made or the libraries would give the link
// other members; every object is then untouched again and no copy is left.
bool strip_objects(const sectrim_command_line& cmd, analysis& run, tool_runner& tools, std::string& why);
