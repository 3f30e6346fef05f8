// The analysis of a link, as one stage of the run: the objects read, the
// roots gathered from the command line and the objects, the sections marked.
#pragma once

#include <string>

#include "sectrim/model/analysis.h"
#include "sectrim/model/link_plan.h"
#include "sectrim/driver/command_line.h"
#include "sectrim/driver/tool_runner.h"

// The roots of the link: its entry points, the --save items, the symbols
// that the linker's options name, and what the objects and module-definition
// files export; every external definition for a partial link, a DLL that
// exports all, or a DLL that names no export (the linker exports all then).
void gather_roots(const sectrim_command_line& cmd, const analysis& run, root_set& roots);

// The final linker that running `linker_name` starts: lld when its file's
// name (links followed) says so, else GNU ld.
linker_flavor linker_flavor_of(const std::string& linker_name);

// The linker's own search folders, from its --verbose output.
std::vector<std::string> default_folders(const sectrim_command_line& cmd, tool_runner& tools);

// Reads the objects, resolves their symbols and marks what the roots reach.
// False, with the reason, when the analysis cannot be vouched for.
bool analyse_objects(const sectrim_command_line& cmd, analysis& run, tool_runner& tools, std::string& why);

// Whether every file that the analysis read is still what it read; the
// reason when one is not.
bool inputs_unchanged(const analysis& run, std::string& why);

// Frees what the analysis holds but what the link command and the
// untouched link need (the objects' and the libraries' paths): nothing may
// ask for its sections, names or bytes after.
void release_analysis(analysis& run);

// The analysis is not the link's (the link goes by the empty plan): the
// reports and --why see none of it.
void forget_analysis(analysis& run);

// One warning line per --save name that names nothing in the link (a
// typo there would otherwise show only when the program runs).
void warn_of_unmatched_saves(const sectrim_command_line& cmd, const analysis& run);

// The reports that the command line asks for, in their fixed order.
void run_reports(const sectrim_command_line& cmd, const analysis& run, const link_plan& plan);
