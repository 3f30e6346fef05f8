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
#include "sectrim/driver/lto_step.h"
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

// One run: the command, the analysis, the plan that it makes, the copies
// that carry the plan out, and why the link went untouched, if it did.
struct link_run {
  explicit link_run(std::unique_ptr<sectrim_command_line> command)
      : cmd(std::move(command)), analysis_(std::make_unique<analysis>(cmd->object_list, cmd->removal_list)) {}
  std::unique_ptr<sectrim_command_line> cmd;    // the link sectrim makes
  std::unique_ptr<sectrim_command_line> given;  // the link the user gave, when the LTO step changed it
  std::unique_ptr<analysis> analysis_;
  std::string lto_folder;  // the LTO step's files
  copy_names lto_copies;   // libraries linked as copies without their LTO members, and what they copy
  link_plan plan;  // empty: the inputs as given
  copy_folder copies;
  tool_runner& tools = process_runner();
  std::string untouched;

  // The fallback: whatever a stage left behind goes (its copies, its
  // response files), the plan is the empty one, and one line says why.
  void fall_back(const std::string& why, const char* message) {
    unkeep_copies(copies);
    remove_copies(copies);
    plan = link_plan{};
    forget_analysis(*analysis_);
    remove_all_temp_files();
    std::fprintf(stderr, message, why.c_str());
    untouched = why;
  }

  // The link as the user gave it: what falling back links.
  const sectrim_command_line& untouched_command() const { return given ? *given : *cmd; }

  // The link goes on after the LTO step: without the plugin, its objects
  // in the place of the LTO ones.
  void take_lto_step(const lto_step_result& step) {
    given = std::move(cmd);
    cmd = read_command_line(given->own_path, step.arguments);
    cmd->link.flavor = given->link.flavor;
    analysis_ = std::make_unique<analysis>(cmd->object_list, cmd->removal_list);
    lto_folder = step.folder;
    lto_copies = step.library_copies;
  }
};

// The command line read; `done` set when the run ends before any link (a
// cache command, a usage error).
std::unique_ptr<sectrim_command_line> read_arguments(int argc, char** argv, std::optional<int>& done) {
  std::vector<std::string> args = program_arguments(argc, argv);
  std::string own_path = args.empty() ? "" : args[0];
  if (!args.empty()) args.erase(args.begin());
  if ((done = cache_command(args))) return nullptr;
  std::unique_ptr<sectrim_command_line> cmd = read_command_line(own_path, expand_response_files(args));
  as_collect2 = (cmd->flags & OPT_COLLECT2) != 0;
  if (!cmd->usage_error.empty()) {
    std::fprintf(stderr, "sectrim: %s; nothing was linked (see sectrim --help)\n", cmd->usage_error.c_str());
    done = 1;
    return nullptr;
  }
  // On standard error: scripts read the linker's own version from standard
  // output, its first line first.
  if (cmd->flags & OPT_VERSION) std::fprintf(stderr, "sectrim version %s, under the MIT licence\n", PROJECT_VERSION_TEXT);
  cmd->link.flavor = linker_flavor_of(cmd->linker_name);
  return cmd;
}

// The analysis and the plan, the copies written; the empty plan whenever a
// stage cannot vouch for its result.
void plan_the_link(link_run& r) {
  std::string why;
  bool trusted = false;
  try {
    lto_step_result step;
    trusted = run_lto_step(*r.cmd, r.tools, step, why);
    if (trusted && step.ran) r.take_lto_step(step);
    // Whether the output is an input is asked once every input was read:
    // their identities are known then without a look at each.
    trusted = trusted && analyse_objects(*r.cmd, *r.analysis_, r.tools, why) && !output_is_input(*r.cmd, why);
    if (trusted && !(r.cmd->flags & OPT_DNRM)) trusted = strip_objects(*r.cmd, *r.analysis_, r.plan, r.copies, why);
    // What was read must still be what the linker reads.
    if (trusted) trusted = inputs_unchanged(*r.analysis_, why);
  } catch (const std::bad_alloc&) {
    trusted = false;
    why = "out of memory";
  } catch (const std::exception& e) {
    trusted = false;
    why = e.what();
  }
  if (trusted)
    warn_of_unmatched_saves(*r.cmd, *r.analysis_);
  else
    r.fall_back(why, MSG_UNTOUCHED);
}

// The link by the plan. A trimmed link that fails is never the result: the
// untouched link is.
tool_status link_by_plan(link_run& r, std::unique_ptr<started_tool> linker) {
  // After a fallback, the link the user gave.
  const sectrim_command_line& cmd = r.untouched.empty() ? *r.cmd : r.untouched_command();
  bool trimmed = r.plan.links_copies(r.analysis_->objects);
  copy_names names = trimmed ? names_of_copies(r.plan, r.lto_copies) : copy_names{};
  // What nothing asks for after the link goes while the linker works: its
  // memory and ours are not needed at once.
  bool wanted_after = (cmd.flags & (OPT_DSUM | OPT_DMAP | OPT_DUSE | OPT_DDIS)) || !cmd.why_list.empty() ||
                      !cmd.report_path.empty();
  auto release = [&] {
    if (wanted_after) return;
    release_analysis(*r.analysis_);
    r.plan.objects = {};
  };
  tool_said said;
  tool_status status = run_link(cmd, *r.analysis_, r.plan, r.tools, trimmed, said, std::move(linker), release);
  if (!trimmed) return status;
  // What the linker says of the copies names what they copy.
  said.out = with_original_names(std::move(said.out), names);
  said.err = with_original_names(std::move(said.err), names);
  if (status.ok()) {
    pass_on(said);
    return status;
  }
  r.fall_back(first_error_line(said, status), MSG_TRIMMED_LINK_FAILED);
  r.untouched = "the trimmed link failed";
  said = tool_said{};
  return run_link(r.untouched_command(), *r.analysis_, r.plan, r.tools, false, said);
}

// What the options ask for after the link.
void report_on_link(const link_run& r) {
  const sectrim_command_line& cmd = *r.cmd;
  if (cmd.flags & OPT_DSUM) write_summary(summarize(*r.analysis_, r.plan), stderr);
  if (cmd.flags & OPT_DCMD) write_echo(cmd, stdout);
  if (!(cmd.flags & OPT_OBJECTS)) return;
  run_reports(cmd, *r.analysis_, r.plan);
  if (cmd.report_path.empty()) return;
  // A page that cannot be written costs the link nothing.
  std::string error;
  if (!write_report(cmd.report_path, collect_report(*r.analysis_, r.plan, cmd.output_name, r.untouched), error))
    std::fprintf(stderr, "sectrim: the report cannot be written to %s: %s\n", cmd.report_path.c_str(), error.c_str());
}

// The stages of a run, in order.
int run(int argc, char** argv) {
  set_program_name("sectrim");
  keep_freed_memory();
  keep_standard_streams_open();
  install_interrupt_cleanup();
  std::optional<int> done;
  std::unique_ptr<sectrim_command_line> command = read_arguments(argc, argv, done);
  if (done) return *done;
  link_run r(std::move(command));
  const sectrim_command_line& cmd = *r.cmd;
  if (cmd.flags & OPT_HELP) write_usage(stdout);
  if (!(cmd.flags & OPT_OBJECTS) && cmd.linker_args.empty()) {
    // Nothing for the linker at all.
    if (!(cmd.flags & OPT_HELP)) write_usage(stdout);
    if (cmd.flags & OPT_DCMD) write_echo(cmd, stdout);
    std::fflush(stdout);
    return 0;
  }
  std::unique_ptr<started_tool> linker;
  if (cmd.flags & OPT_OBJECTS) {
    // An input cut short while it is read ends the run as the untouched
    // link, whatever stage reads it.
    std::vector<std::string> untouched = link_command(cmd, *r.analysis_, link_plan{});
    if (!command_line_fits(untouched)) untouched.clear();
    on_input_cut_short(untouched, linker_shown_name(cmd), "linking the objects untouched");
    linker = start_linker_ahead(cmd, r.tools);
    plan_the_link(r);
  }
  tool_status status = link_by_plan(r, std::move(linker));
  // The linker is done with the copies and the LTO step's objects.
  remove_copies(r.copies, true);
  if (!r.lto_folder.empty()) remove_temp_folder(r.lto_folder);
  report_on_link(r);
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
