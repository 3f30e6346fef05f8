// The link itself: the linker's argument vector with each object and each
// library that loses something replaced by its copy.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/platform.h"
#include "sectrim/driver/command_line.h"
#include "sectrim/driver/tool_runner.h"
#include "sectrim/model/analysis.h"

std::vector<std::string> link_command(const sectrim_command_line& cmd, const analysis& run);

// lld spends most of a small link loading itself: it is started before the
// analysis, with the emulation alone (it must find "-m" on its command line
// before it reads a response file), and reads the rest of its command from
// a pipe once the command is known. Null when the linker is not lld, or the
// command would not come through a response file unchanged.
std::unique_ptr<started_tool> start_linker_ahead(const sectrim_command_line& cmd, tool_runner& tools);

// Runs the linker, or hands the linker `started` its command (through a
// response file when the command is too long for the host), and returns how
// it ended.
tool_status run_link(const sectrim_command_line& cmd, const analysis& run, tool_runner& tools,
                     std::unique_ptr<started_tool> started = nullptr);
