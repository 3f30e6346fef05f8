// sectrim: stands in the place of the linker, removes the per-item sections
// that nothing reaches from the objects, then runs the real linker.
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>

#include "common/platform.h"
#include "common/program_name.h"
#include "common/response_file.h"
#include "sectrim/driver/command_line.h"
#include "sectrim/driver/copy_cache.h"
#include "sectrim/driver/html_report.h"
#include "sectrim/model/analysis.h"
#include "sectrim/driver/link.h"
#include "sectrim/driver/pipeline.h"
#include "sectrim/driver/strip.h"
#include "sectrim/driver/summary.h"

namespace {

const char* const MSG_OUT_OF_MEMORY = "sectrim: out of memory\n";
const char* const MSG_UNTOUCHED = "sectrim: %s; linking the objects untouched\n";
const char* const MSG_TRIMMED_LINK_FAILED = "sectrim: the trimmed link failed (%s); linking the objects untouched\n";

// The output is one of the objects: the linker's own check must speak.
bool output_is_input(const sectrim_command_line& cmd, std::string& why) {
  std::optional<file_id> output = identify_file(cmd.output_name);
  bool same = false;
  for (const object_file* obj : cmd.object_list) same = same || obj->path == cmd.output_name;
  if (same || (output && input_files(cmd).count(*output))) {
    why = "the output " + cmd.output_name + " is also an input";
    return true;
  }
  return false;
}

std::string mebibytes(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  return text;
}

// `sectrim --cache` and `sectrim --cache-clear`, alone on the command line:
// the kept library copies, and nothing linked.
std::optional<int> cache_command(const std::vector<std::string>& args) {
  if (args.size() != 1 || (args[0] != "--cache" && args[0] != "--cache-clear")) return std::nullopt;
  copy_cache cache = copy_cache::for_user();
  if (cache.folder().empty()) {
    const char* named = std::getenv("SECTRIM_CACHE_DIR");
    std::printf("sectrim: no library copies are kept%s\n", named && !*named ? " (SECTRIM_CACHE_DIR is empty)" : "");
  } else if (args[0] == "--cache") {
    copy_cache::contents held = cache.measure();
    std::printf("sectrim: library copies are kept in %s: %llu copies, %s (at most %s are kept)\n",
                cache.folder().c_str(), static_cast<unsigned long long>(held.copies), mebibytes(held.bytes).c_str(),
                mebibytes(copy_cache::LIMIT).c_str());
  } else {
    copy_cache::contents removed = cache.clear();
    std::printf("sectrim: removed %llu copies (%s) from %s\n", static_cast<unsigned long long>(removed.copies),
                mebibytes(removed.bytes).c_str(), cache.folder().c_str());
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}

// Standing in for collect2, sectrim says what collect2 says of a link that
// failed, so that the compiler driver's user sees why (and the driver's
// wrapper need not wait to say it).
bool as_collect2 = false;
int told_as_collect2(int status) {
  if (as_collect2 && status != 0) std::fprintf(stderr, "collect2: error: ld returned %d exit status\n", status);
  return status;
}

int run(int argc, char** argv) {
  set_program_name("sectrim");
  keep_freed_memory();
  keep_standard_streams_open();
  install_interrupt_cleanup();
  std::vector<std::string> args = program_arguments(argc, argv);
  std::string own_path = args.empty() ? "" : args[0];
  if (!args.empty()) args.erase(args.begin());
  if (std::optional<int> status = cache_command(args)) return *status;
  std::unique_ptr<sectrim_command_line> cmd = read_command_line(own_path, expand_response_files(args));
  as_collect2 = (cmd->flags & OPT_COLLECT2) != 0;
  if (!cmd->usage_error.empty()) {
    std::fprintf(stderr, "sectrim: %s; nothing was linked (see sectrim --help)\n", cmd->usage_error.c_str());
    return 1;
  }
  // On standard error: scripts read the linker's own version from standard
  // output, its first line first.
  if (cmd->flags & OPT_VERSION) std::fprintf(stderr, "sectrim version %s, under the MIT licence\n", PROJECT_VERSION_TEXT);
  cmd->link.flavor = linker_flavor_of(cmd->linker_name);
  analysis run(cmd->object_list, cmd->removal_list);
  link_plan plan;  // what the run makes of the link; empty: the inputs as given
  copy_folder copies;
  tool_runner& tools = process_runner();
  if (cmd->flags & OPT_HELP) write_usage(stdout);
  if (!(cmd->flags & OPT_OBJECTS) && cmd->linker_args.empty()) {
    // Nothing for the linker at all.
    if (!(cmd->flags & OPT_HELP)) write_usage(stdout);
    if (cmd->flags & OPT_DCMD) write_echo(*cmd, stdout);
    std::fflush(stdout);
    return 0;
  }
  if (cmd->flags & OPT_OBJECTS) {
    // An input cut short while it is read ends the run as the untouched
    // link, whatever stage reads it.
    std::vector<std::string> untouched = link_command(*cmd, run, link_plan{});
    if (!command_line_fits(untouched)) untouched.clear();
    on_input_cut_short(untouched, linker_shown_name(*cmd), "linking the objects untouched");
  }
  std::unique_ptr<started_tool> linker = (cmd->flags & OPT_OBJECTS) ? start_linker_ahead(*cmd, tools) : nullptr;
  std::string untouched;  // why the objects were linked as they are
  if (cmd->flags & OPT_OBJECTS) {
    std::string why;
    bool trusted = false;
    try {
      // Whether the output is an input is asked once every input was read:
      // their identities are known then without a look at each.
      trusted = analyse_objects(*cmd, run, tools, why) && !output_is_input(*cmd, why);
      if (trusted && !(cmd->flags & OPT_DNRM)) trusted = strip_objects(*cmd, run, plan, copies, why);
      // What was read must still be what the linker reads.
      if (trusted) trusted = inputs_unchanged(run, why);
    } catch (const std::bad_alloc&) {
      trusted = false;
      why = "out of memory";
    } catch (const std::exception& e) {
      trusted = false;
      why = e.what();
    }
    if (trusted) warn_of_unmatched_saves(*cmd, run);
    if (!trusted) {
      // Whatever a stage left behind goes: its copies, its dump, its
      // response files.
      plan = link_plan{};
      forget_analysis(run);
      remove_all_temp_files();
      std::fprintf(stderr, MSG_UNTOUCHED, why.c_str());
      untouched = why;
    }
  }
  // A trimmed link that fails is never the result: the untouched link is.
  bool trimmed = plan.links_copies(run.objects);
  copy_names names = trimmed ? names_of_copies(plan) : copy_names{};
  // What nothing asks for after the link goes while the linker works: its
  // memory and ours are not needed at once.
  bool wanted_after = (cmd->flags & (OPT_DSUM | OPT_DMAP | OPT_DUSE | OPT_DDIS)) || !cmd->why_list.empty() ||
                      !cmd->report_path.empty();
  auto release = [&] {
    if (wanted_after) return;
    release_analysis(run);
    plan.objects = {};
  };
  tool_said said;
  tool_status status = run_link(*cmd, run, plan, tools, trimmed, said, std::move(linker), release);
  // What the linker says of the copies names what they copy.
  if (trimmed) {
    said.out = with_original_names(std::move(said.out), names);
    said.err = with_original_names(std::move(said.err), names);
  }
  if (trimmed && !status.ok()) {
    std::fprintf(stderr, MSG_TRIMMED_LINK_FAILED, first_error_line(said, status).c_str());
    unkeep_copies(copies);
    remove_copies(copies);
    plan = link_plan{};
    forget_analysis(run);
    remove_all_temp_files();
    said = tool_said{};
    status = run_link(*cmd, run, plan, tools, false, said);
    untouched = "the trimmed link failed";
  } else if (trimmed) {
    pass_on(said);
  }
  // The linker is done with the copies.
  remove_copies(copies, true);
  if (cmd->flags & OPT_DSUM) write_summary(summarize(run, plan), stderr);
  if (cmd->flags & OPT_DCMD) write_echo(*cmd, stdout);
  if (cmd->flags & OPT_OBJECTS) run_reports(*cmd, run);
  if ((cmd->flags & OPT_OBJECTS) && !cmd->report_path.empty()) {
    // A page that cannot be written costs the link nothing.
    std::string error;
    if (!write_report(cmd->report_path, collect_report(run, plan, cmd->output_name, untouched), error))
      std::fprintf(stderr, "sectrim: the report cannot be written to %s: %s\n", cmd->report_path.c_str(), error.c_str());
  }
  // Done: nothing is left to remove, all is written. Taking down the
  // analysis of thousands of objects piece by piece would only keep the
  // build waiting; the system takes back the memory at once.
  std::fflush(nullptr);
  end_now(told_as_collect2(status.exit_status()));
}

}  // namespace

int main(int argc, char** argv) {
  // Only a failure outside the analysis and the copies comes this far: no
  // link can be vouched for, nothing is left behind.
  try {
    return told_as_collect2(run(argc, argv));
  } catch (const std::bad_alloc&) {
    std::fputs(MSG_OUT_OF_MEMORY, stderr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sectrim: %s\n", e.what());
  }
  remove_all_temp_files();
  return told_as_collect2(1);
}
