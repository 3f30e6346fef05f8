// The tools that sectrim runs (the linker, and the linker again for its
// search folders), behind an interface, so that the stages that run them
// are tested without processes.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/platform.h"

// A tool started before the rest of its arguments are known. One that goes
// out of scope without them is stopped before it acts.
class started_tool {
 public:
  virtual ~started_tool() = default;
  // Hands over the rest of its arguments and waits for it.
  virtual tool_status finish(const std::vector<std::string>& rest) = 0;
};

class tool_runner {
 public:
  virtual ~tool_runner() = default;
  // Starts a tool that reads response files with `head` alone, to read the
  // rest of its arguments from one when it gets to it; null where the host
  // cannot, or the tool does not start.
  virtual std::unique_ptr<started_tool> start_ahead(const std::vector<std::string>& head) {
    (void)head;
    return nullptr;
  }
  // Runs one tool with our standard streams and waits for it.
  virtual tool_status run(const std::vector<std::string>& argv) = 0;
  // Runs one tool and keeps its standard output; false when it could not
  // be run or failed.
  virtual bool capture(const std::vector<std::string>& argv, std::string& out) = 0;
};

// The runner that starts processes.
tool_runner& process_runner();
