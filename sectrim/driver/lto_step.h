// The LTO step of a link whose objects hold GCC's LTO code, run by sectrim
// as the linker's plugin would run it: the plain link's walk decides each
// LTO symbol's resolution, lto-wrapper turns the LTO code into objects,
// and the link goes on without the plugin, those objects in the place of
// the LTO ones (right after the first of them, where the linker puts its
// plugin's output), to be trimmed like any other.
#pragma once

#include <string>
#include <vector>

#include "sectrim/driver/command_line.h"
#include "sectrim/driver/tool_runner.h"
#include "sectrim/model/analysis.h"

struct lto_step_result {
  bool ran = false;                    // the link held LTO code and the step made objects of it
  std::vector<std::string> objects;    // what lto-wrapper made, in its order
  std::vector<std::string> arguments;  // sectrim's arguments for the link after the step
  std::string folder;                  // the run's folder that holds the step's files
  // The libraries linked as copies without their LTO members: the copy's
  // path and the library's, for what the linker says of them.
  std::vector<std::pair<std::string, std::string>> library_copies;
};

// Runs the step when the command names the compiler's LTO plugin and an
// object holds LTO code. False, with the reason, when the step cannot be
// vouched for (an LTO library member, a resolution not certain, lto-wrapper
// missing or failing): the link is then the one the user gave, plugin and
// all.
bool run_lto_step(const sectrim_command_line& cmd, tool_runner& tools, lto_step_result& out, std::string& why);

// The arguments of the link after the step: the plugin and its options
// gone, the LTO objects replaced by `objects` at the first one's place, the
// libraries of `libraries` by their copies.
std::vector<std::string> arguments_after_lto(const sectrim_command_line& cmd, const analysis& run,
                                             const std::vector<const object_file*>& ir,
                                             const std::vector<std::string>& objects,
                                             const std::vector<std::pair<const library*, std::string>>& libraries);
