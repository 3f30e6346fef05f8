/*
 * Works out which library members the link pulls in, and whether the same ones would come after
 * trimming. load_archives finds and reads the libraries, then walks the inputs in command-line
 * order, adds the pulled members to the run's objects and notes each member's fate in its
 * library's `loaded` table. check_pulls needs that table and a decision for each object: it
 * repeats the walk with what stays of the objects, and may mark members for extraction. Both leave
 * order and groups to walk_link, and the names defined or still wanted to use_of and name_states.
 */
#include "sectrim/model/archives.h"

#include <unordered_map>

#include "common/text.h"
#include "containers/hashmap.h"

namespace {

// What an input asks of the link and gives it, by name.
struct symbol_use {
  std::vector<std::string_view> defined;    // external definitions, commons and absolutes
  std::vector<std::string_view> undefined;  // external references that it does not define itself
};

// The symbols of an object; with `gone`, without the definitions in the
// sections that go and the references in `unneeded`.
symbol_use use_of(const coff::object& c, const std::vector<bool>* gone = nullptr,
                  const std::vector<std::string>* unneeded = nullptr) {
  symbol_use use;
  for (uint32_t i = 0; i < c.record_count(); ++i) {
    if (!c.is_symbol(i)) continue;
    coff::symbol s = c.symbol_at(i);
    // Steps over the auxiliary records that follow their symbol in the same table: with two of
    // them after record 5, the loop goes on at record 8. It has to stand before the filter below,
    // whose `continue` would skip it.
    i += s.aux_count;
    if (s.storage_class != coff::CLASS_EXTERNAL || s.name.empty()) continue;
    if (s.section > 0) {
      // Section numbers begin at 1 and `gone` at 0, so section 3 is looked up at index 2. A
      // definition that goes is not noted at all, so that a reference to it can still pull in a
      // library member.
      if (!gone || !(*gone)[static_cast<size_t>(s.section - 1)]) use.defined.push_back(s.name);
    } else if (s.section == coff::SYM_ABSOLUTE || (s.section == coff::SYM_UNDEFINED && s.value != 0)) {
      // In COFF an undefined external with a nonzero value is a common symbol and the value its
      // size. Like an absolute, it lies in no section that could go, so `gone` is not asked.
      use.defined.push_back(s.name);
    } else if (s.section == coff::SYM_UNDEFINED) {
      bool dropped = false;
      if (unneeded)
        for (const std::string& name : *unneeded) dropped = dropped || name == s.name;
      if (!dropped) use.undefined.push_back(s.name);
    }
  }
  return use;
}

// Which names are defined, and which only referred to, as the linker goes
// through its inputs.
class name_states {
 public:
  explicit name_states(uint32_t capacity) : states_(capacity) {}
  void apply(const symbol_use& use) {
    for (std::string_view name : use.defined) define(name);
    for (std::string_view name : use.undefined) refer(name);
  }
  void define(std::string_view name) {
    // The write after the emplace turns a name referred to earlier into a defined one. refer() has
    // no such write, so a defined name stays defined.
    if (uint8_t* state = states_.emplace(name, DEFINED).first) *state = DEFINED;
  }
  void refer(std::string_view name) { states_.emplace(name, UNDEFINED); }
  bool undefined(std::string_view name) const {
    // A name that no input has mentioned is not undefined: libraries are asked only for names that
    // something refers to.
    const uint8_t* state = states_.find(name);
    return state && *state == UNDEFINED;
  }

 private:
  static constexpr uint8_t UNDEFINED = 1;
  static constexpr uint8_t DEFINED = 2;
  string_map<uint8_t> states_;
};

// Walks the inputs of the link in command-line order: `object(obj)` for an
// object, `archive(k)` for the k-th library named, which returns whether it
// pulled something in; a group's libraries go round again until none does.
template <typename Object, typename Archive>
bool walk_link(const sectrim_command_line& cmd, Object&& object, Archive&& archive) {
  std::unordered_map<const archive_input*, size_t> occurrence;
  for (size_t k = 0; k < cmd.archives.size(); ++k) occurrence[cmd.archives[k].get()] = k;
  std::unordered_map<int, size_t> last_of_group;
  // Later indexes overwrite earlier ones, so a group of libraries 2, 3 and 4 is left with 4. A
  // negative group means none.
  for (size_t k = 0; k < cmd.archives.size(); ++k)
    if (cmd.archives[k]->group >= 0) last_of_group[cmd.archives[k]->group] = k;
  for (const linker_arg& arg : cmd.linker_args) {
    if (arg.object) {
      if (!object(*arg.object)) return false;
      continue;
    }
    if (!arg.archive) continue;
    size_t k = occurrence[arg.archive];
    // Below zero the walk has failed and stops; otherwise the result counts the members pulled in.
    int result = archive(k);
    if (result < 0) return false;
    int group = arg.archive->group;
    // Each library of a group has its visit in passing; the rounds start only at the group's last
    // one. A member of a later library may need one from an earlier library, so they go on until a
    // whole round pulls in nothing.
    if (group < 0 || last_of_group[group] != k) continue;
    for (bool again = true; again;) {
      again = false;
      for (size_t g = 0; g < cmd.archives.size(); ++g) {
        if (cmd.archives[g]->group != group) continue;
        int more = archive(g);
        if (more < 0) return false;
        again = again || more > 0;
      }
    }
  }
  return true;
}

const std::vector<std::string_view>& index_names(library& lib, uint32_t member) {
  // Turns the index round, from member by name to names by member, on the first call for a
  // library; later calls only look up.
  if (lib.names_of.empty()) {
    lib.names_of.resize(lib.index.members().size());
    for (const ar::index_entry& e : lib.index.index()) lib.names_of[e.member].push_back(e.name);
  }
  return lib.names_of[member];
}

bool has_import_sections(const coff::object& c) {
  // Import libraries can also consist of ordinary COFF objects, which carry their import tables in
  // .idata$ sections and have no import header to tell them by.
  for (const coff::section& s : c.sections())
    if (starts_with(s.name, ".idata$")) return true;
  return false;
}

std::string display_of(const library& lib, const ar::member& m) { return lib.path + "(" + m.name + ")"; }

}  // namespace

bool registers_code(std::string_view name) {
  // Prefixes, so `.ctors.65535` and `.CRT$XCU` match as well. The runtime reaches such sections
  // without a reference by symbol, so undefined names alone do not show that their member is
  // needed.
  for (std::string_view prefix : {".ctors", ".dtors", ".CRT$X", ".tls", ".init_array", ".fini_array", ".init", ".fini"})
    if (starts_with(name, prefix)) return true;
  return false;
}

std::string find_library(std::string_view name, bool static_only, const std::vector<std::string>& folders) {
  std::vector<std::string> candidates;
  if (starts_with(name, ":")) {
    candidates.emplace_back(name.substr(1));
  } else if (static_only) {
    candidates.push_back("lib" + std::string(name) + ".a");
  } else {
    std::string n(name);
    candidates = {"lib" + n + ".dll.a", n + ".dll.a", "lib" + n + ".a", n + ".lib", "lib" + n + ".dll", n + ".dll"};
  }
  // The folder counts before the kind of file: `libfoo.a` in the first folder wins over
  // `libfoo.dll.a` in the second. An empty folder leaves the candidate relative to the working
  // directory.
  for (const std::string& folder : folders) {
    for (const std::string& candidate : candidates) {
      std::string path = folder.empty() ? candidate : folder + "/" + candidate;
      if (identify_file(path)) return path;
    }
  }
  return {};
}

std::vector<std::string> linker_search_folders(std::string_view text, std::string_view sysroot) {
  std::vector<std::string> folders;
  constexpr std::string_view MARK = "SEARCH_DIR(\"";
  for (size_t at = text.find(MARK); at != std::string_view::npos; at = text.find(MARK, at + 1)) {
    size_t begin = at + MARK.size();
    size_t end = text.find('"', begin);
    if (end == std::string_view::npos) break;
    std::string_view folder = text.substr(begin, end - begin);
    // A leading "=" stands for the sysroot: `=/usr/lib` with sysroot `/opt/x` gives
    // `/opt/x/usr/lib`.
    if (starts_with(folder, "="))
      folders.push_back(std::string(sysroot) + std::string(folder.substr(1)));
    else
      folders.emplace_back(folder);
  }
  return folders;
}

bool load_archives(const sectrim_command_line& cmd, tool_runner& tools, analysis& run, std::string& why) {
  if ((cmd.flags & OPT_NO_ARCHIVES) || cmd.archives.empty()) return true;
  // Each library read once, however often it is named.
  std::vector<library*>& of_input = run.library_of_input;
  // Runs parallel to cmd.archives. An entry stays null when the library is not found or its
  // content is not known, and both walks then take it as pulling in nothing.
  of_input.assign(cmd.archives.size(), nullptr);
  std::vector<std::string> folders = cmd.library_dirs;
  bool linker_folders = false;
  // A single input of unknown content makes every library untrimmable in the end, since it could
  // need any of their definitions.
  bool uncertain = !cmd.unmodelled_input.empty();
  std::unordered_map<uint64_t, library*> by_file;  // device and index mixed; collisions only share a read
  for (size_t k = 0; k < cmd.archives.size(); ++k) {
    const archive_input& input = *cmd.archives[k];
    std::string path = input.name;
    if (input.search) {
      path = find_library(input.name, input.static_only, folders);
      if (path.empty() && !linker_folders) {
        // Not in the -L folders: the linker's own.
        linker_folders = true;
        // Asked at most once, even if it fails. The folders are added behind those of -L and stay
        // for the libraries that follow.
        std::string verbose;
        if (tools.capture({cmd.linker_name, "--verbose"}, verbose))
          for (const std::string& folder : linker_search_folders(verbose, cmd.sysroot)) folders.push_back(folder);
        path = find_library(input.name, input.static_only, folders);
      }
      if (path.empty()) {
        // The linker will say so; what the library would give is unknown.
        uncertain = true;
        continue;
      }
    }
    auto lib = std::make_unique<library>();
    lib->path = path;
    std::string error;
    if (!lib->file.open(path, error, true)) {
      why = "could not read " + path + ": " + error;
      return false;
    }
    std::optional<file_id> id = lib->file.id();
    uint64_t key = id ? id->device * 1000003u ^ id->index : k;
    // The path must agree too, so one file reached by two paths gets two records. A shared record
    // also shares `loaded`: a member pulled in at the first mention does not come again at the
    // second.
    if (auto same = by_file.find(key); same != by_file.end() && same->second->path == path) {
      of_input[k] = same->second;
      continue;
    }
    std::string_view bytes = lib->file.bytes();
    if (!ar::is_archive(bytes)) {
      // A DLL found for -l, or a file the linker reads otherwise (a linker
      // script): what it defines is not known.
      if (coff::is_big_object(bytes) || bytes.substr(0, 2) == "MZ") {
        uncertain = true;
        continue;
      }
      why = path + " is no library that the analysis can follow";
      return false;
    }
    if (!lib->index.parse(bytes, error)) {
      why = path + " cannot be read as a library: " + error;
      return false;
    }
    // An entry is NOT_LOADED, IMPORT or the member's index in run.objects, so `>= 0` picks out the
    // members that are analysed.
    lib->loaded.assign(lib->index.members().size(), library::NOT_LOADED);
    for (uint32_t m = 0; m < lib->index.members().size(); ++m)
      if (coff::is_import_header(lib->index.member_bytes(m))) lib->import = true;
    of_input[k] = lib.get();
    by_file[key] = lib.get();
    run.libraries.push_back(std::move(lib));
  }

  uint32_t names = 0;
  for (const object_file* obj : run.objects) names += obj->coff.record_count() / 2;
  name_states states(names + 1024);
  std::string failure;
  auto object = [&](const object_file& obj) {
    states.apply(use_of(obj.coff));
    return true;
  };
  auto load = [&](library& lib, const archive_input* input, uint32_t member) -> bool {
    const ar::member& m = lib.index.members()[member];
    std::string_view bytes = lib.index.member_bytes(member);
    if (coff::is_import_header(bytes)) {
      lib.loaded[member] = library::IMPORT;
      for (std::string_view name : index_names(lib, member)) states.define(name);
      return true;
    }
    auto obj = std::make_unique<object_file>();
    obj->path = lib.path;
    obj->archive = input;
    obj->member = m.name;
    obj->display = display_of(lib, m);
    obj->bytes = bytes;
    std::string error;
    if (!obj->coff.parse(bytes, error)) {
      failure = obj->display + " cannot be read as a COFF object: " + error;
      return false;
    }
    if (!can_follow(*obj, failure)) return false;
    // Applied before the import test, because an import member's names count in the walk even
    // though its record is discarded and it never joins the run's objects.
    states.apply(use_of(obj->coff));
    if (has_import_sections(obj->coff)) {
      lib.import = true;
      lib.loaded[member] = library::IMPORT;
      return true;
    }
    obj->kept_whole = input->whole;
    // Taken before the push, the size is the index that the object is about to get: after 12
    // objects, the member is number 12.
    lib.loaded[member] = static_cast<int32_t>(run.objects.size());
    run.objects.push_back(obj.get());
    run.members.push_back(std::move(obj));
    return true;
  };
  auto archive = [&](size_t k) -> int {
    library* lib = run.library_of_input[k];
    if (!lib) return 0;
    const archive_input* input = cmd.archives[k].get();
    int pulled = 0;
    if (input->whole) {
      for (uint32_t m = 0; m < lib->loaded.size(); ++m) {
        if (lib->loaded[m] != library::NOT_LOADED) continue;
        if (!load(*lib, input, m)) return -1;
        ++pulled;
      }
      return pulled;
    }
    // A member may need a name listed earlier in the index, so the passes repeat until one pulls
    // in nothing. Each repeat has marked at least one more member as loaded, which bounds them.
    for (bool again = true; again;) {
      again = false;
      for (const ar::index_entry& e : lib->index.index()) {
        if (lib->loaded[e.member] != library::NOT_LOADED || !states.undefined(e.name)) continue;
        if (!load(*lib, input, e.member)) return -1;
        again = true;
        ++pulled;
      }
    }
    return pulled;
  };
  if (!walk_link(cmd, object, archive)) {
    why = failure;
    return false;
  }
  for (auto& lib : run.libraries) {
    // Has to wait for the end of the walk: loading a member can still set `import`, and members
    // loaded before it must then be kept whole too.
    lib->trimmable = !lib->import && !uncertain;
    for (int32_t loaded : lib->loaded)
      if (loaded >= 0 && (!lib->trimmable || run.objects[loaded]->kept_whole)) run.objects[loaded]->kept_whole = true;
  }
  return true;
}

bool check_pulls(const sectrim_command_line& cmd, analysis& run, const std::vector<object_decision>& decisions,
                 std::string& why) {
  if (run.libraries.empty()) return true;
  // `decisions` is read by an object's index in run.objects, so it needs an entry for each object,
  // in the same order.
  std::unordered_map<const object_file*, size_t> position;
  for (size_t i = 0; i < run.objects.size(); ++i) position[run.objects[i]] = i;
  // Uses of what stays, as the copies will have them.
  auto trimmed_use = [&](const object_file& obj) {
    const object_decision& d = decisions[position[&obj]];
    // Only a stripped object gives up names. A dropped one would count in full here, so the
    // callers leave it out first.
    if (d.state != OBJ_STRIPPED) return use_of(obj.coff);
    std::vector<bool> gone = sections_that_go(run, obj);
    return use_of(obj.coff, &gone, &d.unneeded_symbols);
  };
  // A member is in the library as it was when nothing of it goes and it is
  // not extracted.
  auto in_library = [&](const object_file& obj) {
    return decisions[position[&obj]].state == OBJ_UNTOUCHED && !obj.extract;
  };
  // Each round starts with empty states, as an extracted member now stands before its library and
  // can change what is wanted after it. If the eighth round still extracts something, the check
  // fails.
  for (int round = 0; round < 8; ++round) {
    uint32_t names = 0;
    for (const object_file* obj : run.objects) names += obj->coff.record_count() / 2;
    name_states states(names + 1024);
    std::vector<std::vector<bool>> pulled(run.libraries.size());
    std::unordered_map<const library*, size_t> lib_index;
    for (size_t l = 0; l < run.libraries.size(); ++l) {
      lib_index[run.libraries[l].get()] = l;
      pulled[l].assign(run.libraries[l]->loaded.size(), false);
    }
    std::vector<bool> copies_placed(cmd.archives.size(), false);
    auto object = [&](const object_file& obj) {
      if (decisions[position[&obj]].state != OBJ_DROPPED) states.apply(trimmed_use(obj));
      return true;
    };
    auto archive = [&](size_t k) -> int {
      const archive_input* input = cmd.archives[k].get();
      if (!copies_placed[k]) {
        // The copies of the members it pulled in stand before it.
        copies_placed[k] = true;
        // A group comes by several times, but the copies count once. They are matched by the
        // mention that pulled the member in, which matters for a library named twice.
        for (object_file* obj : run.objects)
          if (obj->archive == input && !in_library(*obj) && decisions[position[obj]].state != OBJ_DROPPED)
            states.apply(trimmed_use(*obj));
      }
      library* found = run.library_of_input[k];
      if (!found) return 0;
      library& lib = *found;
      size_t l = lib_index[&lib];
      int count = 0;
      // Pulls one member in, as the plain link did; false when it may not
      // come again.
      auto pull = [&](uint32_t member) {
        int32_t loaded = lib.loaded[member];
        const ar::member& m = lib.index.members()[member];
        // Such a member was not among the objects analysed, so what it reaches was never marked.
        if (loaded == library::NOT_LOADED) {
          why = "the trimmed link would pull in " + display_of(lib, m) + ", which the plain link does not";
          return false;
        }
        if (loaded >= 0 && !in_library(*run.objects[loaded])) {
          why = "the trimmed link would pull in " + display_of(lib, m) + " beside its copy";
          return false;
        }
        pulled[l][member] = true;
        ++count;
        if (loaded >= 0) {
          states.apply(use_of(run.objects[loaded]->coff));
        } else if (coff::is_import_header(lib.index.member_bytes(member))) {
          for (std::string_view name : index_names(lib, member)) states.define(name);
        } else {
          // An import member in the form of an object: load_archives kept no record of it, so its
          // names are read from the bytes again.
          coff::object c;
          std::string error;
          if (c.parse(lib.index.member_bytes(member), error)) states.apply(use_of(c));
        }
        return true;
      };
      if (input->whole) {
        for (uint32_t m = 0; m < lib.loaded.size(); ++m)
          if (!pulled[l][m] && lib.loaded[m] != library::NOT_LOADED && !pull(m)) return -1;
        return count;
      }
      for (bool again = true; again;) {
        again = false;
        for (const ar::index_entry& e : lib.index.index()) {
          if (pulled[l][e.member] || !states.undefined(e.name)) continue;
          if (!pull(e.member)) return -1;
          again = true;
        }
      }
      return count;
    };
    if (!walk_link(cmd, object, archive)) return false;
    // A member that registers code to run and that no longer comes is
    // extracted, and the link goes round again with it.
    bool extracted = false;
    for (size_t l = 0; l < run.libraries.size(); ++l) {
      library& lib = *run.libraries[l];
      for (size_t m = 0; m < lib.loaded.size(); ++m) {
        int32_t loaded = lib.loaded[m];
        if (loaded < 0 || pulled[l][m]) continue;
        object_file& obj = *run.objects[loaded];
        if (!in_library(obj)) continue;
        bool registers = false;
        for (const coff::section& s : obj.coff.sections()) registers = registers || registers_code(s.name);
        if (!registers) continue;
        if (!lib.trimmable) {
          why = "the trimmed link would leave out " + obj.display + ", which registers code to run";
          return false;
        }
        // The mark outlasts this call. It makes in_library() false, so the next round applies the
        // member with the copies and pull() refuses the original.
        obj.extract = true;
        extracted = true;
      }
    }
    if (!extracted) return true;
  }
  why = "the members that the trimmed link pulls in do not settle";
  return false;
}
