#include "sectrim/driver/tool_runner.h"

#include <cstdio>

#include "common/response_file.h"

namespace {

tool_process::options options_of(const tool_run& how) {
  tool_process::options opts;
  opts.capture = how.hold;
  opts.shown_name = how.shown_name;
  return opts;
}

tool_status finish_run(tool_process& tool, tool_said* said, const std::function<void()>& meanwhile) {
  if (meanwhile) meanwhile();
  if (said) tool.collect(said->out, said->err);
  return tool.wait();
}

class piped_tool : public started_tool {
 public:
  bool start(const std::vector<std::string>& head, const tool_run& how) {
    tool_process::options opts = options_of(how);
    opts.arguments_pipe = true;
    program_ = head.empty() ? "" : head[0];
    hold_ = how.hold;
    return tool_.start(head, opts);
  }
  tool_status finish(const std::vector<std::string>& rest, tool_said& said,
                     const std::function<void()>& meanwhile) override {
    std::string text;
    for (const std::string& arg : rest) text += quote_response_argument(arg) + "\n";
    // Cut short, they would be another command: the tool must not run on.
    if (!tool_.feed(text)) {
      tool_status status = tool_.stop();
      std::fprintf(stderr, "sectrim: %s ended before it read its arguments (%s)\n", program_.c_str(),
                   status.describe().c_str());
      return status.ok() ? tool_status{} : status;
    }
    tool_.close_input();
    return finish_run(tool_, hold_ ? &said : nullptr, meanwhile);
  }

 private:
  tool_process tool_;
  std::string program_;
  bool hold_ = false;
};

class processes : public tool_runner {
 public:
  std::unique_ptr<started_tool> start_ahead(const std::vector<std::string>& head, const tool_run& how) override {
    auto tool = std::make_unique<piped_tool>();
    if (!tool->start(head, how)) return nullptr;
    return tool;
  }
  using tool_runner::run;
  tool_status run(const std::vector<std::string>& argv, const tool_run& how, tool_said* said) override {
    if (!how.hold && how.shown_name.empty() && !how.meanwhile) return run_tool(argv);
    tool_process tool;
    if (!tool.start(argv, options_of(how))) return tool_status{};
    tool_said ignored;
    return finish_run(tool, how.hold ? (said ? said : &ignored) : nullptr, how.meanwhile);
  }
  bool capture(const std::vector<std::string>& argv, std::string& out) override {
    tool_process tool;
    if (!tool.start(argv, tool_process::options::output_pipe())) return false;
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
