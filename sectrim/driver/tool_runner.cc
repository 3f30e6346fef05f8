/*
 * Runs the tools as real processes, either in one go, with the output captured, or started ahead
 * and given the remaining arguments later through a pipe.
 */
#include "sectrim/driver/tool_runner.h"

#include <cstdio>

#include "common/response_file.h"

namespace {

class piped_tool : public started_tool {
 public:
  bool start(const std::vector<std::string>& head) {
    tool_process::options opts;
    opts.arguments_pipe = true;
    program_ = head.empty() ? "" : head[0];
    return tool_.start(head, opts);
  }
  tool_status finish(const std::vector<std::string>& rest) override {
    std::string text;
    // One quoted argument per line, in response file form.
    for (const std::string& arg : rest) text += quote_response_argument(arg) + "\n";
    // Cut short, they would be another command: the tool must not run on.
    if (!tool_.feed(text)) {
      tool_status status = tool_.stop();
      std::fprintf(stderr, "sectrim: %s ended before it read its arguments (%s)\n", program_.c_str(),
                   status.describe().c_str());
      // An ok status here would pass for a finished link although the tool never had its whole
      // command, so a default status replaces it.
      return status.ok() ? tool_status{} : status;
    }
    return tool_.wait();
  }

 private:
  tool_process tool_;
  std::string program_;
};

class processes : public tool_runner {
 public:
  std::unique_ptr<started_tool> start_ahead(const std::vector<std::string>& head) override {
    auto tool = std::make_unique<piped_tool>();
    if (!tool->start(head)) return nullptr;
    return tool;
  }
  tool_status run(const std::vector<std::string>& argv) override { return run_tool(argv); }
  bool capture(const std::vector<std::string>& argv, std::string& out) override {
    tool_process tool;
    if (!tool.start(argv, {false, true})) return false;
    char buffer[4096];
    size_t got;
    while (tool.output() && (got = std::fread(buffer, 1, sizeof buffer, tool.output())) > 0) out.append(buffer, got);
    // Waited for only once the output has ended, since a tool blocked on a full pipe would never
    // exit. On failure the caller's string may already hold part of the output.
    return tool.wait().ok();
  }
};

}  // namespace

tool_runner& process_runner() {
  static processes runner;
  return runner;
}
