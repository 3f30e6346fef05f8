#include "sectrim/pipeline.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/line_reader.h"
#include "common/platform.h"
#include "common/response_file.h"
#include "sectrim/dump_reader.h"
#include "sectrim/exports.h"
#include "sectrim/report.h"

namespace {

// The dump tool's run, read as it comes through the pipe (the section
// tables: the first pass) and written into a new dump file for the second
// pass. Every write is checked: a dump cut short by a full disk must not pass
// for a whole one.
bool read_section_tables(const sectrim_command_line& cmd, const std::string& dump_path, analysis& run,
                         std::string& why) {
  if (names_an_input(cmd, dump_path)) {
    why = "the dump file name " + dump_path + " names an input file";
    return false;
  }
  std::string error;
  std::FILE* out = create_temp_file(dump_path, error);
  if (!out) {
    why = "could not create the dump file " + error;
    return false;
  }
  std::vector<std::string> argv{cmd.objdump_name, "-rh"};
  for (object_file* obj : cmd.object_list) argv.push_back(obj->path);
  std::string rsp_path = cmd.output_name + ".-rsp";
  bool rsp = false;
  std::vector<std::string> command = names_an_input(cmd, rsp_path) ? std::vector<std::string>{}
                                                                    : fit_command_line(argv, rsp_path, rsp, error);
  if (command.empty()) {
    std::fclose(out);
    why = "could not write the response file " + (error.empty() ? rsp_path : error);
    return false;
  }
  tool_process dumper;
  bool started = dumper.start(command, {false, true});
  bool followed = false;
  int copy_error = 0;
  if (started) {
    line_reader lines(dumper.output(), out);
    dump_cursor dump(lines);
    followed = true;
    for (object_file* obj : cmd.object_list)
      if (followed) followed = read_section_list(obj, dump, run, error);
    if (followed) followed = read_dump_end(dump, error);
    // All of it, so that the tool ends by itself and its status tells.
    lines.read_to_end();
    copy_error = lines.copy_error();
    if (lines.failed() && followed) {
      followed = false;
      error = "reading the output of " + cmd.objdump_name + ": " + std::strerror(errno);
    }
  }
  tool_status status = dumper.wait();
  if (std::fclose(out) != 0 && copy_error == 0) copy_error = errno ? errno : EIO;
  if (rsp) remove_temp_file(rsp_path);
  if (!started) {
    why = cmd.objdump_name + " could not be started";
  } else if (copy_error != 0) {
    why = "could not write the dump file " + dump_path + ": " + std::strerror(copy_error);
  } else if (!status.ok()) {
    why = cmd.objdump_name + " failed (" + status.describe() + ")";
  } else if (!followed) {
    why = error;
  }
  return why.empty();
}

bool read_relocation_blocks(const sectrim_command_line& cmd, const std::string& dump_path, analysis& run,
                            std::string& why) {
  return read_relocations(cmd.object_list, [&dump_path] { return open_file(dump_path, "rb"); }, run, why);
}

}  // namespace

bool analyse_objects(const sectrim_command_line& cmd, analysis& run, std::string& why) {
  std::string dump_path = cmd.output_name + ".-";
  bool ok = read_section_tables(cmd, dump_path, run, why) && read_relocation_blocks(cmd, dump_path, run, why);
  remove_temp_file(dump_path);
  if (!ok) return false;
  for (std::string_view name : cmd.root_list) mark_root(run, name, MARK_ROOT);
  // What an object exports is reached from outside the link.
  std::string directives;
  for (const object_file* obj : cmd.object_list) {
    if (obj->directives_size == 0) continue;
    if (!read_directives(*obj, directives, why)) return false;
    for (const std::string& name : exported_names(directives))
      mark_export(run, name, decorates_symbols(obj->format), MARK_ROOT);
  }
  return true;
}

void forget_analysis(const sectrim_command_line& cmd) {
  for (object_file* obj : cmd.object_list) {
    obj->state = OBJ_UNTOUCHED;
    obj->sections.clear();
    obj->removals.clear();
  }
}

void run_reports(const sectrim_command_line& cmd, const analysis& run) {
  if (cmd.flags & OPT_DMAP) dump_dependency_map(run, cmd.object_list);
  if (cmd.flags & OPT_DUSE) dump_used_sections(run, cmd.object_list);
  if (cmd.flags & OPT_DDIS) dump_discarded_sections(run, cmd.object_list);
}
