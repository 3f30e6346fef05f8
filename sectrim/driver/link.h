// The link itself: the linker's argument vector with each object and each
// library that loses something replaced by its copy.
#pragma once

#include <string>
#include <vector>

#include "common/platform.h"
#include "sectrim/driver/command_line.h"
#include "sectrim/driver/tool_runner.h"
#include "sectrim/model/analysis.h"

std::vector<std::string> link_command(const sectrim_command_line& cmd, const analysis& run);

// Runs the linker (through a response file when the command is too long for
// the host) and returns how it ended.
tool_status run_link(const sectrim_command_line& cmd, const analysis& run, tool_runner& tools);
