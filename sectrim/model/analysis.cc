#include "sectrim/model/analysis.h"

#include <algorithm>
#include <unordered_map>

#include "common/platform.h"
#include "common/text.h"
#include "common/toolname.h"
#include "containers/hashmap.h"
#include "sectrim/model/decision.h"
#include "sectrim/model/linker_rules.h"

namespace {

bool in_list(const std::vector<std::string>& names, std::string_view name) {
  for (const std::string& n : names)
    if (n == name) return true;
  return false;
}

// What one object's own tables say, found on a worker thread before the
// object takes its place in the run.
struct object_scan {
  std::vector<section_kind> kinds;                    // per section
  std::vector<std::pair<int32_t, int32_t>> children;  // (parent, child) section numbers
  struct name {
    std::string_view text;
    uint32_t hash;
    uint32_t index;  // of the symbol
    int32_t section;
    bool weak;
  };
  std::vector<name> names;  // external definitions and weak externals
  std::vector<frame_table> frames;
};

// The kind of a section of its own, before unwind data and COMDAT
// association tie it to another. Sections that the linker keeps whatever
// refers to them, or does not know, are kept (with their member); code and
// data that its collection may drop are items in library members, and in
// objects when the link collects garbage itself.
section_kind own_kind(const analysis& run, const object_file& obj, std::string_view name) {
  if (is_debug_section(name)) return section_kind::debug;
  if (obj.lib && acts_unreferenced(name)) return section_kind::kept;
  if (obj.kept_whole) return section_kind::body;
  if (is_removed(run.removal_list, name)) return section_kind::removed;
  if (item_prefix_length(name) > 0) return section_kind::item;
  if (rule_for_section(name, obj.coff.machine()) == linker_rule::collected && (obj.lib || run.gc_sections))
    return section_kind::item;
  return obj.lib ? section_kind::body : section_kind::kept;
}

// The section that section i (from 0) goes with by name: the compiler writes
// a function's unwind data right after it, or names it after the function.
int32_t unwind_parent(const std::vector<coff::section>& sections, size_t i,
                      std::unordered_map<std::string_view, int32_t>& by_name) {
  const coff::section& s = sections[i];
  if (s.name.size() <= 6 || s.name[0] != '.' || (s.name[1] != 'p' && s.name[1] != 'x' && s.name[1] != 'e')) return 0;
  for (size_t k = i; k-- > 0 && k + 4 > i;)
    if (is_unwind_data_of(s.name, sections[k].name)) return static_cast<int32_t>(k + 1);
  std::string item = unwind_item_name(s.name);
  if (item.empty()) return 0;
  if (by_name.empty())
    for (size_t k = 0; k < sections.size(); ++k) by_name.emplace(sections[k].name, static_cast<int32_t>(k + 1));
  auto it = by_name.find(item);
  return it == by_name.end() ? 0 : it->second;
}

// Follows a chain of associations to the section at its end; 0 when the
// chain goes round.
int32_t association_root(const std::vector<coff::section>& sections, int32_t number) {
  for (size_t steps = 0; steps <= sections.size(); ++steps) {
    uint32_t next = sections[static_cast<size_t>(number - 1)].associated;
    if (next == 0) return number;
    number = static_cast<int32_t>(next);
  }
  return 0;
}

// The sections of a library member come with it or not at all: any one of
// them kept keeps the others that are not items (a ring of children), and
// every item and root leads into that ring.
void tie_member(object_scan& scan) {
  std::vector<int32_t> ring;
  for (size_t i = 0; i < scan.kinds.size(); ++i)
    if (scan.kinds[i] == section_kind::body || scan.kinds[i] == section_kind::debug)
      ring.push_back(static_cast<int32_t>(i + 1));
  if (ring.empty()) return;
  for (size_t r = 0; r < ring.size(); ++r) scan.children.emplace_back(ring[r], ring[(r + 1) % ring.size()]);
  for (size_t i = 0; i < scan.kinds.size(); ++i)
    if (scan.kinds[i] == section_kind::item || scan.kinds[i] == section_kind::kept)
      scan.children.emplace_back(static_cast<int32_t>(i + 1), ring[0]);
}

bool kept_by_rule(section_kind k) { return k == section_kind::kept || k == section_kind::body; }

// A plain .pdata (the function table of an object built without
// -ffunction-sections) goes with the code it describes: kept when any of
// those sections is, gone with all of them; the .xdata it leads to too. The
// linker keeps it whatever refers to it, and with it all the code. Only
// when every entry leads into this object's own items or .xdata.
void tie_plain_unwind(const object_file& obj, object_scan& scan) {
  const coff::object& c = obj.coff;
  const std::vector<coff::section>& sections = c.sections();
  for (size_t i = 0; i < sections.size(); ++i) {
    if (sections[i].name != ".pdata" || !kept_by_rule(scan.kinds[i])) continue;
    std::vector<int32_t> code, unwind{static_cast<int32_t>(i + 1)};
    bool whole = true;
    for (uint32_t r = 0; r < sections[i].relocation_count && whole; ++r) {
      int32_t target = c.symbol_section(c.relocation_at(sections[i], r).symbol);
      size_t t = static_cast<size_t>(target - 1);
      if (target <= 0)
        whole = false;
      else if (sections[t].name == ".xdata" && kept_by_rule(scan.kinds[t]))
        unwind.push_back(target);
      else if (scan.kinds[t] == section_kind::item)
        code.push_back(target);
      else
        whole = false;
    }
    if (!whole || code.empty()) continue;
    for (std::vector<int32_t>* v : {&code, &unwind}) {
      std::sort(v->begin(), v->end());
      v->erase(std::unique(v->begin(), v->end()), v->end());
    }
    for (int32_t u : unwind) {
      scan.kinds[static_cast<size_t>(u - 1)] = section_kind::associated;
      for (int32_t parent : code) scan.children.emplace_back(parent, u);
    }
  }
}

// The kind of each of the object's sections, and the unwind data and
// associative COMDATs tied to the section they go with (chains followed to
// the item at their end).
void classify_sections(const analysis& run, const object_file& obj, object_scan& scan) {
  const std::vector<coff::section>& sections = obj.coff.sections();
  scan.kinds.resize(sections.size());
  for (size_t i = 0; i < sections.size(); ++i) {
    std::string_view name = sections[i].name;
    section_kind kind = own_kind(run, obj, name);
    scan.kinds[i] = kind;
    // An .eh_frame that cannot be followed is kept whole, and every
    // function that it describes with it.
    frame_table frames;
    std::string why;
    if ((kind == section_kind::kept || kind == section_kind::body) && name == ".eh_frame" && !obj.kept_whole &&
        read_frame_table(obj.coff, static_cast<int32_t>(i + 1), frames, why))
      scan.frames.push_back(std::move(frames));
  }
  std::unordered_map<std::string_view, int32_t> by_name;  // made when unwind data needs it
  for (size_t i = 0; i < sections.size(); ++i) {
    const coff::section& s = sections[i];
    section_kind kind = scan.kinds[i];
    int32_t number = static_cast<int32_t>(i + 1);
    // An associative COMDAT stays exactly when the section it goes with
    // stays, whatever its name: each keeps the other.
    if (kind == section_kind::item && s.associated != 0) {
      int32_t parent = static_cast<int32_t>(s.associated);
      if (association_root(sections, parent) == 0) continue;
      scan.kinds[i] = section_kind::associated;
      scan.children.emplace_back(parent, number);
      scan.children.emplace_back(number, parent);
      continue;
    }
    if (kind != section_kind::kept && kind != section_kind::body) continue;
    int32_t parent = s.associated != 0 ? static_cast<int32_t>(s.associated) : unwind_parent(sections, i, by_name);
    if (parent == 0) continue;
    int32_t end = s.associated != 0 ? association_root(sections, parent) : parent;
    if (end == 0) continue;
    section_kind end_kind = scan.kinds[static_cast<size_t>(end - 1)];
    if (end_kind != section_kind::item && end_kind != section_kind::removed) continue;
    scan.kinds[i] = section_kind::associated;
    scan.children.emplace_back(parent, number);
    if (s.associated != 0) scan.children.emplace_back(number, parent);
  }
  tie_plain_unwind(obj, scan);
  if (obj.lib) tie_member(scan);
}

// The names that the object defines for the link, their hashes computed.
void scan_names(const object_file& obj, object_scan& scan) {
  const coff::object& c = obj.coff;
  c.each_symbol_index([&](uint32_t i) {
    bool weak = c.is_weak_external(i);
    if (!weak && !c.defines_external(i)) return;
    std::string_view name = c.symbol_name(i);
    if (!name.empty()) scan.names.push_back({name, hashmap_hash(name), i, c.symbol_section(i), weak});
  });
}

bool read_object(object_file& obj, bool read_lto, std::string& why) {
  std::string error;
  if (!obj.file.open(obj.path, error, true)) {
    why = "could not read " + obj.path + ": " + error;
    return false;
  }
  obj.bytes = obj.file.bytes();
  if (!obj.coff.parse(obj.bytes, error)) {
    why = obj.path + " cannot be read as a COFF object: " + error;
    return false;
  }
  return take_use(obj, read_lto, why);
}

// Calls `reach(node, name)` for every section of `obj` that `roots` names:
// through a symbol, by its name, or as an external definition that the
// linker keeps every one of.
template <typename Reach>
void match_roots(const analysis& run, const object_file& obj, const root_set& roots, Reach& reach) {
  if (roots.all_externals && (!roots.automatic_exports || roots.may_export(obj))) {
    obj.coff.each_symbol([&](uint32_t i, const coff::symbol& s) {
      if (s.external_definition()) reach(obj.node_of(s.section), s.name, root_reason::export_all);
      if (s.weak_external()) run.symbols.resolve(obj, i, [&](node_id n) { reach(n, s.name, root_reason::export_all); });
    });
  }
  // The form of the name that matched, for the reason of the root.
  std::string_view matched;
  auto named = [&](std::string_view form) {
    if (!roots.names_symbol(form)) return false;
    matched = form;
    return true;
  };
  each_named_section(
      run, obj, named, [&roots](std::string_view form) { return roots.any_sections() && roots.names_section(form); },
      [&](node_id n, std::string_view name) { reach(n, name, roots.reason_of(matched)); });
}

// The import directory entry of a DLL: its place among them is the order
// in which the DLLs are loaded.
bool has_import_descriptor(const coff::object& c) {
  for (const coff::section& s : c.sections())
    if (means(s.name, section_meaning::import_descriptor)) return true;
  return false;
}

// The plain link as the walk meets it: members are read as they are pulled
// in and join the run.
class plain_view : public walk_view {
 public:
  explicit plain_view(analysis& run) : run_(run) {
    for (uint32_t i = 0; i < run.objects.size(); ++i) index_[run.objects[i]] = i;
  }
  const symbol_use* object(const object_file& obj, uint32_t& who) override {
    who = index_.at(&obj);
    run_.objects[who]->link_rank = rank_++;
    return &obj.use;
  }
  library* library_of(const library_input& input) override { return run_.libraries.find(input); }
  bool pulled(const library& lib, uint32_t member) const override {
    return lib.loaded[member] != library::NOT_LOADED;
  }
  const symbol_use* pull(const walk_pull& p, uint32_t& who, std::string& why) override {
    library& lib = *p.lib;
    uint32_t m = p.member;
    std::string_view bytes;
    if (!lib.member_bytes(m, bytes, why)) return nullptr;
    run_.pulls.push_back(p);
    who = ASKED_BY_COMMAND_LINE;
    if (coff::is_import_header(bytes)) {
      lib.import = true;
      lib.loaded[m] = library::IMPORT;
      lib.import_use[m].defined = lib.index_names(m);
      return &lib.import_use[m];
    }
    auto obj = std::make_unique<object_file>();
    obj->path = lib.path;
    obj->lib = &lib;
    obj->member_index = m;
    obj->member = lib.index.members()[m].name;
    obj->display = lib.display(m);
    obj->bytes = bytes;
    std::string error;
    if (!obj->coff.parse(bytes, error)) {
      why = obj->display + " cannot be read as a COFF object: " + error;
      return nullptr;
    }
    if (!take_use(*obj, run_.read_lto, why)) return nullptr;
    // An import object of a DLL's function or datum is a member like any
    // other; its directory entry, if it is one, fixes the DLLs' order.
    obj->imports = coff::has_import_sections(obj->coff);
    obj->import_descriptor = has_import_descriptor(obj->coff);
    who = static_cast<uint32_t>(run_.objects.size());
    obj->id = who;
    obj->link_rank = rank_++;
    lib.loaded[m] = static_cast<int32_t>(who);
    run_.objects.push_back(obj.get());
    run_.members.push_back(std::move(obj));
    return &run_.objects.back()->use;
  }

 private:
  analysis& run_;
  std::unordered_map<const object_file*, uint32_t> index_;
  uint32_t rank_ = 0;
};

}  // namespace

namespace {

// The libraries and start-up objects whose symbols the linker never exports
// automatically; a library matches with a version after a "-" and an
// extension ("libgcc_s-1.a").
constexpr std::string_view RUNTIME_LIBRARIES[] = {
    "libcegcc", "libcygwin", "libgcc",  "libgcc_s", "libstdc++", "libmingw32",  "libmingwex", "libg2c",
    "libsupc++", "libobjc",  "libgcj", "libmsvcrt", "libmsvcrt-os", "libucrt", "libucrtbase"};
constexpr std::string_view STARTUP_OBJECTS[] = {"crt0.o",  "crt1.o",  "crt2.o",     "dllcrt1.o", "dllcrt2.o",
                                                "gcrt0.o", "gcrt1.o", "gcrt2.o", "crtbegin.o", "crtend.o"};

bool runtime_library(std::string_view name) {
  for (std::string_view lib : RUNTIME_LIBRARIES) {
    if (!starts_with(name, lib)) continue;
    std::string_view rest = name.substr(lib.size());
    if (starts_with(rest, ".")) return true;
    if (rest.size() > 1 && rest[0] == '-' && rest[1] >= '0' && rest[1] <= '9' && rest.find('.') != std::string_view::npos)
      return true;
  }
  return false;
}

}  // namespace

bool root_set::may_export(const object_file& obj) const {
  std::string_view library = obj.lib ? base_name(obj.lib->path) : std::string_view();
  if (obj.lib)
    for (const std::string& excluded : excluded_libraries)
      if (excluded == "ALL" || excluded == "all" || library == excluded) return false;
  if (!default_excludes) return true;
  if (obj.lib && runtime_library(library)) return false;
  std::string_view file = base_name(obj.lib ? std::string_view(obj.member) : std::string_view(obj.path));
  for (std::string_view startup : STARTUP_OBJECTS)
    if (file == startup) return false;
  return true;
}

const char* describe(root_reason reason) {
  switch (reason) {
    case root_reason::runtime_entry:
      return "called by the runtime's start-up code";
    case root_reason::entry_point:
      return "the entry point (-e)";
    case root_reason::exported:
      return "exported (dllexport)";
    case root_reason::def_export:
      return "exported (.def file)";
    case root_reason::export_all:
      return "every external definition stays (exported all, or a partial link)";
    case root_reason::undefined:
      return "named by -u";
    case root_reason::required:
      return "named by --require-defined";
    case root_reason::defsym:
      return "used by --defsym";
    case root_reason::save:
      break;
  }
  return "named by --save";
}

const std::vector<std::string>& default_roots() {
  static const std::vector<std::string> names = {
      "main", "wmain", "WinMain", "wWinMain", "DllMain", "DllEntryPoint",
      // The linker's default entry points, for programs without the runtime.
      "mainCRTStartup", "wmainCRTStartup", "WinMainCRTStartup", "wWinMainCRTStartup", "DllMainCRTStartup"};
  return names;
}

bool is_removed(const std::vector<std::string>& removal_list, std::string_view section_name) {
  if (removal_list.empty()) return false;
  if (in_list(removal_list, section_name)) return true;
  size_t prefix = item_prefix_length(section_name);
  return prefix > 0 && in_list(removal_list, section_name.substr(prefix));
}

analysis::analysis(const std::vector<object_file*>& command_objects, const std::vector<std::string>& removals)
    : objects(command_objects), removal_list(removals), symbols(objects) {
  for (size_t i = 0; i < objects.size(); ++i) objects[i]->id = static_cast<uint32_t>(i);
}

analysis::~analysis() = default;

bool take_use(object_file& obj, bool read_lto, std::string& why) {
  const coff::section* lto_section = nullptr;
  for (const coff::section& s : obj.coff.sections())
    if (!lto_section && means(s.name, section_meaning::lto)) lto_section = &s;
  if (!lto_section) {
    obj.use = use_of(obj.coff);
    return true;
  }
  if (!read_lto) {
    why = obj.display_name() + " holds LTO code (" + std::string(lto_section->name) +
          "), which only the linker's plugin can follow";
    return false;
  }
  std::string error;
  if (!lto::read_symbol_table(obj.coff, obj.lto, error)) {
    why = obj.display_name() + ": " + error;
    return false;
  }
  obj.ir = true;
  obj.use = use_of(obj.lto);
  return true;
}

bool read_objects(analysis& run, std::string& why) {
  // The files are read and their tables checked on several threads; the
  // first failure in the objects' order is the one told.
  size_t count = run.objects.size();
  std::vector<std::string> failures(count);
  unsigned parts = static_cast<unsigned>(std::min<size_t>(job_count(), std::max<size_t>(1, count / 16)));
  run_in_parallel(parts, [&](unsigned part) {
    for (size_t i = part; i < count; i += parts) {
      object_file& obj = *run.objects[i];
      if (!obj.bytes.empty() || obj.lib) continue;
      if (!read_object(obj, run.read_lto, failures[i]) && failures[i].empty())
        failures[i] = obj.path + " could not be read";
    }
  }, true);
  for (const std::string& failure : failures) {
    if (!failure.empty()) {
      why = failure;
      return false;
    }
  }
  return true;
}

bool pull_members(const link_inputs& inputs, bool fixups, analysis& run, std::string& why) {
  if (!run.objects.empty()) run.decorated = run.objects[0]->decorated();
  run.symbols.set_wrapped(inputs.wrapped, run.decorated);
  // Room for the objects' names and as many again from the members.
  size_t names = 4096;
  for (const object_file* obj : run.objects)
    names += 2 * (obj->use.defined.size() + obj->use.undefined.size() + obj->use.weak.size() + obj->use.common.size());
  run.symbols.reserve(static_cast<uint32_t>(std::min<size_t>(names, UINT32_MAX / 4)));
  plain_view view(run);
  if (!walk_link(inputs, run.decorated, run.symbols, view, run.offered, why)) return false;
  // GNU ld sorts the import data of a DLL named among its inputs by names
  // of its own making, which the copies' names cannot keep their places
  // among: the libraries of import data then stay as they are.
  bool dlls = std::any_of(run.libraries.files.begin(), run.libraries.files.end(), [](const auto& l) { return l->dll; });
  if (dlls && inputs.linker().sorts_dll_imports_its_own_way)
    for (object_file* obj : run.objects)
      if (obj->lib && obj->imports) obj->lib->left_alone = true;
  // What a library that stays as it is pulls in comes whole.
  for (object_file* obj : run.objects)
    if (obj->lib && !obj->lib->trimmable()) obj->kept_whole = true;
  std::string ambiguous;
  if (!run.symbols.set_fixups(run.symbols.still_undefined(), inputs.auto_import, fixups, ambiguous)) {
    why = "the linker would link " + ambiguous + " to one of several stdcall names, which one cannot be told";
    return false;
  }
  return true;
}

namespace {

// Where each symbol of `obj` leads, found once. A record that is not a
// symbol, or one that leads to more than one section, is left to the
// symbol table.
void note_targets(const analysis& run, object_file& obj) {
  const coff::object& c = obj.coff;
  obj.targets.assign(c.record_count(), MANY_TARGETS);
  c.each_symbol_index([&](uint32_t i) {
    node_id first = NO_TARGET;
    int count = 0;
    run.symbols.resolve(obj, i, [&](node_id n) {
      if (count++ == 0) first = n;
    });
    obj.targets[i] = count == 0 ? NO_TARGET : count == 1 ? first : MANY_TARGETS;
  });
}

}  // namespace

void take_into_run(analysis& run) {
  // The sections and names of each object are found on several threads,
  // then taken into the run in the objects' order.
  size_t count = run.objects.size();
  std::vector<object_scan> scans(count);
  unsigned parts = static_cast<unsigned>(std::min<size_t>(job_count(), std::max<size_t>(1, count / 16)));
  run_in_parallel(parts, [&](unsigned part) {
    for (size_t i = part; i < count; i += parts) {
      classify_sections(run, *run.objects[i], scans[i]);
      scan_names(*run.objects[i], scans[i]);
    }
  });
  size_t sections = 0, names = 0;
  for (size_t i = 0; i < count; ++i) {
    sections += scans[i].kinds.size();
    names += scans[i].names.size();
  }
  run.graph.reserve(sections);
  run.symbols.reserve(static_cast<uint32_t>(std::min<size_t>(names, UINT32_MAX / 2)));
  for (uint32_t i = 0; i < count; ++i) {
    object_file& obj = *run.objects[i];
    const object_scan& scan = scans[i];
    obj.first_node = run.graph.add_nodes(i, scan.kinds);
    obj.analysed = true;
    obj.frames = std::move(scans[i].frames);
    for (const auto& [parent, child] : scan.children) run.graph.add_child(obj.node_of(parent), obj.node_of(child));
    for (const object_scan::name& n : scan.names) {
      if (n.weak)
        run.symbols.add_weak(n.text, n.hash, i, n.index);
      else
        run.symbols.add_definition(n.text, n.hash, obj.node_of(n.section), i, obj.coff.section_at(n.section).first_copy_wins());
    }
  }
  run.graph.finish();
  run.symbols.finish();
  run_in_parallel(parts, [&](unsigned part) {
    for (size_t i = part; i < count; i += parts) note_targets(run, *run.objects[i]);
  });
}

void mark_sections(analysis& run, const root_set& roots) {
  auto targets = [&run](node_id n, auto& reach) { section_targets(run, n, reach); };
  using start = analysis::root_start;
  // The sections that are kept whatever is marked, and what they reach.
  std::vector<node_id> starts;
  for (node_id n = 0; n < run.graph.size(); ++n) {
    if (run.graph.kind(n) != section_kind::kept) continue;
    starts.push_back(n);
    run.root_starts.push_back({start::why::kept, n, {}});
  }
  run.graph.mark(starts, MARK_PINNED, targets);

  starts.clear();
  for (const object_file* obj : run.objects) {
    auto add = [&](node_id n, std::string_view name, root_reason because) {
      starts.push_back(n);
      // A weak name may resolve into another object.
      bool section = section_of(*run.objects[run.graph.object(n)], n).name == name;
      run.root_starts.push_back({section ? start::why::section : start::why::symbol, n, std::string(name), because});
    };
    match_roots(run, *obj, roots, add);
  }
  run.graph.mark(starts, MARK_ROOT, targets);
}

namespace {

// As the decision has it: a section reached, or one that cannot go alone,
// is used.
std::vector<std::string_view> classify(const analysis& run, const object_file& obj, bool used) {
  std::vector<std::string_view> out;
  for (size_t k = 0; k < obj.section_count(); ++k) {
    node_id n = obj.node_at(k);
    if (is_reported(run, n) && section_used(run, n) == used) out.push_back(obj.coff.sections()[k].name);
  }
  return out;
}

}  // namespace

std::vector<std::string_view> object_used_sections(const analysis& run, const object_file& obj) {
  return classify(run, obj, true);
}

std::vector<std::string_view> object_unused_sections(const analysis& run, const object_file& obj) {
  return classify(run, obj, false);
}
