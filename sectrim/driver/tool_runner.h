// The tools that sectrim runs (the linker, and the linker again for its
// search folders), behind an interface, so that the stages that run them
// are tested without processes.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "common/platform.h"

class tool_runner {
 public:
  virtual ~tool_runner() = default;
  // Runs one tool with our standard streams and waits for it.
  virtual tool_status run(const std::vector<std::string>& argv) = 0;
  // Runs one tool and keeps its standard output; false when it could not
  // be run or failed.
  virtual bool capture(const std::vector<std::string>& argv, std::string& out) = 0;
};

// The runner that starts processes.
tool_runner& process_runner();
