#include "sectrim/driver/lto_step.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>

#include "common/platform.h"
#include "common/text.h"
#include "common/toolname.h"
#include "sectrim/driver/pipeline.h"
#include "sectrim/format/archive_writer.h"
#include "sectrim/model/lto_resolution.h"

namespace {

// What the linker's options say of the link, as the resolution needs it;
// --save names are kept from outside.
bool facts_of(const sectrim_command_line& cmd, lto_link_facts& facts, std::string& why) {
  if (cmd.relocatable || cmd.export_all) {
    why = std::string(cmd.relocatable ? "a partial link" : "--export-all-symbols") + " of LTO code is not followed";
    return false;
  }
  facts.dll = cmd.dll;
  facts.outside = cmd.link.undefined;
  facts.outside.insert(facts.outside.end(), cmd.link.required.begin(), cmd.link.required.end());
  // A --save name as written, or (on the 32-bit target) without its "_".
  bool decorated = !cmd.object_list.empty() && cmd.object_list[0]->decorated();
  for (const std::string& name : cmd.save_list) {
    facts.outside.push_back(name);
    if (decorated) facts.outside.push_back("_" + name);
  }
  if (!cmd.link.entry.empty()) facts.outside.push_back(cmd.link.entry);
  return true;
}

// The plain link's walk over the LTO objects' symbol tables.
bool walk_plain_link(const sectrim_command_line& cmd, tool_runner& tools, analysis& run, std::string& why) {
  run.read_lto = true;
  if (!read_objects(run, why)) return false;
  uint16_t machine = run.objects.empty() ? 0 : run.objects[0]->coff.machine();
  return open_libraries(cmd.link, machine, [&] { return default_folders(cmd, tools); }, run.libraries, why) &&
         pull_members(cmd.link, cmd.link.stdcall_fixup, run, why);
}

// lto-wrapper's command: its own options as the plugin got them, with our
// resolution file, the kind of output unless the driver said it, the LTO
// files in the order the linker reads them.
std::vector<std::string> wrapper_command(const sectrim_command_line& cmd, const std::string& resolution,
                                         const std::vector<lto_file_resolution>& files) {
  std::vector<std::string> argv;
  for (const std::string& arg : cmd.lto.wrapper_argv)
    argv.push_back(starts_with(arg, "-fresolution=") ? "-fresolution=" + resolution : arg);
  bool known = std::find(cmd.lto.own.begin(), cmd.lto.own.end(), "-linker-output-known") != cmd.lto.own.end();
  if (!known) argv.emplace_back(cmd.dll ? "-flinker-output=dyn" : "-flinker-output=exec");
  for (const lto_file_resolution& f : files) argv.push_back(f.name);
  return argv;
}

bool write_text(const std::string& path, const std::string& text, std::string& why) {
  std::string error;
  std::FILE* f = create_temp_file(path, error);
  bool ok = f && std::fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = (f && std::fclose(f) == 0) && ok;
  if (!ok) why = "could not write the LTO resolution file " + (error.empty() ? path : error);
  return ok;
}

// The compiler driver that lto-wrapper is to run for its compiles: when
// the link came through a wrapper folder (sectrim stands in its `ld`), that
// folder's driver of the same name, so that the LTO output is assembled
// through secsplit like any other object. Empty: the one the compiler named
// (also for a folder whose name make cannot run a program from).
std::string wrapped_driver(const sectrim_command_line& cmd) {
  const char* driver = std::getenv("COLLECT_GCC");
  std::string_view own = base_name(cmd.own_path);
  if (!driver || !*driver || own.size() == cmd.own_path.size()) return {};
  std::string candidate = cmd.own_path.substr(0, cmd.own_path.size() - own.size()) + std::string(base_name(driver));
  // lto-wrapper may run its compiles through make, whose commands take no
  // such characters in a program's name: the compiler's own driver then.
  if (candidate == driver || candidate.find_first_of(" \t\n'\"\\$#%;&|<>()*?[]{}`~") != std::string::npos) return {};
  std::FILE* f = open_file(candidate, "rb");
  if (!f) return {};
  char head[128] = {};
  size_t got = std::fread(head, 1, sizeof head - 1, f);
  std::fclose(f);
  return std::string_view(head, got).find("# mingw-wrap driver:") != std::string_view::npos ? candidate : std::string();
}

// Runs lto-wrapper with its temporary files in the run's folder `folder`;
// the objects it made, one per line of what it says.
bool run_wrapper(const std::vector<std::string>& argv, const std::string& folder, const std::string& driver,
                 tool_runner& tools, std::vector<std::string>& objects, std::string& why) {
  std::string said;
  bool ran = false;
  {
    scoped_environment tmpdir("TMPDIR", folder);
    std::optional<scoped_environment> compiler;
    if (!driver.empty()) compiler.emplace("COLLECT_GCC", driver);
    ran = tools.capture(argv, said);
  }
  adopt_folder_files(folder);
  if (!ran) {
    why = "lto-wrapper (" + argv[0] + ") failed";
    return false;
  }
  for (size_t at = 0; at < said.size();) {
    size_t end = said.find('\n', at);
    if (end == std::string::npos) end = said.size();
    std::string line = said.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) objects.push_back(line);
    at = end + 1;
  }
  if (objects.empty()) why = "lto-wrapper made no object";
  return !objects.empty();
}

// Whether member m of `lib` holds LTO code; false when it cannot be read
// as an object (an import header, say).
bool member_holds_lto(library& lib, uint32_t m) {
  std::string_view bytes;
  std::string error;
  if (!lib.member_bytes(m, bytes, error) || coff::is_import_header(bytes)) return false;
  coff::object c;
  return c.parse(bytes, error) && lto::holds_lto(c);
}

// A copy of `lib` at `path` without its members of LTO code, whose code the
// step's output holds: the linker then pulls none of them in for a name
// that the LTO code left to a definition elsewhere.
bool write_library_without_lto(library& lib, const std::string& path, std::string& why) {
  if (!lib.index.read_member(0, why)) return false;
  ar::archive_builder builder;
  builder.keep_long_names(lib.index.long_names());
  const uint32_t NONE = UINT32_MAX;
  std::vector<uint32_t> numbers(lib.index.members().size(), NONE);
  uint32_t next = 0;
  for (uint32_t m = 0; m < numbers.size(); ++m) {
    if (!lib.index.read_member(m, why)) return false;
    if (member_holds_lto(lib, m)) continue;
    builder.add_original_member(lib.index.member_whole(m));
    numbers[m] = next++;
  }
  for (const ar::index_entry& e : lib.index.index())
    if (numbers[e.member] != NONE) builder.add_index(e.name, numbers[e.member]);
  std::string error;
  std::FILE* out = builder.finish(error) ? create_temp_file(path, error) : nullptr;
  bool ok = out != nullptr;
  for (std::string_view piece : builder.pieces())
    ok = ok && std::fwrite(piece.data(), 1, piece.size(), out) == piece.size();
  ok = (out && std::fclose(out) == 0) && ok;
  if (!ok) why = "could not write a copy of " + lib.path + " without its LTO members: " + (error.empty() ? path : error);
  return ok;
}

// Copies of the libraries that the plain link pulls LTO members from,
// without them, in the step's folder under their own names; by library.
bool copy_libraries_without_lto(const analysis& run, const std::string& folder,
                                std::vector<std::pair<const library*, std::string>>& copies, std::string& why) {
  std::set<library*> with_lto;
  for (const object_file* obj : run.objects)
    if (obj->ir && obj->lib) with_lto.insert(obj->lib);
  unsigned n = 0;
  for (const auto& lib : run.libraries.files) {
    if (!with_lto.count(lib.get())) continue;
    std::string sub = folder + "/l" + std::to_string(++n), error;
    if (!create_temp_folder(sub, error)) {
      why = "could not make a folder for the LTO step: " + error;
      return false;
    }
    std::string path = sub + "/" + std::string(base_name(lib->path));
    if (!write_library_without_lto(*lib, path, why)) return false;
    copies.emplace_back(lib.get(), path);
  }
  return true;
}

}  // namespace

std::vector<std::string> arguments_after_lto(const sectrim_command_line& cmd, const analysis& run,
                                             const std::vector<const object_file*>& ir,
                                             const std::vector<std::string>& objects,
                                             const std::vector<std::pair<const library*, std::string>>& libraries) {
  // The LTO objects' arguments, and the libraries' that go as copies, by
  // where their text lies.
  std::set<const char*> lto_args;
  std::map<const char*, std::pair<std::string, bool>> copied;  // the copy, and whether "-l" stands before
  for (const linker_arg& arg : cmd.linker_args) {
    if (arg.object && std::find(ir.begin(), ir.end(), arg.object) != ir.end()) lto_args.insert(arg.text.data());
    const library* lib = arg.library ? run.libraries.find(*arg.library) : nullptr;
    for (const auto& [from, path] : libraries)
      if (lib == from) copied[arg.text.data()] = {path, arg.library_value};
  }
  std::vector<std::string> out;
  bool placed = false;
  const std::vector<std::string>& args = cmd.arguments;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-plugin" || arg == "--plugin" || arg == "-plugin-opt" || arg == "--plugin-opt") {
      ++i;
      continue;
    }
    if (starts_with(arg, "-plugin=") || starts_with(arg, "--plugin=") || starts_with(arg, "-plugin-opt=") ||
        starts_with(arg, "--plugin-opt="))
      continue;
    auto copy = copied.find(arg.data());
    if (copy != copied.end()) {
      // "-l NAME": the copy's path in the place of both.
      if (copy->second.second && !out.empty()) out.pop_back();
      out.push_back(copy->second.first);
    } else if (!lto_args.count(arg.data())) {
      out.push_back(arg);
    } else if (!placed) {
      out.insert(out.end(), objects.begin(), objects.end());
      placed = true;
    }
  }
  return out;
}

bool run_lto_step(const sectrim_command_line& cmd, tool_runner& tools, lto_step_result& out, std::string& why) {
  out = lto_step_result{};
  if (cmd.lto.wrapper_argv.empty()) return true;
  analysis run(cmd.object_list, cmd.removal_list);
  if (!walk_plain_link(cmd, tools, run, why)) return false;
  // The LTO output goes where the first LTO object of the command line
  // stands; LTO members of libraries go into it too, and stay in their
  // libraries, whose names the output then defines first.
  std::vector<const object_file*> ir;
  bool members = false;
  for (const object_file* obj : run.objects) {
    if (obj->ir && !obj->lib) ir.push_back(obj);
    members = members || (obj->ir && obj->lib);
  }
  if (ir.empty() && !members) return true;
  if (ir.empty()) {
    why = "LTO code in library members alone is not followed yet";
    return false;
  }
  lto_link_facts facts;
  std::vector<lto_file_resolution> files;
  if (!facts_of(cmd, facts, why) || !resolve_lto_symbols(cmd.link, run, facts, files, why)) return false;
  // Where lto-wrapper would put its files under the linker's plugin: its
  // own temporary files and the tools it runs cope with no other names (a
  // folder with blanks, say).
  std::string folder, error;
  bool taken = true;
  for (unsigned n = 1; taken && n < 1000; ++n) {
    folder = system_temp_folder() + "/sectrim-lto-" + std::to_string(process_id()) + "-" + std::to_string(n);
    if (create_temp_folder(folder, error, &taken)) break;
    if (!taken) {
      why = "could not make a folder for the LTO step: " + error;
      return false;
    }
  }
  if (taken) {
    why = "could not make a folder for the LTO step in " + system_temp_folder();
    return false;
  }
  std::string resolution = folder + "/link.res";
  std::vector<std::pair<const library*, std::string>> libraries;
  if (!write_text(resolution, resolution_text(files), why) ||
      !run_wrapper(wrapper_command(cmd, resolution, files), folder, wrapped_driver(cmd), tools, out.objects, why) ||
      !copy_libraries_without_lto(run, folder, libraries, why))
    return false;
  out.arguments = arguments_after_lto(cmd, run, ir, out.objects, libraries);
  for (const auto& [lib, path] : libraries) out.library_copies.emplace_back(path, lib->path);
  out.folder = folder;
  out.ran = true;
  return true;
}
