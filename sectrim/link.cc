/*
 * Builds the real linker's command from the parsed arguments, runs it, and deletes the stripped
 * object copies, which must exist until the linker has finished.
 */
#include "sectrim/link.h"

#include <cstdio>

#include "common/process.h"

std::vector<std::string> link_command(const sectrim_command_line& cmd) {
  std::vector<std::string> argv{cmd.linker_name};
  argv.reserve(cmd.linker_args.size() + 1);
  for (const linker_arg& arg : cmd.linker_args) {
    // An object in neither of these states adds nothing, so it drops out of the link.
    if (!arg.object || arg.object->state == OBJ_UNTOUCHED)
      argv.emplace_back(arg.text);
    else if (arg.object->state == OBJ_STRIPPED)
      argv.push_back(arg.object->stripped_path);
  }
  return argv;
}

int run_link(const sectrim_command_line& cmd) { return run_tool(link_command(cmd)); }

void remove_stripped_copies(cursor_list* object_list) {
  list_for_each<object_file>(object_list, [](object_file* obj) {
    if (obj->state == OBJ_STRIPPED) std::remove(obj->stripped_path.c_str());
  });
}
