// The link itself: the linker's argument vector with each object and each
// library that loses something replaced by its copy.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/platform.h"
#include "sectrim/driver/command_line.h"
#include "sectrim/driver/tool_runner.h"
#include "sectrim/model/analysis.h"
#include "sectrim/model/link_plan.h"

// The link by `plan` (the empty plan: the inputs as given).
std::vector<std::string> link_command(const sectrim_command_line& cmd, const analysis& run, const link_plan& plan);

// lld spends most of a small link loading itself: it is started before the
// analysis, with the emulation alone (it must find "-m" on its command line
// before it reads a response file), and reads the rest of its command from
// a pipe once the command is known. Null when the linker is not lld, or the
// command would not come through a response file unchanged.
std::unique_ptr<started_tool> start_linker_ahead(const sectrim_command_line& cmd, tool_runner& tools);

// Runs the linker, or hands the linker `started` its command (through a
// response file when the command is too long for the host), and returns how
// it ended. With `hold`, what it writes is held back in `said`, to be passed
// on or not; a linker started ahead holds it back in any case, and passes
// it on here without `hold`.
// `meanwhile` is called once the linker has its command, before it is
// waited for.
tool_status run_link(const sectrim_command_line& cmd, const analysis& run, const link_plan& plan, tool_runner& tools,
                     bool hold, tool_said& said, std::unique_ptr<started_tool> started = nullptr,
                     const std::function<void()>& meanwhile = {});

// The name the linker is run under: the one its messages begin with, as the
// plain link has it (the real linker's file, not the wrapper's "-real" name).
std::string linker_shown_name(const sectrim_command_line& cmd);

// Each copy's path and the path of what it copies, the longest first.
using copy_names = std::vector<std::pair<std::string, std::string>>;
// `earlier`: copies made before the plan's (the LTO step's), which the
// plan's may copy again.
copy_names names_of_copies(const link_plan& plan, const copy_names& earlier = {});

// `text` (what the linker said of the copies) with each copy's path
// replaced by the path of what it copies.
std::string with_original_names(std::string text, const copy_names& names);

// Writes what a tool wrote where it would have gone, and forgets it.
void pass_on(tool_said& said);

// The line of what the linker said that tells why it failed: the first
// error, else its first line, else how it ended.
std::string first_error_line(const tool_said& said, const tool_status& status);
