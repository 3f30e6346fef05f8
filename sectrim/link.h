// The link itself: the linker's argument vector with each object replaced as
// its state says, and the clean-up of the stripped copies afterwards.
#pragma once

#include <string>
#include <vector>

#include "sectrim/command_line.h"

std::vector<std::string> link_command(const sectrim_command_line& cmd);

// Runs the linker and returns its exit status.
int run_link(const sectrim_command_line& cmd);

void remove_stripped_copies(cursor_list* object_list);
