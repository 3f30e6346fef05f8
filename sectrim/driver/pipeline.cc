#include "sectrim/driver/pipeline.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "common/platform.h"
#include "common/text.h"
#include "common/toolname.h"
#include "sectrim/driver/report.h"
#include "sectrim/model/exports.h"
#include "sectrim/model/libraries.h"
#include "sectrim/model/why.h"

namespace {

bool read_text_file(const std::string& path, std::string& text) {
  mapped_file file;
  std::string error;
  if (!file.open(path, error)) return false;
  // Copied, since the mapping belongs to the local file object and the text has to outlive it.
  text.assign(file.bytes());
  return true;
}

// Whether an object of the link asks lld in its directives to load more
// than the walk follows.
bool loads_by_directive(const analysis& run, std::string& why) {
  for (const object_file* obj : run.objects) {
    for (const coff::section& s : obj->coff.sections()) {
      if (!means(s.name, section_meaning::directives)) continue;
      std::string directive = directive_that_loads(obj->coff.section_data(s));
      if (directive.empty()) continue;
      why = obj->display_name() + " asks lld for " + directive + ", which sectrim does not follow";
      return true;
    }
  }
  return false;
}

// Whether an object of the link names a symbol whose name lld reads
// otherwise than GNU ld, as sectrim reads it.
bool names_read_otherwise(const analysis& run, std::string& why) {
  for (const object_file* obj : run.objects) {
    if (!obj->coff.names_read_differently()) continue;
    why = obj->display_name() + " names a symbol that lld reads otherwise than GNU ld";
    return true;
  }
  return false;
}

}  // namespace

// The linker's own search folders, from its --verbose output.
std::vector<std::string> default_folders(const sectrim_command_line& cmd, tool_runner& tools) {
  std::string verbose;
  // A linker that cannot be asked gives no folders; that alone does not fail the analysis.
  if (!tools.capture({cmd.linker_name, "--verbose"}, verbose)) return {};
  return linker_search_folders(verbose, cmd.link.sysroot);
}

linker_flavor linker_flavor_of(const std::string& linker_name) {
  std::string file = program_file(linker_name);
  if (file.empty()) file = linker_name;
  // Only the base name is searched, so /opt/lld/bin/ld counts as GNU ld in spite of its folder.
  std::string base(base_name(file));
  for (char& c : base) c = fold(c);
  return base.find("lld") != std::string::npos ? linker_flavor::lld : linker_flavor::bfd;
}

namespace {

// Why the linker's own options name `name`.
root_reason linker_root_reason(const link_inputs& link, const std::string& name) {
  auto in = [&name](const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), name) != list.end();
  };
  if (name == link.entry) return root_reason::entry_point;
  if (in(link.undefined)) return root_reason::undefined;
  if (in(link.required)) return root_reason::required;
  return root_reason::defsym;
}

}  // namespace

void gather_roots(const sectrim_command_line& cmd, const analysis& run, root_set& roots) {
  // A name given for several reasons is told by the first.
  for (const std::string& name : default_roots()) roots.add_symbol(name, root_reason::runtime_entry);
  for (const std::string& name : cmd.linker_roots) roots.add_symbol(name, linker_root_reason(cmd.link, name));
  bool exports = false;
  for (const object_file* obj : run.objects) {
    for (const coff::section& s : obj->coff.sections()) {
      if (!means(s.name, section_meaning::directives)) continue;
      for (const std::string& name : exported_names(obj->coff.section_data(s))) {
        roots.add_symbol(name, root_reason::exported);
        exports = true;
      }
    }
  }
  std::string text;
  for (const std::string& path : cmd.def_files) {
    // One that cannot be read is the linker's to complain of.
    if (!read_text_file(path, text)) continue;
    for (const std::string& name : def_file_exports(text)) roots.add_symbol(name, root_reason::def_export);
    exports = true;
  }
  for (const std::string& name : cmd.save_list) {
    roots.add_symbol(name, root_reason::save);
    roots.add_section(name);
  }
  roots.all_externals = cmd.relocatable || cmd.export_all || (cmd.dll && !cmd.exclude_all && !exports);
  roots.automatic_exports = !cmd.relocatable && cmd.link.linker().automatic_exports_modelled;
  roots.default_excludes = cmd.default_excludes;
  roots.excluded_libraries = cmd.excluded_libraries;
}

bool analyse_objects(const sectrim_command_line& cmd, analysis& run, tool_runner& tools, std::string& why) {
  if (!cmd.unmodelled.empty()) {
    why = cmd.unmodelled;
    return false;
  }
  if (!cmd.link.linker().follows_wrap && !cmd.link.wrapped.empty()) {
    why = "lld applies --wrap to every reference, as sectrim does not model";
    return false;
  }
  if (!read_objects(run, why)) return false;
  uint16_t machine = run.objects.empty() ? 0 : run.objects[0]->coff.machine();
  if (!open_libraries(cmd.link, machine, [&] { return default_folders(cmd, tools); }, run.libraries, why))
    return false;
  if (cmd.flags & OPT_NO_ARCHIVES)
    for (auto& lib : run.libraries.files) lib->left_alone = true;
  // Tests: a parallel step of the build cuts the libraries short while they
  // are read, or writes an object after it was read.
  if (test_fault("cut-libraries"))
    for (auto& lib : run.libraries.files) std::filesystem::resize_file(lib->path, 64);
  if (test_fault("change-objects") && !run.objects.empty()) {
    if (std::FILE* again = open_file(run.objects[0]->path, "ab")) {
      std::fputc(0, again);
      std::fclose(again);
    }
  }
  if (!pull_members(cmd.link, cmd.link.stdcall_fixup, run, why)) return false;
  const linker_traits& linker = cmd.link.linker();
  if ((!linker.follows_directive_loads && loads_by_directive(run, why)) ||
      (!linker.reads_names_as_gnu_ld && names_read_otherwise(run, why)))
    return false;
  run.gc_sections = cmd.gc_sections;
  take_into_run(run);
  inject_test_fault("analysis");
  root_set roots;
  gather_roots(cmd, run, roots);
  mark_sections(run, roots);
  run.complete = true;
  return true;
}

bool inputs_unchanged(const analysis& run, std::string& why) {
  // Every file read, each looked at again by its path: thousands of them,
  // several at a time; the first in this order that changed is told.
  std::vector<const mapped_file*> files;
  for (const object_file* obj : run.objects)
    if (!obj->lib) files.push_back(&obj->file);
  for (const auto& lib : run.libraries.files) {
    files.push_back(&lib->file);
    for (const auto& member : lib->files)
      if (member) files.push_back(member.get());
  }
  std::vector<char> changed(files.size(), 0);
  unsigned parts = static_cast<unsigned>(std::min<size_t>(job_count(), std::max<size_t>(1, files.size() / 256)));
  run_in_parallel(parts, [&](unsigned part) {
    for (size_t i = part; i < files.size(); i += parts) changed[i] = files[i]->changed();
  });
  for (size_t i = 0; i < files.size(); ++i) {
    if (!changed[i]) continue;
    why = files[i]->path() + " changed while it was read";
    return false;
  }
  return true;
}

void release_analysis(analysis& run) {
  run.objects.resize(run.objects.size() - run.members.size());
  run.members.clear();
  run.graph = section_graph();
  run.symbols.clear();
  run.pulls.clear();
  run.offered = offered_names();
  run.root_starts.clear();
  for (object_file* obj : run.objects) {
    obj->file = mapped_file();
    obj->coff = coff::object();
    obj->use = symbol_use();
    obj->frames.clear();
    obj->targets = {};
    obj->analysed = false;
  }
  for (auto& lib : run.libraries.files) {
    lib->index = ar::archive();
    lib->file.give_back();
    lib->files.clear();
    lib->loaded.clear();
    lib->import_use.clear();
    lib->names_of.clear();
    lib->hashes.clear();
  }
  give_back_freed_memory();
}

void forget_analysis(analysis& run) {
  run.complete = false;
  for (object_file* obj : run.objects) obj->analysed = false;
}

void warn_of_unmatched_saves(const sectrim_command_line& cmd, const analysis& run) {
  for (const std::string& name : cmd.save_list)
    if (!names_anything(run, name)) std::fprintf(stderr, "sectrim: --save %s: nothing in the link is named so\n", name.c_str());
}

void run_reports(const sectrim_command_line& cmd, const analysis& run, const link_plan& plan) {
  if (cmd.flags & OPT_DMAP) dump_dependency_map(run, run.objects);
  if (cmd.flags & OPT_DUSE) dump_used_sections(run, run.objects);
  if (cmd.flags & OPT_DDIS) dump_discarded_sections(run, run.objects);
  for (const std::string& name : cmd.why_list)
    for (const std::string& line : explain(run, name, plan)) std::printf("%s\n", line.c_str());
}
