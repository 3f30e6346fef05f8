#include "sectrim/driver/tool_runner.h"

#include <cstdio>

namespace {

class processes : public tool_runner {
 public:
  tool_status run(const std::vector<std::string>& argv) override { return run_tool(argv); }
  bool capture(const std::vector<std::string>& argv, std::string& out) override {
    tool_process tool;
    if (!tool.start(argv, {false, true})) return false;
    char buffer[4096];
    size_t got;
    while (tool.output() && (got = std::fread(buffer, 1, sizeof buffer, tool.output())) > 0) out.append(buffer, got);
    return tool.wait().ok();
  }
};

}  // namespace

tool_runner& process_runner() {
  static processes runner;
  return runner;
}
