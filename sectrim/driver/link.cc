#include "sectrim/driver/link.h"

#include <cstdio>
#include <unordered_map>

#include "common/response_file.h"

std::vector<std::string> link_command(const sectrim_command_line& cmd, const std::vector<object_file*>& inputs) {
  std::vector<std::string> argv{cmd.linker_name};
  argv.reserve(cmd.linker_args.size() + 1);
  std::unordered_map<const archive_input*, std::vector<const object_file*>> copies;
  for (const object_file* obj : inputs)
    if (obj->archive && obj->state == OBJ_STRIPPED) copies[obj->archive].push_back(obj);
  for (const linker_arg& arg : cmd.linker_args) {
    // The copies of the members that a library gave stand where it stands,
    // before it.
    if (arg.archive)
      if (auto found = copies.find(arg.archive); found != copies.end())
        for (const object_file* member : found->second) argv.push_back(member->stripped_path);
    if (!arg.object || arg.object->state == OBJ_UNTOUCHED)
      argv.emplace_back(arg.text);
    else if (arg.object->state == OBJ_STRIPPED)
      argv.push_back(arg.object->stripped_path);
  }
  return argv;
}

tool_status run_link(const sectrim_command_line& cmd, const std::vector<object_file*>& inputs, tool_runner& tools) {
  std::vector<std::string> argv = link_command(cmd, inputs);
  // A response file only when the command would not fit; its name is
  // nobody else's.
  std::string rsp_path = command_line_fits(argv) ? "" : free_temp_path(cmd, cmd.output_name + ".-rsp");
  bool rsp = false;
  std::string error;
  std::vector<std::string> command = fit_command_line(argv, rsp_path, rsp, error);
  if (command.empty()) {
    std::fprintf(stderr, "sectrim: could not write the response file %s; the linker was not run\n", error.c_str());
    return tool_status{};
  }
  tool_status status = tools.run(command);
  if (rsp) remove_temp_file(rsp_path);
  return status;
}

void remove_stripped_copies(const std::vector<object_file*>& inputs) {
  for (object_file* obj : inputs)
    if (obj->state == OBJ_STRIPPED) remove_temp_file(obj->stripped_path);
}
