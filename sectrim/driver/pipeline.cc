#include "sectrim/driver/pipeline.h"

#include <algorithm>

#include "sectrim/model/archives.h"

#include "common/platform.h"
#include "sectrim/model/exports.h"
#include "sectrim/driver/report.h"

namespace {

bool read_text_file(const std::string& path, std::string& text) {
  mapped_file file;
  std::string error;
  if (!file.open(path, error)) return false;
  text.assign(file.bytes());
  return true;
}

}  // namespace

void gather_roots(const sectrim_command_line& cmd, const analysis& run, root_set& roots) {
  for (const std::string& name : default_roots()) roots.add_symbol(name);
  for (const std::string& name : cmd.save_list) {
    roots.add_symbol(name);
    roots.add_section(name);
  }
  for (const std::string& name : cmd.linker_roots) roots.add_symbol(name);
  bool exports = false;
  for (const object_file* obj : run.objects) {
    for (const coff::section& s : obj->coff.sections()) {
      if (s.name != ".drectve") continue;
      for (const std::string& name : exported_names(obj->coff.section_data(s))) {
        roots.add_symbol(name);
        exports = true;
      }
    }
  }
  std::string text;
  for (const std::string& path : cmd.def_files) {
    // One that cannot be read is the linker's to complain of.
    if (!read_text_file(path, text)) continue;
    for (const std::string& name : def_file_exports(text)) roots.add_symbol(name);
    exports = true;
  }
  roots.all_externals = cmd.relocatable || cmd.export_all || (cmd.dll && !cmd.exclude_all && !exports);
}

bool analyse_objects(const sectrim_command_line& cmd, analysis& run, tool_runner& tools, std::string& why) {
  if (!cmd.linker_script.empty()) {
    why = "the linker script that " + cmd.linker_script + " gives cannot be followed";
    return false;
  }
  if (!read_objects(run, why)) return false;
  if (!load_archives(cmd, tools, run, why)) return false;
  take_into_run(run);
  inject_test_fault("analysis");
  root_set roots;
  gather_roots(cmd, run, roots);
  run.symbols.set_wrapped(cmd.wrapped);
  mark_sections(run, roots);
  return true;
}

void forget_analysis(analysis& run) {
  // The members of libraries stay in them.
  run.objects.resize(run.objects.size() - run.members.size());
  for (object_file* obj : run.objects) {
    obj->state = OBJ_UNTOUCHED;
    obj->analysed = false;
  }
}

void run_reports(const sectrim_command_line& cmd, const analysis& run) {
  if (cmd.flags & OPT_DMAP) dump_dependency_map(run, run.objects);
  if (cmd.flags & OPT_DUSE) dump_used_sections(run, run.objects);
  if (cmd.flags & OPT_DDIS) dump_discarded_sections(run, run.objects);
}
