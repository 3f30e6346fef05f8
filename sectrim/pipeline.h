// What happens between reading the command line and the link: one dump of
// all objects, the graph and its marks, and a decision for each object. Each
// stage either completes or says why it could not; the entry then links the
// objects untouched.
#pragma once

#include <string>
#include <string_view>

#include "sectrim/command_line.h"
#include "sectrim/graph.h"

// Dumps all objects, reads the dump and marks what the roots and the pins
// reach. False, with the reason, when the analysis cannot be trusted.
bool analyse_objects(const sectrim_command_line& cmd, analysis& run, std::string& why);

// Decides for each object whether it is linked untouched, through a stripped
// copy or not at all, and writes the copies. False, with the reason, when a
// copy could not be made; every object is then untouched again and no copy
// is left.
bool strip_objects(const sectrim_command_line& cmd, const analysis& run, std::string& why);

// Every object untouched and nothing known of its sections: what the link
// and the reports see after a failed stage.
void forget_analysis(const sectrim_command_line& cmd, analysis& run);

// The reports asked for, in the order map, used, discarded.
void run_reports(const sectrim_command_line& cmd, const analysis& run);

// Section names become patterns for the object copier: escape its wildcard
// characters so that a name removes only the section of that very name.
std::string section_pattern(std::string_view name);
