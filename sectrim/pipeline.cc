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

// What the copy of the dump tool's output into the dump file met.
struct dump_copy {
  int write_error = 0;  // errno of the first write that failed
  int read_error = 0;   // errno of a read that failed
};

// Copies the dump tool's output into the dump file as it comes, telling the
// reader how far the file has grown. Reads to the end whatever happens, so
// that the tool ends by itself and its status tells. Every write is checked:
// a dump cut short by a full disk must not pass for a whole one.
void copy_dump(std::FILE* from, std::FILE* to, progress_counter& written, dump_copy& result) {
  progress_counter::finisher done{written};
  std::vector<char> buffer(1 << 18);
  uint64_t total = 0;
  size_t got;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), from)) > 0) {
    if (result.write_error != 0) continue;
    if (std::fwrite(buffer.data(), 1, got, to) != got || std::fflush(to) != 0) {
      result.write_error = errno ? errno : EIO;
      written.finish();
      continue;
    }
    total += got;
    written.advance(total);
  }
  if (std::ferror(from)) result.read_error = errno ? errno : EIO;
}

// The dump tool's run: its output goes into a new dump file (for the second
// pass), and the section tables are read from that file by a second thread
// while it grows: the first pass.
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
  std::FILE* in = open_file(dump_path, "rb");
  int open_error = in ? 0 : errno;
  std::vector<std::string> argv{cmd.objdump_name, "-rh"};
  for (object_file* obj : cmd.object_list) argv.push_back(obj->path);
  // A response file only when the command would not fit; its name is
  // nobody else's.
  std::string rsp_path = command_line_fits(argv) ? "" : free_temp_path(cmd, cmd.output_name + ".-rsp");
  bool rsp = false;
  std::vector<std::string> command = fit_command_line(argv, rsp_path, rsp, error);
  if (command.empty()) {
    std::fclose(out);
    if (in) std::fclose(in);
    why = "could not write the response file " + error;
    return false;
  }
  tool_process dumper;
  bool started = dumper.start(command, {false, true});
  bool followed = false;
  bool read_back_failed = false;
  dump_copy copy;
  if (started) {
    // Three stages, each waiting only on the one before it: the copy (on this
    // thread), the reading of each object's table from the file as it grows,
    // and the taking of the tables into the run, one object behind. Should a
    // thread not start, its stage runs here after those before it.
    std::vector<object_file*> objects(cmd.object_list.begin(), cmd.object_list.end());
    std::vector<section_table> tables(objects.size());
    progress_counter written, tables_read;
    run_in_parallel(in ? 3 : 1, [&](unsigned stage) {
      if (stage == 0) {
        copy_dump(dumper.output(), out, written, copy);
      } else if (stage == 1) {
        progress_counter::finisher done{tables_read};
        line_reader lines(in, &written);
        dump_cursor dump(lines);
        followed = true;
        for (size_t i = 0; i < objects.size() && followed; ++i) {
          followed = read_section_table(objects[i], dump, run.names, tables[i], error);
          if (followed) tables_read.advance(i + 1);
        }
        if (followed) followed = read_dump_end(dump, error);
        read_back_failed = lines.failed();
      } else {
        for (size_t i = 0; i < objects.size() && tables_read.wait_beyond(i); ++i) {
          take_section_table(objects[i], tables[i], run);
          section_table().rows.swap(tables[i].rows);
        }
      }
    });
  }
  tool_status status = dumper.wait();
  if (std::fclose(out) != 0 && copy.write_error == 0) copy.write_error = errno ? errno : EIO;
  if (in) std::fclose(in);
  if (rsp) remove_temp_file(rsp_path);
  if (!started) {
    why = cmd.objdump_name + " could not be started";
  } else if (copy.write_error != 0) {
    why = "could not write the dump file " + dump_path + ": " + std::strerror(copy.write_error);
  } else if (!status.ok()) {
    why = cmd.objdump_name + " failed (" + status.describe() + ")";
  } else if (copy.read_error != 0) {
    why = "reading the output of " + cmd.objdump_name + ": " + std::strerror(copy.read_error);
  } else if (!in) {
    why = "could not read the dump file " + dump_path + ": " + std::strerror(open_error);
  } else if (read_back_failed) {
    why = "could not read the dump file " + dump_path;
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
  bool ok = read_section_tables(cmd, dump_path, run, why);
  if (ok) inject_test_fault("analysis");
  ok = ok && read_relocation_blocks(cmd, dump_path, run, why);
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
