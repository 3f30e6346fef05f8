#include "sectrim/pipeline.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/line_reader.h"
#include "common/platform.h"
#include "common/response_file.h"
#include "sectrim/decision.h"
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
  list_for_each<object_file>(cmd.object_list.get(), [&](object_file* obj) { argv.push_back(obj->path); });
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
  list_rewind(cmd.object_list.get());
  while (ok && list_next(cmd.object_list.get()))
    ok = read_section_list(static_cast<object_file*>(list_current(cmd.object_list.get())), dump, run, why);
  if (ok) ok = read_dump_end(dump, why);
  if (ok) {
    dump.rewind();
    ok = read_relocations(cmd.object_list.get(), dump, run, why);
  }
  std::fclose(stream);
  return ok;
}

}  // namespace

std::string section_pattern(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '\\' || c == '*' || c == '?' || c == '[' || (c == '!' && i == 0)) out += '\\';
    out += c;
  }
  return out;
}

bool analyse_objects(const sectrim_command_line& cmd, analysis& run, std::string& why) {
  std::string dump_path = cmd.output_name + ".-";
  bool ok = write_dump(cmd, dump_path, why) && read_dump(cmd, dump_path, run, why);
  remove_temp_file(dump_path);
  if (!ok) return false;
  list_for_each<const char>(cmd.root_list.get(), [&](const char* name) { mark_item(run, name, MARK_ROOT); });
  return true;
}

bool strip_objects(const sectrim_command_line& cmd, const analysis& run, std::string& why) {
  bool ok = true;
  list_rewind(cmd.object_list.get());
  while (ok && list_next(cmd.object_list.get())) {
    auto* obj = static_cast<object_file*>(list_current(cmd.object_list.get()));
    object_decision decision = decide_object(run, obj);
    obj->state = decision.state;
    if (decision.state != OBJ_STRIPPED) continue;

    std::string error;
    if (names_an_input(cmd, obj->stripped_path) || !claim_temp_path(obj->stripped_path, error)) {
      why = "could not make the copy " + (error.empty() ? obj->stripped_path + ", which names an input" : error);
      ok = false;
      break;
    }
    std::vector<std::string> argv{cmd.objcopy_name};
    for (const std::string& name : decision.removed) {
      argv.emplace_back("-R");
      argv.push_back(name);
    }
    argv.push_back(obj->path);
    argv.push_back(obj->stripped_path);
    std::string rsp_path = obj->stripped_path + ".-rsp";
    bool rsp = false;
    std::vector<std::string> command = fit_command_line(argv, rsp_path, rsp, error);
    if (command.empty()) {
      why = "could not write the response file " + error;
      ok = false;
      break;
    }
    tool_status status = run_tool(command);
    if (rsp) remove_temp_file(rsp_path);
    if (!status.ok()) {
      why = cmd.objcopy_name + " failed for " + obj->path + " (" + status.describe() + ")";
      ok = false;
    } else if (!identify_file(obj->stripped_path)) {
      why = cmd.objcopy_name + " wrote no copy of " + obj->path;
      ok = false;
    }
  }
  if (!ok) {
    list_for_each<object_file>(cmd.object_list.get(), [](object_file* obj) {
      remove_temp_file(obj->stripped_path);
      obj->state = OBJ_UNTOUCHED;
    });
  }
  return ok;
}

void forget_analysis(const sectrim_command_line& cmd, analysis& run) {
  list_for_each<object_file>(cmd.object_list.get(), [](object_file* obj) {
    obj->state = OBJ_UNTOUCHED;
    list_destroy(obj->sections);
    obj->sections = list_create();
    obj->removals.clear();
  });
  if (run.section_map) hashmap_destroy(run.section_map);
  run.section_map = nullptr;
  run.keys.reset();
}

void run_reports(const sectrim_command_line& cmd, const analysis& run) {
  if (cmd.flags & OPT_DMAP) dump_dependency_map(run, cmd.object_list.get());
  if (cmd.flags & OPT_DUSE) dump_used_sections(run, cmd.object_list.get());
  if (cmd.flags & OPT_DDIS) dump_discarded_sections(run, cmd.object_list.get());
}
