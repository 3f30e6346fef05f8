// The link itself: the linker's argument vector with each object replaced as
// its state says and the copies of library members before their library,
// and the clean-up of the copies afterwards.
#pragma once

#include <string>
#include <vector>

#include "common/platform.h"
#include "sectrim/driver/command_line.h"
#include "sectrim/driver/tool_runner.h"

std::vector<std::string> link_command(const sectrim_command_line& cmd, const std::vector<object_file*>& inputs);

// Runs the linker (through a response file when the command is too long for
// the host) and returns how it ended.
tool_status run_link(const sectrim_command_line& cmd, const std::vector<object_file*>& inputs, tool_runner& tools);

void remove_stripped_copies(const std::vector<object_file*>& inputs);
