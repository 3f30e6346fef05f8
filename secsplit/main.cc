// secsplit: stands in the place of the assembler, gives each read-only item of
// the compiler's output a section of its own, then runs the real assembler.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform.h"
#include "common/program_name.h"
#include "common/response_file.h"
#include "common/text.h"
#include "common/toolname.h"
#include "secsplit/rewriter.h"

namespace {

const char* const VERSION = "secsplit version " PROJECT_VERSION_TEXT ", under the MIT licence\n";
const char* const USAGE =
    "Usage: secsplit [option...] [assembler option...] [source...]\n"
    "Gives each read-only item of the compiler's output (string literals, constants,\n"
    "jump tables) a section of its own, then runs the real assembler.\n"
    "Options:\n"
    "  --proc                only filter standard input to standard output\n"
    "  --assembler <file>    the assembler to run (default: this program's name with -real\n"
    "                        added, or as)\n"
    "  --x64                 use the tools of the 64-bit target (x86_64-pc-mingw32-)\n"
    "  --help                print this text\n"
    "  --version             print secsplit's version, then run the assembler's --version\n"
    "Every other argument goes to the assembler as it is (see as --help).\n";
const char* const MSG_OUT_OF_MEMORY = "secsplit: out of memory\n";
const char* const MSG_UNCHANGED = "secsplit: %s: %s; assembling it unchanged\n";
const char* const MSG_REST_UNCHANGED = "secsplit: %s; the rest of the input goes to the assembler unchanged\n";

bool is_assembler_source(std::string_view arg) {
  return arg.size() > 2 && (ends_with_nocase(arg, ".s") || ends_with_nocase(arg, ".asm"));
}

// The rewritten copy lies beside its source: "<dir>/.-<base>", or
// "<dir>/.-<n>-<base>" when that name is one of the inputs or taken.
std::string rewritten_copy_path(std::string_view source, const std::set<std::string>& arg_names,
                                const std::set<file_id>& inputs) {
  std::string_view base = base_name(source);
  std::string dir(source.substr(0, source.size() - base.size()));
  std::string path = dir + ".-" + std::string(base);
  for (unsigned n = 2;; ++n) {
    std::optional<file_id> id = identify_file(path);
    // A name that something holds is never taken over.
    if (!arg_names.count(path) && !(id && inputs.count(*id)) && !name_taken(path)) return path;
    path = dir + ".-" + std::to_string(n) + "-" + std::string(base);
  }
}

// The whole of standard input; false when it cannot be read.
bool read_all(std::FILE* in, std::string& text) {
  char buffer[1 << 16];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0) text.append(buffer, got);
  return !std::ferror(in);
}

// How many items may get sections of their own in a source that names
// `input_sections` itself, for the object to keep within its format.
size_t split_budget(size_t input_sections) {
  size_t used = input_sections + IMPLICIT_SECTIONS;
  return used < COFF_SECTION_LIMIT ? COFF_SECTION_LIMIT - used : 0;
}

class copies {
 public:
  ~copies() {
    for (const std::string& path : paths_) remove_temp_file(path);
  }
  void add(const std::string& path) { paths_.push_back(path); }

 private:
  std::vector<std::string> paths_;
};

// Asked for its version, secsplit says its own on standard error (configure
// scripts read the assembler's from standard output), then the assembler
// answers with the other arguments as given, no source rewritten.
std::optional<int> version_run(const std::vector<std::string>& arguments, unsigned flags) {
  std::vector<std::string> given{""};
  bool asked = false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& arg = arguments[i];
    if (arg == "--assembler") {
      if (i + 1 < arguments.size()) given[0] = arguments[++i];
    } else if (arg == "--x64") {
      flags |= TOOL_X64;
    } else if (arg == "--version") {
      asked = true;
      given.push_back(arg);
    } else if (arg != "--proc") {
      given.push_back(arg);
    }
  }
  if (!asked) return std::nullopt;
  if (given[0].empty()) given[0] = compose_toolname("as", flags);
  std::fputs(VERSION, stderr);
  return run_tool(given).exit_status();
}

int run(int argc, char** argv) {
  set_program_name("secsplit");
  keep_standard_streams_open();
  install_interrupt_cleanup();
  std::vector<std::string> arguments = program_arguments(argc, argv);
  std::string own_path = arguments.empty() ? "" : arguments[0];
  if (!arguments.empty()) arguments.erase(arguments.begin());
  unsigned flags = resolve_toolname("as", own_path);
  arguments = expand_response_files(arguments);
  if (std::optional<int> status = version_run(arguments, flags)) return *status;
  std::set<std::string> arg_names(arguments.begin(), arguments.end());
  std::set<file_id> inputs;
  for (const std::string& arg : arguments)
    if (std::optional<file_id> id = identify_file(arg)) inputs.insert(*id);

  std::string assembler;
  std::vector<std::string> args;  // for the assembler, sources replaced by their copies
  copies made;                    // removed on every way out
  bool filter = false;
  bool source_seen = false;
  bool big_object = false;        // -mbig-obj is asked for already
  rewrite_counts sections;        // of the sources rewritten, together

  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& arg = arguments[i];
    if (starts_with(arg, "--")) {
      std::string_view option = std::string_view(arg).substr(2);
      if (option == "proc") {
        filter = true;
        continue;
      }
      if (option == "assembler") {
        if (i + 1 < arguments.size()) assembler = arguments[++i];
        continue;
      }
      if (option == "x64") {
        flags |= TOOL_X64;
        continue;
      }
      if (option == "help") {
        std::fputs(USAGE, stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
      }
      args.push_back(arg);
      continue;
    }
    if (!is_assembler_source(arg)) {
      big_object = big_object || arg == "-mbig-obj";
      args.push_back(arg);
      continue;
    }
    source_seen = true;
    std::string copy = rewritten_copy_path(arg, arg_names, inputs);
    std::string why;
    rewrite_counts counts;
    int result = rewrite_source(arg.c_str(), copy.c_str(), &why, &counts);
    sections.input_sections += counts.input_sections;
    if (result == REWRITE_DONE) {
      sections.new_sections += counts.new_sections;
      made.add(copy);
      args.push_back(copy);
      continue;
    }
    // A source that cannot be rewritten is assembled as it is, in its place.
    if (result != REWRITE_NONE) std::fprintf(stderr, MSG_UNCHANGED, arg.c_str(), why.c_str());
    args.push_back(arg);
  }
  if (assembler.empty()) assembler = compose_toolname("as", flags);

  binary_standard_streams();
  // A split that would take the object past the plain format's limit, where
  // the source alone keeps within it: the big-object format holds it.
  size_t needed = sections.input_sections + sections.new_sections + IMPLICIT_SECTIONS;
  if (source_seen && !big_object && needed > COFF_SECTION_LIMIT &&
      split_budget(sections.input_sections) > 0)
    args.push_back("-mbig-obj");
  // Read whole, the input tells how many items may have sections of their
  // own before the object would pass the limit: beyond it they stay in
  // plain .rdata.
  // A stream that the caller closed is no empty one: the tool that reads or
  // writes it fails, as the assembler or cat does.
  bool reads_input = filter || !source_seen;
  for (int which : {0, 1}) {
    if (!standard_stream_closed(which) || (which == 0 ? !reads_input : !filter)) continue;
    std::fprintf(stderr, "secsplit: cannot %s: %s\n", which == 0 ? "read standard input" : "write standard output",
                 std::strerror(EBADF));
    return 1;
  }
  std::string input;
  bool read = !reads_input || read_all(stdin, input);
  rewrite_options options;
  options.max_new_sections = big_object ? SIZE_MAX : split_budget(count_input_sections(input));
  if (filter) {
    int result = read ? rewrite_text(input, stdout, options) : REWRITE_NO_SOURCE;
    if (!read) std::fputs("secsplit: could not read assembler source\n", stderr);
    if (std::fflush(stdout) != 0) result = REWRITE_NO_OUTPUT;
    return result == REWRITE_DONE || result == REWRITE_NONE ? 0 : 1;
  }
  args.insert(args.begin(), assembler);
  if (source_seen) return run_tool(args).exit_status();

  tool_process pipe;
  if (!pipe.start(args, tool_process::options::input_pipe())) return tool_status{}.exit_status();
  std::string why;
  options.unchanged_without_file_name = true;
  options.why = &why;
  int result = read ? rewrite_text(input, pipe.input(), options) : REWRITE_NO_SOURCE;
  if (!read) why = "could not read assembler source";
  tool_status status = pipe.wait();
  if (!why.empty()) {
    if (result == REWRITE_DONE || result == REWRITE_NONE)
      std::fprintf(stderr, MSG_REST_UNCHANGED, why.c_str());
    else
      std::fprintf(stderr, "secsplit: %s\n", why.c_str());
  }
  // The assembler may have taken a cut-off source for a whole one.
  if (status.ok() && result != REWRITE_DONE && result != REWRITE_NONE) return 1;
  return status.exit_status();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fputs(MSG_OUT_OF_MEMORY, stderr);
    return 1;
  }
}
