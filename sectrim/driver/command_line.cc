#include "sectrim/driver/command_line.h"

#include <cstdlib>
#include <new>
#include <set>

#include "common/platform.h"
#include "common/text.h"
#include "common/toolname.h"
#include "sectrim/model/exports.h"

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
    "  --no-archives         leave the members of static libraries as they are\n"
    "\n"
    "Version " PROJECT_VERSION_TEXT "\n"
    "Last compiled on " __DATE__ ".\n";

// The linker's long options that begin with "o": with a single dash they are
// still long options, not "-o" with a name attached.
constexpr std::string_view LONG_O_OPTIONS[] = {"oformat", "omagic", "orphan-handling", "out-implib", "output",
                                               "output-def"};

enum class option { save, rems, help, dcmd, ddis, duse, dmap, dsum, linker, x64, dnrm, no_archives };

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
    {"--no-archives", option::no_archives, OPT_NO_ARCHIVES},
};

const option_entry* find_option(std::string_view arg) {
  for (const option_entry& entry : OPTIONS)
    if (arg == entry.name) return &entry;
  return nullptr;
}

bool takes_value(option id) { return id == option::save || id == option::rems || id == option::linker; }

// The linker's own options that say something about the roots of the link.
// Long options come with one dash or two, their value attached with "=" or
// in the next argument.
enum class linker_option {
  none, entry, undefined, defsym, wrap, script, relocatable, dll, export_all, exclude_all,
  library, library_dir, sysroot, static_only, dynamic, whole, no_whole, group_start, group_end
};

struct linker_option_entry {
  std::string_view name;
  linker_option id;
  bool takes_value;
};

constexpr linker_option_entry LINKER_OPTIONS[] = {
    {"entry", linker_option::entry, true},
    {"undefined", linker_option::undefined, true},
    {"require-defined", linker_option::undefined, true},
    {"defsym", linker_option::defsym, true},
    {"wrap", linker_option::wrap, true},
    {"script", linker_option::script, true},
    {"default-script", linker_option::script, true},
    {"relocatable", linker_option::relocatable, false},
    {"shared", linker_option::dll, false},
    {"dll", linker_option::dll, false},
    {"export-all-symbols", linker_option::export_all, false},
    {"exclude-all-symbols", linker_option::exclude_all, false},
    {"library", linker_option::library, true},
    {"library-path", linker_option::library_dir, true},
    {"sysroot", linker_option::sysroot, true},
    {"Bstatic", linker_option::static_only, false},
    {"static", linker_option::static_only, false},
    {"dn", linker_option::static_only, false},
    {"non_shared", linker_option::static_only, false},
    {"Bdynamic", linker_option::dynamic, false},
    {"dy", linker_option::dynamic, false},
    {"call_shared", linker_option::dynamic, false},
    {"whole-archive", linker_option::whole, false},
    {"no-whole-archive", linker_option::no_whole, false},
    {"start-group", linker_option::group_start, false},
    {"end-group", linker_option::group_end, false},
};

// The option of `arg` and whether its value is the next argument.
linker_option read_linker_option(std::string_view arg, std::string_view& value, bool& takes_next) {
  takes_next = false;
  // Short forms: -e NAME, -u NAME, -T FILE, -dT FILE, -l NAME, -L DIR, -r,
  // -i, -Ur, -( and -).
  if (arg == "-e" || arg == "-u" || arg == "-T" || arg == "-dT" || arg == "-l" || arg == "-L") {
    takes_next = true;
    return arg == "-e"   ? linker_option::entry
           : arg == "-u" ? linker_option::undefined
           : arg == "-l" ? linker_option::library
           : arg == "-L" ? linker_option::library_dir
                         : linker_option::script;
  }
  if (arg == "-r" || arg == "-i" || arg == "-Ur") return linker_option::relocatable;
  if (arg == "-(") return linker_option::group_start;
  if (arg == "-)") return linker_option::group_end;
  if (arg.size() > 2 && (starts_with(arg, "-l") || starts_with(arg, "-L"))) {
    value = arg.substr(2);
    return arg[1] == 'l' ? linker_option::library : linker_option::library_dir;
  }
  if (starts_with(arg, "-T") && arg.size() > 2 && arg[2] != '-' && !starts_with(arg, "-Ttext") &&
      !starts_with(arg, "-Tdata") && !starts_with(arg, "-Tbss") && !starts_with(arg, "-Tldata")) {
    value = arg.substr(2);
    return linker_option::script;
  }
  std::string_view word = starts_with(arg, "--") ? arg.substr(2) : starts_with(arg, "-") ? arg.substr(1) : "";
  if (word.empty()) return linker_option::none;
  std::string_view name = word.substr(0, word.find('='));
  for (const linker_option_entry& entry : LINKER_OPTIONS) {
    if (name != entry.name) continue;
    if (!entry.takes_value) return name.size() == word.size() ? entry.id : linker_option::none;
    if (name.size() < word.size())
      value = word.substr(name.size() + 1);
    else
      takes_next = true;
    return entry.id;
  }
  return linker_option::none;
}

// Where the command line stands as it is read, for the static libraries.
struct archive_state {
  bool static_only = false;
  bool whole = false;
  int group = -1;
  int groups = 0;
};

void take_linker_option(sectrim_command_line& cmd, linker_option id, std::string_view arg, std::string_view value,
                        archive_state& state) {
  switch (id) {
    case linker_option::library: {
      auto input = std::make_unique<archive_input>();
      input->name = value;
      input->search = true;
      input->static_only = state.static_only;
      input->whole = state.whole;
      input->group = state.group;
      cmd.archives.push_back(std::move(input));
      break;
    }
    case linker_option::library_dir:
      cmd.library_dirs.emplace_back(value);
      break;
    case linker_option::sysroot:
      cmd.sysroot = value;
      break;
    case linker_option::static_only:
      state.static_only = true;
      break;
    case linker_option::dynamic:
      state.static_only = false;
      break;
    case linker_option::whole:
      state.whole = true;
      break;
    case linker_option::no_whole:
      state.whole = false;
      break;
    case linker_option::group_start:
      state.group = state.groups++;
      break;
    case linker_option::group_end:
      state.group = -1;
      break;
    case linker_option::entry:
    case linker_option::undefined:
      cmd.linker_roots.emplace_back(value);
      break;
    case linker_option::defsym:
      for (const std::string& name : expression_symbols(value.substr(value.find('=') == std::string_view::npos
                                                                          ? value.size()
                                                                          : value.find('=') + 1)))
        cmd.linker_roots.push_back(name);
      break;
    case linker_option::wrap:
      cmd.wrapped.emplace_back(value);
      break;
    case linker_option::script:
      cmd.linker_script = arg;
      break;
    case linker_option::relocatable:
      cmd.relocatable = true;
      break;
    case linker_option::dll:
      cmd.dll = true;
      break;
    case linker_option::export_all:
      cmd.export_all = true;
      break;
    case linker_option::exclude_all:
      cmd.exclude_all = true;
      break;
    case linker_option::none:
      break;
  }
}

// Whether argument i is the value of an option that names a file the link
// writes ("--output-def x.def").
bool names_an_output(const std::vector<std::string>& args, size_t i) {
  if (i == 0) return false;
  std::string_view before = args[i - 1];
  for (std::string_view option : {"output-def", "out-implib", "Map", "dependency-file", "version-script",
                                  "retain-symbols-file", "dynamic-list", "exclude-symbols", "exclude-libs"})
    if (before == "--" + std::string(option) || before == "-" + std::string(option)) return true;
  return false;
}

bool is_object_file(std::string_view arg) {
  if (arg.size() <= 2 || arg[0] == '-') return false;
  return ends_with_nocase(arg, ".o") || (arg.size() >= 4 && ends_with_nocase(arg, ".obj"));
}

}  // namespace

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
  unsigned linker_flags = resolve_toolname("ld", cmd->own_path);

  cmd->output_name = "a.exe";

  bool after_output_option = false;
  linker_option pending = linker_option::none;  // an option whose value is the next argument
  std::string_view pending_arg;
  archive_state state;
  // The archive an argument just named, for its slot.
  auto last_archive = [&](size_t before) -> archive_input* {
    return cmd->archives.size() > before ? cmd->archives.back().get() : nullptr;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view text = args[i];
    if (after_output_option) {
      // The name after "-o" is the output, whatever it looks like.
      after_output_option = false;
      cmd->output_name = text;
      cmd->linker_args.push_back({text, nullptr, true});
      continue;
    }
    if (pending != linker_option::none) {
      size_t before = cmd->archives.size();
      take_linker_option(*cmd, pending, pending_arg, text, state);
      pending = linker_option::none;
      cmd->linker_args.push_back({text, nullptr, false, last_archive(before)});
      continue;
    }
    if (const option_entry* entry = starts_with(text, "--") ? find_option(text) : nullptr) {
      cmd->flags |= entry->flag;
      if (entry->id == option::x64) linker_flags |= TOOL_X64;
      if (!takes_value(entry->id) || i + 1 >= args.size()) continue;
      const std::string& value = args[++i];
      if (entry->id == option::save) cmd->save_list.push_back(value);
      if (entry->id == option::rems) cmd->removal_list.push_back(value);
      if (entry->id == option::linker) cmd->linker_name = value;
      continue;
    }
    std::string_view name;
    if (output_option(text, name, after_output_option)) {
      if (!after_output_option) cmd->output_name = name;
    } else if (is_object_file(text)) {
      auto* obj = new object_file;
      obj->path = text;
      cmd->objects.emplace_back(obj);
      cmd->object_list.push_back(obj);
      cmd->flags |= OPT_OBJECTS;
      cmd->linker_args.push_back({text, obj});
      continue;
    } else {
      std::string_view value;
      bool takes_next = false;
      size_t before = cmd->archives.size();
      linker_option id = read_linker_option(text, value, takes_next);
      bool input = text.size() > 2 && text[0] != '-' && !names_an_output(args, i);
      if (takes_next) {
        pending = id;
        pending_arg = text;
      } else if (id != linker_option::none) {
        take_linker_option(*cmd, id, text, value, state);
      } else if (input && text.size() > 4 && ends_with_nocase(text, ".def")) {
        cmd->def_files.emplace_back(text);
      } else if (input && (ends_with_nocase(text, ".a") || ends_with_nocase(text, ".lib"))) {
        auto archive = std::make_unique<archive_input>();
        archive->name = text;
        archive->static_only = state.static_only;
        archive->whole = state.whole;
        archive->group = state.group;
        cmd->archives.push_back(std::move(archive));
      } else if (input && text.size() > 4 && ends_with_nocase(text, ".dll") && cmd->unmodelled_input.empty()) {
        cmd->unmodelled_input = text;
      }
      cmd->linker_args.push_back({text, nullptr, false, last_archive(before)});
      continue;
    }
    cmd->linker_args.push_back({text, nullptr});
  }
  if (cmd->linker_name.empty()) cmd->linker_name = compose_toolname("ld", linker_flags);

  return cmd;
}

const std::set<file_id>& input_files(const sectrim_command_line& cmd) {
  if (cmd.inputs) return *cmd.inputs;
  std::set<file_id> ids;
  for (const linker_arg& arg : cmd.linker_args) {
    if (arg.output) continue;
    std::optional<file_id> id = arg.object ? arg.object->file.id() : std::nullopt;
    if (!id) id = identify_file(std::string(arg.text));
    if (id) ids.insert(*id);
  }
  cmd.inputs = std::move(ids);
  return *cmd.inputs;
}

bool names_an_input(const sectrim_command_line& cmd, const std::string& path) {
  std::optional<file_id> id = identify_file(path);
  return id && input_files(cmd).count(*id);
}

std::string free_temp_path(const sectrim_command_line& cmd, const std::string& wanted) {
  size_t mark = wanted.rfind(".-");
  std::string head = wanted.substr(0, mark == std::string::npos ? wanted.size() : mark + 2);
  std::string tail = wanted.substr(head.size());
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
    if (end != jobs && *end == '\0' && n > 0) return static_cast<unsigned>(n);
  }
  return processor_count();
}

void inject_test_fault(std::string_view stage) {
  const char* fault = std::getenv("SECTRIM_TEST_FAULT");
  if (!fault || stage != fault) return;
  run_in_parallel(2, [](unsigned task) {
    if (task == 1) throw std::bad_alloc();
  });
}

void write_usage(std::FILE* out) { std::fputs(USAGE, out); }

void write_echo(const sectrim_command_line& cmd, std::FILE* out) {
  std::fprintf(out, "\nCOMMAND LINE:\n%s ", cmd.own_path.c_str());
  for (const std::string& arg : cmd.arguments) {
    std::fwrite(arg.data(), 1, arg.size(), out);
    std::fputc(' ', out);
  }
  std::fputs("\n", out);
}
