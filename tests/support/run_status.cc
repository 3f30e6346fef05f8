// Runs its arguments as a command and prints "status <exit code>", all 32
// bits of it: what a Windows program's caller sees, which wine does not
// pass on to a Linux caller whole.
#include <cstdio>

#include "common/platform.h"

int main(int argc, char** argv) {
  std::vector<std::string> args = program_arguments(argc, argv);
  if (args.size() < 2) return 2;
  args.erase(args.begin());
  tool_status status = run_tool(args);
  std::printf("status %s %lu\n", status.end == tool_status::how::not_started ? "not-started" : "exited",
              static_cast<unsigned long>(status.code));
  return 0;
}
