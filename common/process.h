// Starting the tools that the wrappers stand in front of. Tools get their
// arguments as a vector: no shell ever sees them, so no file name can change
// what a command does. This interface is platform-neutral; process_posix.cc
// implements it for POSIX systems.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

// What run_tool gives for a tool that could not be started; no exit status
// is negative.
constexpr int TOOL_NOT_STARTED = -1;

// Runs argv[0] (looked up on PATH unless it holds a separator) with the given
// arguments and waits for it. When `stdout_path` is given, the tool's standard
// output goes into that file, created or truncated. Returns the tool's exit
// status; a tool ended by a signal gives 128 plus the signal number. A tool
// that cannot be started is reported on standard error and gives
// TOOL_NOT_STARTED.
int run_tool(const std::vector<std::string>& argv, const std::string* stdout_path = nullptr);

// A tool that reads its standard input from us through a pipe.
class tool_pipe {
 public:
  tool_pipe() = default;
  tool_pipe(const tool_pipe&) = delete;
  tool_pipe& operator=(const tool_pipe&) = delete;
  ~tool_pipe();

  // Starts the tool; reports on standard error and returns false on failure.
  bool start(const std::vector<std::string>& argv);

  // The stream that feeds the tool's standard input.
  std::FILE* stream() const { return stream_; }

  // Closes the stream, so the tool sees the end of its input, and waits for
  // the tool. Returns its exit status as run_tool does.
  int finish();

 private:
  std::FILE* stream_ = nullptr;
  long pid_ = -1;
};
