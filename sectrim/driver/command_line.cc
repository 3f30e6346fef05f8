#include "sectrim/driver/command_line.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <set>

#include "common/platform.h"
#include "common/text.h"
#include "common/toolname.h"
#include "sectrim/format/archive.h"
#include "sectrim/format/coff.h"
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
    "  --save <item>         SAVE an item and its dependencies (also --save=<item>)\n"
    "    > <item>: its key (foo for .text$foo), its symbol or a section's full name\n"
    "    > name what is only looked up by name at run time (GetProcAddress)\n"
    "    > the main function gets saved by default\n"
    "  --x64                 use the tools of the 64-bit target (x86_64-pc-mingw32-)\n"
    "  --no-archives         leave the members of static libraries as they are\n"
    "  --why <name>          tell WHY an item, symbol or section stays or goes\n"
    "  --collect2            stand in for collect2: take its own options (-flto...)\n"
    "  --report <file>       write an HTML page on what the link holds and lost\n"
    "  --cache               tell where library copies are kept and what they take (alone)\n"
    "  --cache-clear         remove the kept library copies (alone)\n"
    "\n"
    "Version " PROJECT_VERSION_TEXT "\n"
    "Last compiled on " __DATE__ ".\n";

// The linker's long options that begin with "o": with a single dash they are
// still long options, not "-o" with a name attached.
constexpr std::string_view LONG_O_OPTIONS[] = {"oformat", "omagic", "orphan-handling", "out-implib", "output",
                                               "output-def"};

enum class option { save, rems, help, dcmd, ddis, duse, dmap, dsum, linker, x64, dnrm, no_archives, why, collect2, report };

// `flag` is or-ed into the command line's flags. It is 0 where the option acts through its value
// or, as with --x64, through the linker's tool flags.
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
    {"--why", option::why, 0},
    {"--collect2", option::collect2, OPT_COLLECT2},
    {"--report", option::report, 0},
};

// What the compiler's collect2 takes from its arguments itself, so that the
// linker never sees it: the LTO options (the linker's plugin does the LTO),
// the choice of linker, its own debugging.
struct collect2_option {
  std::string_view text;
  bool prefix;
};
constexpr collect2_option COLLECT2_OPTIONS[] = {
    {"-flto", true}, {"-fno-lto", true}, {"-fuse-ld=", true}, {"-debug", false},
};

bool taken_by_collect2(std::string_view arg) {
  for (const collect2_option& o : COLLECT2_OPTIONS)
    if (o.prefix ? starts_with(arg, o.text) : arg == o.text) return true;
  return false;
}

// Matches the whole word only; the form with "=" comes through attached_value_option, which cuts
// the name off first.
const option_entry* find_option(std::string_view arg) {
  for (const option_entry& entry : OPTIONS)
    if (arg == entry.name) return &entry;
  return nullptr;
}

bool takes_value(option id) {
  return id == option::save || id == option::rems || id == option::linker || id == option::why || id == option::report;
}

// "--save=NAME" and the like: the option, when it is one of ours that takes a value.
const option_entry* attached_value_option(std::string_view arg) {
  // The cut is at the first "=", so a value may hold another: "--why=a=b" asks about "a=b". An
  // option of ours that takes no value gives null here, and "--dmap=x" goes on to the linker.
  size_t equals = arg.find('=');
  if (!starts_with(arg, "--") || equals == std::string_view::npos) return nullptr;
  const option_entry* entry = find_option(arg.substr(0, equals));
  return entry && takes_value(entry->id) ? entry : nullptr;
}

// The linker's own options that say something about the link's inputs or
// roots. Long options come with one dash or two, their value attached with
// "=" or in the next argument.
enum class linker_option {
  none, other_value, entry, undefined, require_defined, defsym, wrap, script, relocatable, dll, export_all, exclude_all,
  library, library_dir, sysroot, static_only, dynamic, whole, no_whole, group_start, group_end,
  auto_import, no_auto_import, stdcall_fixup, no_stdcall_fixup, exclude_libs, no_default_excludes, plugin, plugin_opt,
  gc_sections, no_gc_sections, unmodelled
};

// `takes_value` covers both spellings, attached with "=" or in the next argument;
// read_linker_option finds out which one was used.
struct linker_option_entry {
  std::string_view name;
  linker_option id;
  bool takes_value;
};

constexpr linker_option_entry LINKER_OPTIONS[] = {
    {"entry", linker_option::entry, true},
    {"undefined", linker_option::undefined, true},
    {"require-defined", linker_option::require_defined, true},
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
    {"enable-auto-import", linker_option::auto_import, false},
    {"disable-auto-import", linker_option::no_auto_import, false},
    {"enable-stdcall-fixup", linker_option::stdcall_fixup, false},
    {"disable-stdcall-fixup", linker_option::no_stdcall_fixup, false},
    {"exclude-libs", linker_option::exclude_libs, true},
    {"no-default-excludes", linker_option::no_default_excludes, false},
    {"gc-sections", linker_option::gc_sections, false},
    {"no-gc-sections", linker_option::no_gc_sections, false},
    // Options that change which inputs the link reads or how it resolves
    // them in ways that the analysis does not follow.
    {"just-symbols", linker_option::unmodelled, true},
    {"dll-search-prefix", linker_option::unmodelled, true},
    {"allow-multiple-definition", linker_option::unmodelled, false},
    // Options whose value is the next argument, never an input.
    {"Map", linker_option::other_value, true},
    {"plugin", linker_option::plugin, true},
    {"plugin-opt", linker_option::plugin_opt, true},
    {"output-def", linker_option::other_value, true},
    {"out-implib", linker_option::other_value, true},
    {"dependency-file", linker_option::other_value, true},
    {"version-script", linker_option::other_value, true},
    {"retain-symbols-file", linker_option::other_value, true},
    {"dynamic-list", linker_option::other_value, true},
    {"exclude-symbols", linker_option::other_value, true},
    {"exclude-modules-for-implib", linker_option::other_value, true},
    {"trace-symbol", linker_option::other_value, true},
    {"section-start", linker_option::other_value, true},
    {"architecture", linker_option::other_value, true},
    {"format", linker_option::other_value, true},
    {"oformat", linker_option::other_value, true},
    {"image-base", linker_option::other_value, true},
    {"subsystem", linker_option::other_value, true},
    {"heap", linker_option::other_value, true},
    {"stack", linker_option::other_value, true},
    {"file-alignment", linker_option::other_value, true},
    {"section-alignment", linker_option::other_value, true},
    {"major-os-version", linker_option::other_value, true},
    {"minor-os-version", linker_option::other_value, true},
    {"major-image-version", linker_option::other_value, true},
    {"minor-image-version", linker_option::other_value, true},
    {"major-subsystem-version", linker_option::other_value, true},
    {"minor-subsystem-version", linker_option::other_value, true},
    {"emulation", linker_option::other_value, true},
    {"hash-style", linker_option::other_value, true},
    {"soname", linker_option::other_value, true},
    {"rpath", linker_option::other_value, true},
    {"rpath-link", linker_option::other_value, true},
    {"Ttext", linker_option::other_value, true},
    {"Tdata", linker_option::other_value, true},
    {"Tbss", linker_option::other_value, true},
};

// The option of `arg` and whether its value is the next argument.
linker_option read_linker_option(std::string_view arg, std::string_view& value, bool& takes_next) {
  // `value` is set only when it is attached. With `takes_next` the caller has to hold on to the
  // returned option and supply the next argument as its value.
  takes_next = false;
  // Short forms: -e NAME, -u NAME, -T FILE, -dT FILE, -l NAME, -L DIR, -m
  // EMULATION, -y NAME, -r, -i, -Ur, -( and -).
  if (arg == "-e" || arg == "-u" || arg == "-T" || arg == "-dT" || arg == "-l" || arg == "-L" || arg == "-m" ||
      arg == "-y" || arg == "-R" || arg == "-A" || arg == "-b") {
    // Even the options the model ignores are listed here: without this, the word after "-m" would
    // be opened as if it were an input.
    takes_next = true;
    return arg == "-e"   ? linker_option::entry
           : arg == "-u" ? linker_option::undefined
           : arg == "-l" ? linker_option::library
           : arg == "-L" ? linker_option::library_dir
           : arg == "-R" ? linker_option::unmodelled
           : arg == "-T" || arg == "-dT" ? linker_option::script
                                        : linker_option::other_value;
  }
  if (arg == "-r" || arg == "-i" || arg == "-Ur") return linker_option::relocatable;
  if (arg == "-(") return linker_option::group_start;
  if (arg == "-)") return linker_option::group_end;
  // The bare "-l" and "-L" have returned above, so there is at least one character of value:
  // "-lfoo" gives the library "foo".
  if (arg.size() > 2 && (starts_with(arg, "-l") || starts_with(arg, "-L"))) {
    value = arg.substr(2);
    return arg[1] == 'l' ? linker_option::library : linker_option::library_dir;
  }
  // "-Tlink.ld" names a script with its value attached. The words that begin with -Ttext, -Tdata,
  // -Tbss or -Tldata are kept out, because they would otherwise be read as scripts called "text"
  // and so on.
  if (starts_with(arg, "-T") && arg.size() > 2 && arg[2] != '-' && !starts_with(arg, "-Ttext") &&
      !starts_with(arg, "-Tdata") && !starts_with(arg, "-Tbss") && !starts_with(arg, "-Tldata")) {
    value = arg.substr(2);
    return linker_option::script;
  }
  // A lone "-" or "--", or an argument without a dash, leaves an empty word and is no option.
  std::string_view word = starts_with(arg, "--") ? arg.substr(2) : starts_with(arg, "-") ? arg.substr(1) : "";
  if (word.empty()) return linker_option::none;
  // Only the first "=" separates: "--defsym=a=b" has the name "defsym" and the value "a=b".
  std::string_view name = word.substr(0, word.find('='));
  for (const linker_option_entry& entry : LINKER_OPTIONS) {
    if (name != entry.name) continue;
    // A plain switch with something attached is not the option of the table, so it is passed on
    // without effect on the model.
    if (!entry.takes_value) return name.size() == word.size() ? entry.id : linker_option::none;
    // An "=" with nothing behind it still counts as an attached value: "--entry=" gives an empty
    // one and leaves the next argument alone.
    if (name.size() < word.size())
      value = word.substr(name.size() + 1);
    else
      takes_next = true;
    return entry.id;
  }
  return linker_option::none;
}

// Where the command line stands as it is read, for the static libraries.
struct input_state {
  // Both switches hold from where they stand until their opposites appear. Each library copies
  // them when it is added, so a later "-Bdynamic" does not change the libraries before it.
  bool static_only = false;
  bool whole = false;
};

// `search` is true for a name given with -l and false for a file named directly. The returned
// pointer stays good when the vector grows, because the vector moves the owning pointers and not
// the records.
library_input* add_library(sectrim_command_line& cmd, std::string_view name, bool search, const input_state& state) {
  auto input = std::make_unique<library_input>();
  input->name = name;
  input->search = search;
  input->static_only = state.static_only;
  input->whole = state.whole;
  library_input* added = input.get();
  cmd.link.libraries.push_back(std::move(input));
  // The statement holds the library's place among the objects, groups and definitions; the
  // separate list of libraries alone would lose that order.
  link_statement st(link_statement::kind::library);
  st.library = added;
  cmd.link.statements.push_back(std::move(st));
  return added;
}

// Records a step that needs no record of its own; for a group's start and end the text stays empty
// and the position is all that counts.
void add_statement(sectrim_command_line& cmd, link_statement::kind what, std::string_view text = {}) {
  link_statement st(what);
  st.text = text;
  cmd.link.statements.push_back(std::move(st));
}

// -l, -L and the options that change how the next inputs are read; false
// for any other.
bool take_input_option(sectrim_command_line& cmd, linker_option id, std::string_view value, input_state& state,
                       library_input*& named) {
  switch (id) {
    case linker_option::library:
      named = add_library(cmd, value, true, state);
      break;
    case linker_option::library_dir:
      cmd.link.library_dirs.emplace_back(value);
      break;
    case linker_option::sysroot:
      cmd.link.sysroot = value;
      break;
    case linker_option::static_only:
    case linker_option::dynamic:
      state.static_only = id == linker_option::static_only;
      break;
    case linker_option::whole:
    case linker_option::no_whole:
      state.whole = id == linker_option::whole;
      break;
    case linker_option::group_start:
      add_statement(cmd, link_statement::kind::group_start);
      break;
    case linker_option::group_end:
      add_statement(cmd, link_statement::kind::group_end);
      break;
    default:
      return false;
  }
  return true;
}

// --defsym NAME=EXPRESSION: a definition where the option stands, and the
// names of the expression as roots.
void take_defsym(sectrim_command_line& cmd, std::string_view value) {
  size_t equals = value.find('=');
  std::string_view defined = value.substr(0, equals);
  while (!defined.empty() && is_space(static_cast<unsigned char>(defined.back()))) defined.remove_suffix(1);
  std::vector<std::string> refers =
      expression_symbols(value.substr(equals == std::string_view::npos ? value.size() : equals + 1));
  if (equals != std::string_view::npos) {
    add_statement(cmd, link_statement::kind::define, defined);
    cmd.link.statements.back().refers = refers;
  }
  cmd.linker_roots.insert(cmd.linker_roots.end(), refers.begin(), refers.end());
}

// The options that name roots or change how names resolve; false for any
// other.
bool take_symbol_option(sectrim_command_line& cmd, linker_option id, std::string_view value) {
  switch (id) {
    case linker_option::entry:
      cmd.linker_roots.emplace_back(value);
      cmd.link.entry = std::string(value);
      break;
    case linker_option::undefined:
      cmd.linker_roots.emplace_back(value);
      cmd.link.undefined.emplace_back(value);
      break;
    case linker_option::require_defined:
      cmd.linker_roots.emplace_back(value);
      cmd.link.required.emplace_back(value);
      break;
    case linker_option::defsym:
      take_defsym(cmd, value);
      break;
    case linker_option::wrap:
      cmd.link.wrapped.emplace_back(value);
      break;
    case linker_option::auto_import:
    case linker_option::no_auto_import:
      cmd.link.auto_import = id == linker_option::auto_import;
      break;
    case linker_option::stdcall_fixup:
    case linker_option::no_stdcall_fixup:
      cmd.link.stdcall_fixup = id == linker_option::stdcall_fixup;
      break;
    default:
      return false;
  }
  return true;
}

// The libraries that --exclude-libs names, split at "," and ":".
void take_excluded_libraries(sectrim_command_line& cmd, std::string_view value) {
  for (size_t at = 0; at <= value.size();) {
    size_t end = value.find_first_of(",:", at);
    if (end == std::string_view::npos) end = value.size();
    if (end > at) cmd.excluded_libraries.emplace_back(value.substr(at, end - at));
    at = end + 1;
  }
}

// One -plugin-opt, as the LTO plugin reads it: the options it knows are
// its own, every other goes to lto-wrapper (the first of them is
// lto-wrapper's file).
void take_plugin_option(lto_plugin_options& lto, std::string_view option) {
  static constexpr std::string_view OWN[] = {"-linker-output-known", "-linker-output-auto-nolto-rel",
                                             "-linker-output-auto-notlo-rel", "-debug", "-v", "--verbose",
                                             "-save-temps", "-nop"};
  if (starts_with(option, "-pass-through=")) {
    lto.pass_through.emplace_back(option.substr(14));
  } else if (std::find(std::begin(OWN), std::end(OWN), option) != std::end(OWN) || starts_with(option, "-sym-style=") ||
             starts_with(option, "-ltrans-objects=")) {
    lto.own.emplace_back(option);
  } else {
    lto.wrapper_argv.emplace_back(option);
    if (starts_with(option, "-fresolution=")) lto.resolution = std::string(option.substr(13));
  }
}

// What the output is, what the linker exports or collects, and what the
// model cannot follow.
void take_output_option(sectrim_command_line& cmd, linker_option id, std::string_view arg, std::string_view value) {
  switch (id) {
    case linker_option::script:
      if (cmd.unmodelled.empty()) cmd.unmodelled = "the linker script that " + std::string(arg) + " gives cannot be followed";
      break;
    case linker_option::unmodelled:
      if (cmd.unmodelled.empty()) cmd.unmodelled = "the linker's option " + std::string(arg) + " is not modelled";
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
    case linker_option::exclude_libs:
      take_excluded_libraries(cmd, value);
      break;
    case linker_option::no_default_excludes:
      cmd.default_excludes = false;
      break;
    case linker_option::gc_sections:
    case linker_option::no_gc_sections:
      cmd.gc_sections = id == linker_option::gc_sections;
      break;
    case linker_option::plugin:
      // The compiler's LTO plugin takes only LTO objects, which the analysis
      // refuses itself; another plugin may take anything.
      if (!starts_with(base_name(value), "liblto_plugin") && cmd.unmodelled.empty())
        cmd.unmodelled = "the linker's plugin " + std::string(value) + " is not modelled";
      cmd.lto.plugin = value;
      break;
    case linker_option::plugin_opt:
      take_plugin_option(cmd.lto, value);
      break;
    default:
      break;
  }
}

// Takes one of the linker's options; the library that it names, if any.
library_input* take_linker_option(sectrim_command_line& cmd, linker_option id, std::string_view arg,
                                  std::string_view value, input_state& state) {
  library_input* named = nullptr;
  if (!take_input_option(cmd, id, value, state, named) && !take_symbol_option(cmd, id, value))
    take_output_option(cmd, id, arg, value);
  return named;
}

// No test for a leading dash is needed, because options have been sorted out before an argument
// gets here. A bare ".o" is too short to be an object.
bool is_object_file(std::string_view arg) {
  if (arg.size() <= 2) return false;
  return ends_with_nocase(arg, ".o") || (arg.size() >= 4 && ends_with_nocase(arg, ".obj"));
}

// What an input file of no known extension is, by its first bytes, as the
// linker tells it.
enum class input_kind { object, library, other, missing };
// Only the first eight bytes are read, in binary mode. A file that cannot be opened is told apart
// from one of unknown content, since only the latter makes the link unmodelled.
input_kind sniff_input(const std::string& path) {
  file_ptr file(open_file(path, "rb"));
  if (!file) return input_kind::missing;
  char head[8] = {};
  size_t n = std::fread(head, 1, sizeof head, file.get());
  std::string_view bytes(head, n);
  if (ar::is_archive(bytes)) return input_kind::library;
  // Bytes 2 and 3 are looked at as well, hence at least four must have been read; a shorter file
  // is `other` unless it passed as an archive.
  if (n >= 4 && (coff::read16(head) == coff::MACHINE_I386 || coff::read16(head) == coff::MACHINE_AMD64 ||
                 (coff::read16(head) == 0 && coff::read16(head + 2) == 0xFFFF)))
    return input_kind::object;
  return input_kind::other;
}

// cmd.objects owns the record, while object_list, the statement and the caller's slot point to it.
// The object thus has one state, seen alike from the list, the modelled link and the linker's
// arguments.
object_file* add_object(sectrim_command_line& cmd, std::string_view path) {
  auto* obj = new object_file;
  obj->path = path;
  cmd.objects.emplace_back(obj);
  cmd.object_list.push_back(obj);
  cmd.flags |= OPT_OBJECTS;
  link_statement st(link_statement::kind::object);
  st.object = obj;
  cmd.link.statements.push_back(std::move(st));
  return obj;
}

// An input file named on the command line: an object, a library, a
// module-definition file, or something the linker reads that the analysis
// does not follow (a DLL, a linker script).
void take_input(sectrim_command_line& cmd, std::string_view text, const input_state& state, linker_arg& slot) {
  std::string path(text);
  if (is_object_file(text)) {
    slot.object = add_object(cmd, text);
  } else if (ends_with_nocase(text, ".def")) {
    cmd.def_files.push_back(path);
    add_statement(cmd, link_statement::kind::def_file, text);
  } else if (ends_with_nocase(text, ".dll")) {
    slot.library = add_library(cmd, text, false, state);
  } else if ((ends_with_nocase(text, ".a") || ends_with_nocase(text, ".lib")) && sniff_input(path) != input_kind::object) {
    // The linker tells an object from a library by its first bytes, not by
    // its name.
    slot.library = add_library(cmd, text, false, state);
  } else {
    switch (sniff_input(path)) {
      case input_kind::object:
        slot.object = add_object(cmd, text);
        break;
      case input_kind::library:
        slot.library = add_library(cmd, text, false, state);
        break;
      case input_kind::other:
        if (cmd.unmodelled.empty()) cmd.unmodelled = "the link reads " + path + ", which sectrim does not model";
        break;
      case input_kind::missing:
        break;  // the linker will say so
    }
  }
}

}  // namespace

// Gives true for an output option. `takes_next` then says that the name is the following argument;
// otherwise `name` holds it. On false both the name and the argument are left for other readers.
bool output_option(std::string_view arg, std::string_view& name, bool& takes_next) {
  takes_next = false;
  // The linker reads its long options after one dash too.
  std::string_view long_form = starts_with(arg, "--") ? arg.substr(2) : starts_with(arg, "-") ? arg.substr(1) : "";
  if (arg == "-o" || long_form == "output") {
    takes_next = true;
    return true;
  }
  // Seven characters are cut, the length of "output=": both "--output=x.exe" and "-output=x.exe"
  // give "x.exe".
  if (starts_with(long_form, "output=")) {
    name = long_form.substr(7);
    return true;
  }
  // A word with two dashes fails this test at its second character, so "--output-def" is not
  // mistaken for an output name.
  if (!starts_with(arg, "-o") || arg.size() == 2) return false;
  // "-o" with the name attached, unless the word begins one of the linker's
  // long options ("-oformat", "-out-implib").
  std::string_view word = long_form.substr(0, long_form.find('='));
  // The typed word has to begin a long option, and may be shorter than it. "-out-implib=x" is cut
  // to "out-implib" and refused; "-oprog.exe" begins none of them and names "prog.exe".
  for (std::string_view long_option : LONG_O_OPTIONS)
    if (starts_with(long_option, word)) return false;
  name = arg.substr(2);
  return true;
}

namespace {

void take_value(sectrim_command_line& cmd, option id, std::string_view value) {
  if (id == option::save) cmd.save_list.emplace_back(value);
  if (id == option::rems) cmd.removal_list.emplace_back(value);
  if (id == option::linker) cmd.linker_name = value;
  if (id == option::why) cmd.why_list.emplace_back(value);
  if (id == option::report) cmd.report_path = value;
}

}  // namespace

// One of sectrim's own options, with its value; false when args[i] is none.
bool take_own_option(sectrim_command_line& cmd, const std::vector<std::string>& args, size_t& i,
                     unsigned& linker_flags) {
  std::string_view text = args[i];
  const option_entry* entry = starts_with(text, "--") ? find_option(text) : nullptr;
  if (!entry) {
    const option_entry* attached = attached_value_option(text);
    if (attached) take_value(cmd, attached->id, text.substr(attached->name.size() + 1));
    return attached != nullptr;
  }
  cmd.flags |= entry->flag;
  if (entry->id == option::x64) linker_flags |= TOOL_X64;
  if (!takes_value(entry->id)) return true;
  // No name begins with "-": one there is an option that the value was
  // forgotten before.
  if (i + 1 >= args.size() || starts_with(args[i + 1], "-")) {
    if (cmd.usage_error.empty()) cmd.usage_error = std::string(entry->name) + " needs a value after it";
    return true;
  }
  take_value(cmd, entry->id, args[++i]);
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
  input_state state;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view text = args[i];
    linker_arg slot{text};
    if (after_output_option) {
      // The name after "-o" is the output, whatever it looks like.
      after_output_option = false;
      cmd->output_name = text;
      slot.output = true;
    } else if (pending != linker_option::none) {
      slot.library = take_linker_option(*cmd, pending, pending_arg, text, state);
      slot.library_value = slot.library != nullptr;
      pending = linker_option::none;
    } else if ((cmd->flags & OPT_COLLECT2) && taken_by_collect2(text)) {
      continue;
    } else if (take_own_option(*cmd, args, i, linker_flags)) {
      continue;
    } else if (std::string_view name; output_option(text, name, after_output_option)) {
      if (!after_output_option) cmd->output_name = name;
    } else if (text.size() > 1 && text[0] == '-') {
      if (text == "--version" || text == "-version" || text == "-v" || text == "-V") cmd->flags |= OPT_VERSION;
      std::string_view value;
      bool takes_next = false;
      linker_option id = read_linker_option(text, value, takes_next);
      if (takes_next) {
        pending = id;
        pending_arg = text;
      } else {
        slot.library = take_linker_option(*cmd, id, text, value, state);
      }
    } else if (!text.empty()) {
      take_input(*cmd, text, state, slot);
    }
    cmd->linker_args.push_back(slot);
  }
  if (cmd->linker_name.empty()) {
    cmd->linker_name = compose_toolname("ld", linker_flags);
    cmd->linker_derived = true;
  }

  return cmd;
}

// The set is built on the first call and kept in `cmd`, so later calls cost no file access. It
// also stays as it was then: files that appear afterwards are not in it, and the returned
// reference lasts no longer than `cmd`.
const std::set<file_id>& input_files(const sectrim_command_line& cmd) {
  if (cmd.inputs) return *cmd.inputs;
  std::set<file_id> ids;
  for (const linker_arg& arg : cmd.linker_args) {
    if (arg.output) continue;
    // An object's record is asked for its identity first, and the path is looked up only when the
    // record has none. Arguments that yield no identity either way are left out.
    std::optional<file_id> id = arg.object ? arg.object->file.id() : std::nullopt;
    if (!id) id = identify_file(std::string(arg.text));
    if (id) ids.insert(*id);
  }
  cmd.inputs = std::move(ids);
  return *cmd.inputs;
}

// Goes by the identity of the file, so an input is recognised under a different spelling of its
// path. If `path` has no identity, the answer is no.
bool names_an_input(const sectrim_command_line& cmd, const std::string& path) {
  std::optional<file_id> id = identify_file(path);
  return id && input_files(cmd).count(*id);
}

std::string free_temp_path(const sectrim_command_line& cmd, const std::string& wanted, bool free_on_disk) {
  size_t mark = wanted.rfind(".-");
  std::string head = wanted.substr(0, mark == std::string::npos ? wanted.size() : mark + 2);
  std::string tail = wanted.substr(head.size());
  auto taken = [&](const std::string& path) {
    for (const object_file* obj : cmd.object_list)
      if (equals_nocase(path, obj->path)) return true;
    for (const linker_arg& arg : cmd.linker_args)
      if (equals_nocase(path, arg.text)) return true;
    return names_an_input(cmd, path) || (free_on_disk && name_taken(path));
  };
  std::string path = wanted;
  for (unsigned n = 2; taken(path); ++n) path = head + std::to_string(n) + "-" + tail;
  return path;
}

bool test_fault(std::string_view stage) {
  const char* fault = std::getenv("SECTRIM_TEST_FAULT");
  return fault && stage == fault;
}

void inject_test_fault(std::string_view stage) {
  if (!test_fault(stage)) return;
  run_in_parallel(2, [](unsigned task) {
    if (task == 1) throw std::bad_alloc();
  });
}

void write_usage(std::FILE* out) { std::fputs(USAGE, out); }

// Prints the arguments as they were received, sectrim's own options included, and not the list
// meant for the linker. They are separated by blanks without quoting, so an argument that holds a
// blank looks like two.
void write_echo(const sectrim_command_line& cmd, std::FILE* out) {
  std::fprintf(out, "\nCOMMAND LINE:\n%s ", cmd.own_path.c_str());
  for (const std::string& arg : cmd.arguments) {
    std::fwrite(arg.data(), 1, arg.size(), out);
    std::fputc(' ', out);
  }
  std::fputs("\n", out);
}
