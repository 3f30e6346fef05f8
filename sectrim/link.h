// The link itself: the linker's argument vector with each object replaced as
// its state says, and the clean-up of the stripped copies afterwards.
#pragma once

#include <string>
#include <vector>

#include "common/platform.h"
#include "sectrim/command_line.h"

std::vector<std::string> link_command(const sectrim_command_line& cmd);

// Runs the linker (through a response file when the command is too long for
// the host) and returns how it ended.
tool_status run_link(const sectrim_command_line& cmd);

void remove_stripped_copies(const cursor_list<object_file*>& object_list);
