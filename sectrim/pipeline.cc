#include "sectrim/pipeline.h"

#include <cstdio>

#include "common/line_reader.h"
#include "common/process.h"
#include "sectrim/dump_reader.h"
#include "sectrim/report.h"

namespace {

const char* const MSG_NO_DUMP =
    "ERROR: Couldn't compute dependency graph, because dumpfile could not be opened.\n";

void read_dump(const sectrim_command_line& cmd, analysis& run) {
  std::string dump_path = cmd.output_name + ".-";
  std::vector<std::string> argv{cmd.objdump_name, "-rh"};
  list_for_each<object_file>(cmd.object_list.get(), [&](object_file* obj) { argv.emplace_back(obj->path); });
  std::FILE* stream = nullptr;
  if (run_tool(argv, &dump_path) != TOOL_NOT_STARTED) stream = std::fopen(dump_path.c_str(), "r");
  if (!stream) {
    std::fputs(MSG_NO_DUMP, stderr);
    std::remove(dump_path.c_str());
    return;
  }
  line_reader dump(stream);
  list_for_each<object_file>(cmd.object_list.get(), [&](object_file* obj) { read_section_list(obj, dump, run); });
  dump.rewind();
  read_relocations(cmd.object_list.get(), dump, run);
  list_for_each<const char>(cmd.root_list.get(), [&](const char* name) { mark_item(run, name, MARK_ROOT); });
  std::fclose(stream);
  std::remove(dump_path.c_str());
}

void strip_object(const sectrim_command_line& cmd, const analysis& run, object_file* obj) {
  if (!obj->table_found) return;  // nothing is known of it: link it as it is
  list_ptr unused(object_unused_sections(run, obj));
  if (list_is_empty(unused.get()) && !run.removal_seen) return;
  list_ptr used(object_used_sections(run, obj));
  if (list_is_empty(used.get()) && !obj->has_other_content) {
    obj->state = OBJ_DROPPED;
    return;
  }
  obj->state = OBJ_STRIPPED;
  std::vector<std::string> argv{cmd.objcopy_name, "--strip-unneeded"};
  list_for_each<const char>(unused.get(), [&](const char* name) {
    argv.emplace_back("-R");
    argv.push_back(section_pattern(name));
  });
  list_for_each<const char>(cmd.removal_list.get(), [&](const char* name) {
    argv.emplace_back("-R");
    argv.emplace_back(name);
  });
  argv.emplace_back(obj->path);
  argv.push_back(obj->stripped_path);
  run_tool(argv);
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

void run_pipeline(const sectrim_command_line& cmd, analysis& run) {
  read_dump(cmd, run);
  if (cmd.flags & OPT_DNRM) return;
  list_for_each<object_file>(cmd.object_list.get(), [&](object_file* obj) { strip_object(cmd, run, obj); });
}

void run_reports(const sectrim_command_line& cmd, const analysis& run) {
  if (cmd.flags & OPT_DMAP) dump_dependency_map(run, cmd.object_list.get());
  if (cmd.flags & OPT_DUSE) dump_used_sections(run, cmd.object_list.get());
  if (cmd.flags & OPT_DDIS) dump_discarded_sections(run, cmd.object_list.get());
}
