/*
 * Puts an interface in front of the functions that start real tools: two methods pass straight on
 * to them, while capture reads a tool's output itself.
 */
#include "sectrim/tool_runner.h"

#include <cstdio>

namespace {

class processes : public tool_runner {
 public:
  tool_status run(const std::vector<std::string>& argv) override { return run_tool(argv); }
  // Reads to the end of the output before waiting, since a tool facing a full pipe would not exit.
  // Text is appended to out, and stays there when a failed tool makes the result false.
  bool capture(const std::vector<std::string>& argv, std::string& out) override {
    tool_process tool;
    if (!tool.start(argv, {false, true})) return false;
    char buffer[4096];
    size_t got;
    while (tool.output() && (got = std::fread(buffer, 1, sizeof buffer, tool.output())) > 0) out.append(buffer, got);
    return tool.wait().ok();
  }
  std::vector<tool_status> run_all(const std::vector<std::vector<std::string>>& commands, unsigned jobs,
                                   const std::vector<std::FILE*>* error_streams) override {
    return run_tools(commands, jobs, error_streams);
  }
};

}  // namespace

tool_runner& process_runner() {
  static processes runner;
  return runner;
}
