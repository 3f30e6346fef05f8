// The tools that sectrim runs (the linker, and the linker again for its
// search folders), behind an interface, so that the stages that run them
// are tested without processes.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/platform.h"

// How a tool is run beyond its arguments.
struct tool_run {
  std::string shown_name;  // the name it sees as its argument 0 (empty: argv[0])
  bool hold = false;       // what it writes is held back (tool_said), not passed on
  // Called once the tool has all its arguments, before it is waited for.
  std::function<void()> meanwhile;
};

// What a tool run with `hold` wrote.
struct tool_said {
  std::string out;  // to its standard output
  std::string err;  // to its standard error
};

// A tool started before the rest of its arguments are known. One that goes
// out of scope without them is stopped before it acts.
class started_tool {
 public:
  virtual ~started_tool() = default;
  // Hands over the rest of its arguments, calls `meanwhile` (when given),
  // and waits for it; what it wrote goes into `said` when it was started
  // with `hold`.
  virtual tool_status finish(const std::vector<std::string>& rest, tool_said& said,
                             const std::function<void()>& meanwhile = {}) = 0;
};

class tool_runner {
 public:
  virtual ~tool_runner() = default;
  // Starts a tool that reads response files with `head` alone, to read the
  // rest of its arguments from one when it gets to it; null where the host
  // cannot, or the tool does not start.
  virtual std::unique_ptr<started_tool> start_ahead(const std::vector<std::string>& head, const tool_run& how) {
    (void)head;
    (void)how;
    return nullptr;
  }
  // Runs one tool with our standard streams and waits for it.
  virtual tool_status run(const std::vector<std::string>& argv) { return run(argv, tool_run{}, nullptr); }
  // Runs one tool as `how` says; what it wrote goes into `said` with `hold`.
  virtual tool_status run(const std::vector<std::string>& argv, const tool_run& how, tool_said* said) = 0;
  // Runs one tool and keeps its standard output; false when it could not
  // be run or failed.
  virtual bool capture(const std::vector<std::string>& argv, std::string& out) = 0;
};

// The runner that starts processes.
tool_runner& process_runner();
