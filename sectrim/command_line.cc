#include "sectrim/command_line.h"

#include <cstring>
#include <string_view>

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
    "  --linker <filename>   use alternative LINKER (default: ld)\n"
    "  --dnrm                Do Not ReMove any sections\n"
    "  --rems <section>      REMoVe a Section\n"
    "  --save <item>         SAVE an item and its dependencies\n"
    "    > just pass the decorated variable/function name, not the section\n"
    "    > the main function gets saved by default\n"
    "\n"
    "Version 1.22 mod\n"
    "Last compiled on " __DATE__ ".\n";

const char* const DEFAULT_ROOTS[] = {"main", "WinMain", "DllMain"};

enum class option { save, rems, help, dcmd, ddis, duse, dmap, linker, x64, dnrm, none };

struct option_entry {
  std::string_view name;
  option id;
  unsigned flag;
};

// In the order in which an argument is compared with them.
constexpr option_entry OPTIONS[] = {
    {"--save", option::save, 0},      {"--rems", option::rems, 0},
    {"--help", option::help, OPT_HELP}, {"--dcmd", option::dcmd, OPT_DCMD},
    {"--ddis", option::ddis, OPT_DDIS}, {"--duse", option::duse, OPT_DUSE},
    {"--dmap", option::dmap, OPT_DMAP}, {"--linker", option::linker, 0},
    {"--x64", option::x64, 0},        {"--dnrm", option::dnrm, OPT_DNRM},
};

const option_entry* find_option(std::string_view arg) {
  for (const option_entry& entry : OPTIONS)
    if (arg == entry.name) return &entry;
  return nullptr;
}

bool takes_value(option id) {
  return id == option::save || id == option::rems || id == option::linker;
}

bool is_object_file(std::string_view arg) {
  if (arg.size() <= 2 || arg[0] == '-') return false;
  return ends_with_nocase(arg, ".o") || (arg.size() >= 4 && ends_with_nocase(arg, ".obj"));
}

}  // namespace

std::unique_ptr<sectrim_command_line> read_command_line(int argc, char** argv) {
  auto cmd = std::make_unique<sectrim_command_line>();
  cmd->own_path = argc > 0 ? argv[0] : "";
  unsigned linker_flags = resolve_toolname("ld", cmd->own_path);
  cmd->objdump_name = compose_toolname("objdump", resolve_toolname("objdump", cmd->own_path));
  cmd->objcopy_name = compose_toolname("objcopy", resolve_toolname("objcopy", cmd->own_path));

  cmd->output_name = "a.exe";
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "-o") == 0) cmd->output_name = argv[i + 1];

  for (const char* root : DEFAULT_ROOTS) list_insert(cmd->root_list.get(), const_cast<char*>(root));

  bool after_output_option = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    cmd->arguments.push_back(arg);
    std::string_view text(arg);
    bool is_output = after_output_option;
    after_output_option = false;
    if (starts_with(text, "--")) {
      if (const option_entry* entry = find_option(text)) {
        cmd->flags |= entry->flag;
        if (entry->id == option::x64) linker_flags |= TOOL_X64;
        if (!takes_value(entry->id) || i + 1 >= argc) continue;
        const char* value = argv[++i];
        cmd->arguments.push_back(value);
        if (entry->id == option::save) list_insert(cmd->root_list.get(), const_cast<char*>(value));
        if (entry->id == option::rems) list_insert(cmd->removal_list.get(), const_cast<char*>(value));
        if (entry->id == option::linker) cmd->linker_name = value;
        continue;
      }
    } else if (text == "-o") {
      after_output_option = true;
    } else if (is_object_file(text)) {
      object_file* obj = object_file_new(arg, cmd->output_name);
      cmd->objects.emplace_back(obj);
      list_insert(cmd->object_list.get(), obj);
      cmd->flags |= OPT_OBJECTS;
      // The output name always reaches the linker as written, even when it
      // looks like an object file.
      cmd->linker_args.push_back({arg, is_output ? nullptr : obj});
      continue;
    }
    cmd->linker_args.push_back({arg, nullptr});
  }
  if (cmd->linker_name.empty()) cmd->linker_name = compose_toolname("ld", linker_flags);
  make_stripped_paths_unique(cmd->object_list.get(), cmd->output_name);
  return cmd;
}

void write_usage(std::FILE* out) { std::fputs(USAGE, out); }

void write_echo(const sectrim_command_line& cmd, std::FILE* out) {
  std::fprintf(out, "\nCOMMAND LINE:\n%s ", cmd.own_path.c_str());
  for (const char* arg : cmd.arguments) std::fprintf(out, "%s ", arg);
  std::fputs("\n", out);
}
