// sectrim: stands in the place of the linker, removes the per-item sections
// that nothing reaches from the objects, then runs the real linker.
#include <cstdio>
#include <new>

#include "common/process.h"
#include "sectrim/command_line.h"
#include "sectrim/graph.h"
#include "sectrim/link.h"
#include "sectrim/pipeline.h"

namespace {

const char* const MSG_OUT_OF_MEMORY = "ERROR: out of memory.\n";

int run(int argc, char** argv) {
  std::unique_ptr<sectrim_command_line> cmd = read_command_line(argc, argv);
  analysis run(cmd->removal_list.get());
  if (cmd->flags & OPT_HELP) write_usage(stdout);
  int status = 0;
  if (cmd->flags & OPT_OBJECTS) {
    run_pipeline(*cmd, run);
    status = run_link(*cmd);
    if (status == TOOL_NOT_STARTED) status = 127;
    remove_stripped_copies(cmd->object_list.get());
  } else if (!(cmd->flags & OPT_HELP)) {
    write_usage(stdout);
  }
  if (cmd->flags & OPT_DCMD) write_echo(*cmd, stdout);
  if (cmd->flags & OPT_OBJECTS) run_reports(*cmd, run);
  std::fflush(stdout);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fputs(MSG_OUT_OF_MEMORY, stderr);
    return 1;
  }
}
