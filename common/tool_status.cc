#include "common/platform.h"

// The parts of the host layer that are the same on every host.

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
