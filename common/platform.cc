#include "common/platform.h"

// The parts of the host layer that are the same on every host.

tool_process::~tool_process() {
  if (running_ || input_ || output_) wait();
}

void tool_process::close_pipes() {
  if (input_) {
    std::fclose(input_);
    input_ = nullptr;
  }
  if (output_) {
    std::fclose(output_);
    output_ = nullptr;
  }
}

int tool_status::exit_status() const {
  switch (end) {
    case how::exited:
      return static_cast<int>(code);
    case how::signaled:
      return 128 + static_cast<int>(code);
    default:
      return 127;
  }
}

std::string tool_status::describe() const {
  switch (end) {
    case how::exited:
      return "exit status " + std::to_string(code);
    case how::signaled:
      return "signal " + std::to_string(code);
    default:
      return "not started";
  }
}

void parallel_task::run() noexcept {
  try {
    (*task)(index);
  } catch (...) {
    failure = std::current_exception();
  }
}
