#include "sectrim/driver/link.h"

#include <algorithm>
#include <cstdio>

#include "common/response_file.h"

std::vector<std::string> link_command(const sectrim_command_line& cmd, const analysis& run, const link_plan& plan) {
  std::vector<std::string> argv{cmd.linker_name};
  argv.reserve(cmd.linker_args.size() + 1);
  for (const linker_arg& arg : cmd.linker_args) {
    if (arg.object) {
      const std::string* path = plan.path_of(*arg.object);
      if (plan.state(*arg.object) != object_state::dropped) argv.emplace_back(path ? *path : std::string(arg.text));
      continue;
    }
    const library* lib = arg.library ? run.libraries.find(*arg.library) : nullptr;
    const std::string* path = lib ? plan.path_of(*lib) : nullptr;
    if (!path) {
      argv.emplace_back(arg.text);
    } else if (arg.library_value) {
      // "-l NAME" becomes the copy's path alone.
      argv.back() = *path;
    } else {
      argv.push_back(*path);
    }
  }
  // Tests make the linker refuse a trimmed link.
  if (test_fault("trimmed-link") && plan.links_copies(run.objects)) argv.emplace_back("--sectrim-test-fault");
  return argv;
}

namespace {

// Whether lld reads these arguments from a response file as it would from
// its command line: it drops empty words, reads "@file" words again, takes
// its quoting rules and its flavour only from the command line.
bool pass_through_response_file(const std::vector<std::string>& args) {
  for (const std::string& arg : args)
    if (arg.empty() || arg[0] == '@' || arg == "-flavor" || arg.find("rsp-quoting") != std::string::npos)
      return false;
  return true;
}

}  // namespace

std::string linker_shown_name(const sectrim_command_line& cmd) {
  if (*cmd.link.linker().shown_name) return cmd.link.linker().shown_name;
  // A linker named with --linker is the name the user knows.
  if (!cmd.linker_derived) return cmd.linker_name;
  std::string target = symbolic_link_target(program_path(cmd.linker_name));
  // Else the real linker renamed in place beside us: we stand in its place.
  return target.empty() ? cmd.own_path : target;
}

std::unique_ptr<started_tool> start_linker_ahead(const sectrim_command_line& cmd, tool_runner& tools) {
  if (!cmd.link.linker().started_ahead) return nullptr;
  std::vector<std::string> args;
  args.reserve(cmd.linker_args.size());
  for (const linker_arg& arg : cmd.linker_args) args.emplace_back(arg.text);
  // lld picks its flavour from the first "-m" and the word after it.
  auto m = std::find(args.begin(), args.end(), "-m");
  if (m == args.end() || m + 1 == args.end() || !pass_through_response_file(args)) return nullptr;
  // What it says is held back: it may be run on copies that fail.
  return tools.start_ahead({cmd.linker_name, "-m", *(m + 1)}, tool_run{linker_shown_name(cmd), true, {}});
}

tool_status run_link(const sectrim_command_line& cmd, const analysis& run, const link_plan& plan, tool_runner& tools,
                     bool hold, tool_said& said, std::unique_ptr<started_tool> started,
                     const std::function<void()>& meanwhile) {
  std::vector<std::string> argv = link_command(cmd, run, plan);
  if (started) {
    std::vector<std::string> rest(argv.begin() + 1, argv.end());
    if (pass_through_response_file(rest)) {
      tool_status status = started->finish(rest, said, meanwhile);
      if (!hold) pass_on(said);
      return status;
    }
    started.reset();
  }
  // A response file only when the command would not fit; its name is
  // nobody else's.
  std::string rsp_path = command_line_fits(argv) ? "" : free_temp_path(cmd, cmd.output_name + ".-rsp", true);
  bool rsp = false;
  std::string error;
  std::vector<std::string> command = fit_command_line(argv, rsp_path, rsp, error);
  if (command.empty()) {
    std::fprintf(stderr, "sectrim: could not write the response file %s; the linker was not run\n", error.c_str());
    return tool_status{};
  }
  tool_status status = tools.run(command, tool_run{linker_shown_name(cmd), hold, meanwhile}, &said);
  if (rsp) remove_temp_file(rsp_path);
  return status;
}

copy_names names_of_copies(const link_plan& plan, const copy_names& earlier) {
  copy_names names = earlier;
  // A copy of an earlier copy names what that one copies.
  auto original_of = [&earlier](const std::string& path) {
    for (const auto& [copy, original] : earlier)
      if (copy == path) return original;
    return path;
  };
  for (const auto& [obj, path] : plan.object_paths) names.emplace_back(path, original_of(obj->path));
  for (const auto& [lib, path] : plan.library_paths) names.emplace_back(path, original_of(lib->path));
  // The longest first: no copy's name is cut out of another's.
  std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return names;
}

std::string with_original_names(std::string text, const copy_names& names) {
  if (names.empty() || text.empty()) return text;
  for (const auto& [copy, original] : names) {
    for (size_t at = text.find(copy); at != std::string::npos; at = text.find(copy, at + original.size()))
      text.replace(at, copy.size(), original);
  }
  return text;
}

void pass_on(tool_said& said) {
  std::fwrite(said.out.data(), 1, said.out.size(), stdout);
  std::fflush(stdout);
  std::fwrite(said.err.data(), 1, said.err.size(), stderr);
  said = tool_said{};
}

std::string first_error_line(const tool_said& said, const tool_status& status) {
  std::string_view text = said.err;
  std::string_view first, error;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty()) continue;
    if (first.empty()) first = line;
    if (line.find("error") != std::string_view::npos || line.find("undefined reference") != std::string_view::npos) {
      error = line;
      break;
    }
  }
  std::string_view line = !error.empty() ? error : !first.empty() ? first : std::string_view();
  return line.empty() ? "the linker ended with " + status.describe() : std::string(line);
}
