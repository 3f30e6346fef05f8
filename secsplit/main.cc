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

// The length test keeps a bare ".s" among the plain arguments.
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

// Owns the rewritten files on disk: they must outlast the assembler's run, so they go only when
// run() returns or unwinds.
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

// Whether a rewrite wrote its output whole, changed or not.
bool written(rewrite_result r) { return r == rewrite_result::done || r == rewrite_result::none; }

// What the assembler is asked: its arguments, sources replaced by their
// rewritten copies.
struct assembly {
  std::string assembler;
  std::vector<std::string> args;
  copies made;               // removed on every way out
  bool filter = false;       // --proc
  bool source_seen = false;
  bool big_object = false;   // -mbig-obj is asked for already
  rewrite_counts sections;   // of the sources rewritten, together
};

// A source given on the command line, rewritten into a copy beside it, or
// left as it is (with one line) when it cannot be.
void take_source(const std::string& arg, const std::set<std::string>& arg_names, const std::set<file_id>& inputs,
                 assembly& as) {
  as.source_seen = true;
  std::string copy = rewritten_copy_path(arg, arg_names, inputs);
  std::string why;
  rewrite_counts counts;
  rewrite_result result = rewrite_source(arg.c_str(), copy.c_str(), &why, &counts);
  as.sections.input_sections += counts.input_sections;
  if (result == rewrite_result::done) {
    as.sections.new_sections += counts.new_sections;
    as.made.add(copy);
    as.args.push_back(copy);
    return;
  }
  // A source that cannot be rewritten is assembled as it is, in its place.
  if (result != rewrite_result::none) std::fprintf(stderr, MSG_UNCHANGED, arg.c_str(), why.c_str());
  as.args.push_back(arg);
}

// Reads secsplit's own options and the assembler's arguments; false when
// the run is done (--help).
bool read_arguments(const std::vector<std::string>& arguments, unsigned flags, assembly& as) {
  std::set<std::string> arg_names(arguments.begin(), arguments.end());
  std::set<file_id> inputs;
  for (const std::string& arg : arguments)
    if (std::optional<file_id> id = identify_file(arg)) inputs.insert(*id);
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& arg = arguments[i];
    if (arg == "--proc") {
      as.filter = true;
    } else if (arg == "--assembler") {
      if (i + 1 < arguments.size()) as.assembler = arguments[++i];
    } else if (arg == "--x64") {
      flags |= TOOL_X64;
    } else if (arg == "--help") {
      std::fputs(USAGE, stdout);
      return false;
    } else if (starts_with(arg, "--") || !is_assembler_source(arg)) {
      as.big_object = as.big_object || arg == "-mbig-obj";
      as.args.push_back(arg);
    } else {
      take_source(arg, arg_names, inputs, as);
    }
  }
  if (as.assembler.empty()) as.assembler = compose_toolname("as", flags);
  return true;
}

// A stream that the caller closed is no empty one: the mode that reads or
// writes it fails, as the assembler or cat does.
bool streams_usable(const assembly& as) {
  bool reads_input = as.filter || !as.source_seen;
  for (int which : {0, 1}) {
    if (!standard_stream_closed(which) || (which == 0 ? !reads_input : !as.filter)) continue;
    std::fprintf(stderr, "secsplit: cannot %s: %s\n", which == 0 ? "read standard input" : "write standard output",
                 std::strerror(EBADF));
    return false;
  }
  return true;
}

// Standard input rewritten into the assembler's, through a pipe.
int assemble_from_pipe(const assembly& as, const std::string& input, bool read, rewrite_options options) {
  tool_process pipe;
  if (!pipe.start(as.args, tool_process::options::input_pipe())) return tool_status{}.exit_status();
  std::string why;
  options.unchanged_without_file_name = true;
  options.why = &why;
  rewrite_result result = read ? rewrite_text(input, pipe.input(), options) : rewrite_result::no_source;
  if (!read) why = "could not read assembler source";
  tool_status status = pipe.wait();
  if (!why.empty()) {
    if (written(result))
      std::fprintf(stderr, MSG_REST_UNCHANGED, why.c_str());
    else
      std::fprintf(stderr, "secsplit: %s\n", why.c_str());
  }
  // The assembler may have taken a cut-off source for a whole one.
  if (status.ok() && !written(result)) return 1;
  return status.exit_status();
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
  assembly as;
  if (!read_arguments(arguments, flags, as)) return std::fflush(stdout) == 0 ? 0 : 1;
  binary_standard_streams();
  // A split that would take the object past the plain format's limit, where
  // the source alone keeps within it: the big-object format holds it.
  size_t needed = as.sections.input_sections + as.sections.new_sections + IMPLICIT_SECTIONS;
  if (as.source_seen && !as.big_object && needed > COFF_SECTION_LIMIT && split_budget(as.sections.input_sections) > 0)
    as.args.push_back("-mbig-obj");
  if (!streams_usable(as)) return 1;
  // Read whole, the input tells how many items may have sections of their
  // own before the object would pass the limit: beyond it they stay in
  // plain .rdata.
  std::string input;
  bool read = !(as.filter || !as.source_seen) || read_all(stdin, input);
  rewrite_options options;
  options.max_new_sections = as.big_object ? SIZE_MAX : split_budget(count_input_sections(input));
  if (as.filter) {
    rewrite_result result = read ? rewrite_text(input, stdout, options) : rewrite_result::no_source;
    if (!read) std::fputs("secsplit: could not read assembler source\n", stderr);
    if (std::fflush(stdout) != 0) result = rewrite_result::no_output;
    return written(result) ? 0 : 1;
  }
  as.args.insert(as.args.begin(), as.assembler);
  if (as.source_seen) return run_tool(as.args).exit_status();
  return assemble_from_pipe(as, input, read, options);
}

}  // namespace

int main(int argc, char** argv) {
  // Catching here makes sure the stack unwinds, so the copies are removed even when memory runs
  // out.
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fputs(MSG_OUT_OF_MEMORY, stderr);
    return 1;
  }
}
