#include "sectrim/pipeline.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/line_reader.h"
#include "common/platform.h"
#include "common/response_file.h"
#include "sectrim/dump_reader.h"
#include "sectrim/report.h"

namespace {

// A temporary name that is an input's file under another spelling must not
// be cleared.
bool names_an_input(const sectrim_command_line& cmd, const std::string& path) {
  std::optional<file_id> id = identify_file(path);
  return id && cmd.inputs.count(*id);
}

// Runs the dump tool with its standard output into a new dump file, checking
// every write: a dump cut short by a full disk must not pass for a whole one.
bool write_dump(const sectrim_command_line& cmd, const std::string& dump_path, std::string& why) {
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
  bool written = false;
  tool_status status;
  if (command.empty()) {
    why = "could not write the response file " + (error.empty() ? rsp_path : error);
  } else {
    tool_process dumper;
    if (dumper.start(command, {false, true})) {
      written = true;
      std::vector<char> buffer(1 << 16);
      long got;
      while ((got = dumper.read_output(buffer.data(), buffer.size())) > 0) {
        if (std::fwrite(buffer.data(), 1, static_cast<size_t>(got), out) != static_cast<size_t>(got)) {
          written = false;
          error = dump_path + ": " + std::strerror(errno);
          break;
        }
      }
      if (got < 0) {
        written = false;
        error = "reading the output of " + cmd.objdump_name + ": " + std::strerror(errno);
      }
      status = dumper.wait();
    }
  }
  if (std::fclose(out) != 0 && written) {
    written = false;
    error = dump_path + ": " + std::strerror(errno);
  }
  if (rsp) remove_temp_file(rsp_path);
  if (command.empty()) return false;
  if (status.end == tool_status::how::not_started) {
    why = cmd.objdump_name + " could not be started";
    return false;
  }
  // A dump we could not take in stops the tool too; that is the reason then.
  if (!written) {
    why = "could not write the dump file " + error;
    return false;
  }
  if (!status.ok()) {
    why = cmd.objdump_name + " failed (" + status.describe() + ")";
    return false;
  }
  return true;
}

bool read_dump(const sectrim_command_line& cmd, const std::string& dump_path, analysis& run, std::string& why) {
  std::FILE* stream = std::fopen(dump_path.c_str(), "rb");
  if (!stream) {
    why = "could not read the dump file " + dump_path + ": " + std::strerror(errno);
    return false;
  }
  line_reader lines(stream);
  dump_cursor dump(lines);
  bool ok = true;
  for (object_file* obj : cmd.object_list)
    if (ok) ok = read_section_list(obj, dump, run, why);
  if (ok) ok = read_dump_end(dump, why);
  if (ok) {
    dump.rewind();
    ok = read_relocations(cmd.object_list, dump, run, why);
  }
  std::fclose(stream);
  return ok;
}

}  // namespace

bool analyse_objects(const sectrim_command_line& cmd, analysis& run, std::string& why) {
  std::string dump_path = cmd.output_name + ".-";
  bool ok = write_dump(cmd, dump_path, why) && read_dump(cmd, dump_path, run, why);
  remove_temp_file(dump_path);
  if (!ok) return false;
  for (std::string_view name : cmd.root_list) mark_item(run, name, MARK_ROOT);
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
