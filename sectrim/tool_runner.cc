#include "sectrim/tool_runner.h"

namespace {

class processes : public tool_runner {
 public:
  tool_status run(const std::vector<std::string>& argv) override { return run_tool(argv); }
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
