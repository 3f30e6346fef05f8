/*
 * Sorts the arguments into sectrim's own options, the output name, object files and everything
 * else, keeping what the linker is to receive in its original order. Temporary names are then
 * chosen against the files found: the identities of the inputs are gathered after the last
 * argument is read and before any stripped path is settled. The remaining functions read
 * environment settings or print.
 */
#include "sectrim/command_line.h"

#include <cstdlib>
#include <new>
#include <set>

#include "common/platform.h"
#include "common/text.h"
#include "common/toolname.h"

namespace {

const char* const USAGE =
    "Usage: sectrim [options] file...\n"
    "Options:\n"
    "  --help                display this HELP\n"
    "  --dcmd                Dumps the ComManD line\n"
    "  --ddis                Dumps DIScarded sections\n"
    "  --duse                Dumps USEd sections\n"
    "  --dmap                Dump the dependency MAP\n"
    "  --dsum                Dumps a SUMmary of what was removed\n"
    "  --linker <filename>   use alternative LINKER (default: ld)\n"
    "  --dnrm                Do Not ReMove any sections\n"
    "  --rems <section>      REMoVe a Section\n"
    "  --save <item>         SAVE an item and its dependencies\n"
    "    > just pass the decorated variable/function name, not the section\n"
    "    > the main function gets saved by default\n"
    "  --x64                 use the tools of the 64-bit target (x86_64-pc-mingw32-)\n"
    "\n"
    "Version " PROJECT_VERSION_TEXT "\n"
    "Last compiled on " __DATE__ ".\n";

const char* const DEFAULT_ROOTS[] = {"main", "WinMain", "DllMain"};

// The linker's long options that begin with "o": with a single dash they are
// still long options, not "-o" with a name attached.
constexpr std::string_view LONG_O_OPTIONS[] = {"oformat", "omagic", "orphan-handling", "out-implib", "output",
                                               "output-def"};

enum class option { save, rems, help, dcmd, ddis, duse, dmap, dsum, linker, x64, dnrm };

// `flag` is or-ed into the command line's flags; it is 0 for the options that act in another way,
// so the same statement serves all entries.
struct option_entry {
  std::string_view name;
  option id;
  unsigned flag;
};

// In the order in which an argument is compared with them.
constexpr option_entry OPTIONS[] = {
    {"--save", option::save, 0},        {"--rems", option::rems, 0},
    {"--help", option::help, OPT_HELP}, {"--dcmd", option::dcmd, OPT_DCMD},
    {"--ddis", option::ddis, OPT_DDIS}, {"--duse", option::duse, OPT_DUSE},
    {"--dmap", option::dmap, OPT_DMAP}, {"--dsum", option::dsum, OPT_DSUM},
    {"--linker", option::linker, 0},
    {"--x64", option::x64, 0},          {"--dnrm", option::dnrm, OPT_DNRM},
};

// Only the whole word matches. "--save=x" therefore finds nothing here and goes on to the linker
// as it stands.
const option_entry* find_option(std::string_view arg) {
  for (const option_entry& entry : OPTIONS)
    if (arg == entry.name) return &entry;
  return nullptr;
}

bool takes_value(option id) { return id == option::save || id == option::rems || id == option::linker; }

// The leading dash is excluded so that an option ending in ".o" is not taken for a file, and a
// bare ".o" is too short to be one.
bool is_object_file(std::string_view arg) {
  if (arg.size() <= 2 || arg[0] == '-') return false;
  return ends_with_nocase(arg, ".o") || (arg.size() >= 4 && ends_with_nocase(arg, ".obj"));
}

}  // namespace

// On true, either `name` holds the attached name or `takes_next` says that it is the next
// argument; in the second case `name` is left alone.
bool output_option(std::string_view arg, std::string_view& name, bool& takes_next) {
  takes_next = false;
  // The linker reads its long options after one dash too.
  std::string_view long_form = starts_with(arg, "--") ? arg.substr(2) : starts_with(arg, "-") ? arg.substr(1) : "";
  if (arg == "-o" || long_form == "output") {
    takes_next = true;
    return true;
  }
  if (starts_with(long_form, "output=")) {
    name = long_form.substr(7);
    return true;
  }
  if (!starts_with(arg, "-o") || arg.size() == 2) return false;
  // "-o" with the name attached, unless the word begins one of the linker's
  // long options ("-oformat", "-out-implib").
  std::string_view word = long_form.substr(0, long_form.find('='));
  // The word has to be a prefix of a long option, not equal to it: "-out" begins "out-implib" and
  // is refused, while "-oa.exe" begins none of them and yields "a.exe".
  for (std::string_view long_option : LONG_O_OPTIONS)
    if (starts_with(long_option, word)) return false;
  name = arg.substr(2);
  return true;
}

std::unique_ptr<sectrim_command_line> read_command_line(std::string_view own_path, std::vector<std::string> arguments) {
  auto cmd = std::make_unique<sectrim_command_line>();
  cmd->own_path = own_path;
  cmd->arguments = std::move(arguments);
  const std::vector<std::string>& args = cmd->arguments;
  // Only the flags are settled here. The linker's name waits until all arguments are read, because
  // --x64 may add a flag and --linker may replace the name.
  unsigned linker_flags = resolve_toolname("ld", cmd->own_path);
  cmd->objdump_name = compose_toolname("objdump", resolve_toolname("objdump", cmd->own_path));
  cmd->objcopy_name = compose_toolname("objcopy", resolve_toolname("objcopy", cmd->own_path));

  cmd->output_name = "a.exe";
  for (const char* root : DEFAULT_ROOTS) cmd->root_list.insert(root);

  bool after_output_option = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view text = args[i];
    if (after_output_option) {
      // The name after "-o" is the output, whatever it looks like.
      after_output_option = false;
      cmd->output_name = text;
      // The third field marks the slot as the output, which keeps a file left there by an earlier
      // link out of the set of inputs below.
      cmd->linker_args.push_back({text, nullptr, true});
      continue;
    }
    // sectrim's own options end in `continue` and so never reach linker_args; the linker would not
    // know them.
    if (const option_entry* entry = starts_with(text, "--") ? find_option(text) : nullptr) {
      cmd->flags |= entry->flag;
      if (entry->id == option::x64) linker_flags |= TOOL_X64;
      if (!takes_value(entry->id) || i + 1 >= args.size()) continue;
      const std::string& value = args[++i];
      if (entry->id == option::save) cmd->root_list.insert(value);
      if (entry->id == option::rems) cmd->removal_list.insert(value);
      if (entry->id == option::linker) cmd->linker_name = value;
      continue;
    }
    std::string_view name;
    // An output option still goes to the linker through the push at the end of the loop. With a
    // separate name, the next round handles that name.
    if (output_option(text, name, after_output_option)) {
      if (!after_output_option) cmd->output_name = name;
    } else if (is_object_file(text)) {
      auto* obj = new object_file;
      obj->path = text;
      // `objects` owns the record; object_list and the linker's slot only point to it, so they are
      // valid as long as the command line is.
      cmd->objects.emplace_back(obj);
      cmd->object_list.insert(obj);
      cmd->flags |= OPT_OBJECTS;
      cmd->linker_args.push_back({text, obj});
      continue;
    }
    cmd->linker_args.push_back({text, nullptr});
  }
  if (cmd->linker_name.empty()) cmd->linker_name = compose_toolname("ld", linker_flags);

  // Arguments that cannot be identified as files, such as plain options, simply add nothing. The
  // set has to be complete before the call below, which picks stripped paths with it in hand.
  for (const linker_arg& arg : cmd->linker_args)
    if (!arg.output)
      if (std::optional<file_id> id = identify_file(std::string(arg.text))) cmd->inputs.insert(*id);
  make_stripped_paths_unique(cmd->object_list, cmd->output_name, cmd->inputs);
  return cmd;
}

// Compares file identities, not spellings, so another way of writing an input's path is recognised
// too. A path without an identity names no input.
bool names_an_input(const sectrim_command_line& cmd, const std::string& path) {
  std::optional<file_id> id = identify_file(path);
  return id && cmd.inputs.count(*id);
}

std::string free_temp_path(const sectrim_command_line& cmd, const std::string& wanted) {
  // The number goes right after the last ".-": "a.-b.o" splits into "a.-" and "b.o", and the
  // second try is "a.-2-b.o". Without that mark the whole name is the head and the number follows
  // it.
  size_t mark = wanted.rfind(".-");
  std::string head = wanted.substr(0, mark == std::string::npos ? wanted.size() : mark + 2);
  std::string tail = wanted.substr(head.size());
  // Spellings are compared first, without regard to case, because a path may be spoken for before
  // a file exists there; the identity check then catches existing inputs under other spellings.
  auto taken = [&](const std::string& path) {
    for (const object_file* obj : cmd.object_list)
      if (equals_nocase(path, obj->path) || equals_nocase(path, obj->stripped_path)) return true;
    for (const linker_arg& arg : cmd.linker_args)
      if (equals_nocase(path, arg.text)) return true;
    return names_an_input(cmd, path);
  };
  std::string path = wanted;
  for (unsigned n = 2; taken(path); ++n) path = head + std::to_string(n) + "-" + tail;
  return path;
}

unsigned job_count() {
  if (const char* jobs = std::getenv("SECTRIM_JOBS")) {
    char* end = nullptr;
    long n = std::strtol(jobs, &end, 10);
    // The whole value must be a positive number: "8" gives 8, while "8x", "0", "-1" and an empty
    // value fall through to the processor count.
    if (end != jobs && *end == '\0' && n > 0) return static_cast<unsigned>(n);
  }
  return processor_count();
}

void inject_test_fault(std::string_view stage) {
  const char* fault = std::getenv("SECTRIM_TEST_FAULT");
  if (!fault || stage != fault) return;
  // The exception is thrown in the second of two parallel tasks, so that it takes the way a
  // failure inside run_in_parallel takes.
  run_in_parallel(2, [](unsigned task) {
    if (task == 1) throw std::bad_alloc();
  });
}

void write_usage(std::FILE* out) { std::fputs(USAGE, out); }

void write_echo(const sectrim_command_line& cmd, std::FILE* out) {
  std::fprintf(out, "\nCOMMAND LINE:\n%s ", cmd.own_path.c_str());
  for (const std::string& arg : cmd.arguments) {
    // Written by length and not as a format, so a "%" in an argument comes out as it is.
    std::fwrite(arg.data(), 1, arg.size(), out);
    std::fputc(' ', out);
  }
  std::fputs("\n", out);
}
