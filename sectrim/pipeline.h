// The analysis between reading the command line and the strip stage: one
// dump of all objects, the graph and its marks. It either completes or says
// why it could not; the entry then links the objects untouched.
#pragma once

#include <string>
#include <string_view>

#include "sectrim/analysis.h"
#include "sectrim/command_line.h"

// Dumps all objects, reads the dump and marks what the roots and the pins
// reach. False, with the reason, when the analysis cannot be trusted.
bool analyse_objects(const sectrim_command_line& cmd, analysis& run, std::string& why);

// Every object untouched and nothing known of its sections: what the link
// and the reports see after a failed stage.
void forget_analysis(const sectrim_command_line& cmd);

// The reports asked for, in the order map, used, discarded.
void run_reports(const sectrim_command_line& cmd, const analysis& run);
