// What happens between reading the command line and the link: one dump of
// all objects, the graph and its marks, and a decision for each object.
#pragma once

#include "sectrim/command_line.h"
#include "sectrim/graph.h"

// Dumps, reads and marks, then (unless --dnrm) strips or drops each object
// that holds unreached sections.
void run_pipeline(const sectrim_command_line& cmd, analysis& run);

// The reports asked for, in the order map, used, discarded.
void run_reports(const sectrim_command_line& cmd, const analysis& run);

// Section names become patterns for the object copier: escape its wildcard
// characters so that a name removes only the section of that very name.
std::string section_pattern(std::string_view name);
