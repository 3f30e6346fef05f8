// The analysis of one link: the objects read as the linker reads them, their
// sections as nodes, their symbols resolved, and the marks of what the roots
// reach.
#pragma once

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sectrim/model/graph.h"
#include "sectrim/model/libraries.h"
#include "sectrim/model/link_walk.h"
#include "sectrim/model/object_file.h"
#include "sectrim/model/symbol_table.h"

// Why something is reached from outside the objects, as --why tells it.
enum class root_reason : uint8_t {
  runtime_entry,  // a function that the runtime's start-up code calls
  entry_point,    // -e
  exported,       // dllexport
  def_export,     // named by a .def file
  export_all,     // every external definition is exported or kept
  undefined,      // -u
  required,       // --require-defined
  defsym,         // the right-hand side of --defsym
  save,           // --save
};
// "the entry point (-e)", "exported (dllexport)", ...
const char* describe(root_reason reason);

// What is reached from outside the objects.
class root_set {
 public:
  // A symbol, matched as written or without its decoration: an entry point,
  // an export, a --save item, a symbol that the command line names. A name
  // given for several reasons keeps the first.
  void add_symbol(std::string_view name, root_reason reason) {
    if (!symbols_.count(name)) symbols_.emplace(intern(name), reason);
  }
  // A --save item may also name a section, in full or by its key.
  void add_section(std::string_view name) { sections_.insert(intern(name)); }
  bool names_symbol(std::string_view name) const { return symbols_.count(name) != 0; }
  // Why a name that names_symbol accepts is a root.
  root_reason reason_of(std::string_view name) const {
    auto found = symbols_.find(name);
    return found == symbols_.end() ? root_reason::save : found->second;
  }
  bool names_section(std::string_view name) const { return sections_.count(name) != 0; }
  bool any_sections() const { return !sections_.empty(); }

  // Every external definition is reached (a DLL that exports all, a
  // partial link).
  bool all_externals = false;
  // ... but for those that the linker leaves out of automatic exports by
  // where they come from: libraries named by --exclude-libs ("ALL": every
  // one), and unless `default_excludes` is off the runtime's own libraries
  // and start-up objects.
  bool automatic_exports = false;
  bool default_excludes = true;
  std::vector<std::string> excluded_libraries;
  // Whether the linker may export an external definition of `obj`
  // automatically.
  bool may_export(const object_file& obj) const;

 private:
  std::string_view intern(std::string_view name) { return storage_.emplace_back(name); }
  std::deque<std::string> storage_;  // the names, at addresses that stay
  std::unordered_map<std::string_view, root_reason> symbols_;
  std::unordered_set<std::string_view> sections_;
};

struct analysis {
  analysis(const std::vector<object_file*>& command_objects, const std::vector<std::string>& removals);
  ~analysis();
  analysis(const analysis&) = delete;
  analysis& operator=(const analysis&) = delete;

  // The objects of the command line, then the members of static libraries
  // that the link pulls in, in the order they are pulled in.
  std::vector<object_file*> objects;
  std::vector<std::unique_ptr<object_file>> members;  // the members' records
  library_set libraries;                              // the libraries read
  const std::vector<std::string>& removal_list;       // --rems values
  section_graph graph;
  symbol_table symbols;
  bool decorated = false;  // objects of the 32-bit format: C names begin with "_"
  bool gc_sections = false;  // the link collects garbage: objects lose what it would drop
  bool complete = false;     // the analysis stands: the link goes through the copies
  bool read_lto = false;     // LTO objects are read by their LTO symbol tables (else refused)
  // The members of the plain link, in the order the linker pulls them in.
  std::vector<walk_pull> pulls;
  offered_names offered;  // what the libraries offer lld, for every walk of the run

  // Where the marking started, and why: what --why tells.
  struct root_start {
    enum class why : uint8_t { kept, symbol, section, walk } reason;
    node_id node;
    std::string name;  // the symbol or section that the roots name
    root_reason because = root_reason::save;  // for a symbol: why the roots name it
  };
  std::vector<root_start> root_starts;
};

// The names of the entry points that the runtime and the linker reach.
const std::vector<std::string>& default_roots();

// Reads every object not read yet from its file. False, with the reason,
// when an object cannot be read whole as a COFF object of a known machine,
// or holds code that only the linker's plugin can follow.
bool read_objects(analysis& run, std::string& why);

// Follows the plain link's walk over `inputs`: the members it pulls in are
// read and join the run's objects, in that order; then the stdcall fix-ups
// of what is still undefined. False, with the reason, when a member cannot
// be read or a name is not resolved for certain.
bool pull_members(const link_inputs& inputs, bool fixups, analysis& run, std::string& why);

// Takes what an object read gives the link and asks of it: an LTO object's
// from its LTO symbol table when `read_lto`, any other's from its COFF
// symbols. False, with the reason, when it cannot be followed (LTO code
// not to be read, an LTO symbol table that does not hold together).
bool take_use(object_file& obj, bool read_lto, std::string& why);

// Takes the sections and symbols of every object read into the run.
void take_into_run(analysis& run);

// The section of `obj` with section number `number` (from 1).
inline const coff::section& section_of(const object_file& obj, node_id n) {
  return obj.coff.section_at(obj.number_of(n));
}

// Calls `reach(node)` for every section that node `n`'s relocations lead
// to (the same node may come more than once). A followed .eh_frame leads
// only where its CIEs that no FDE uses do; a function leads where its FDEs
// and their CIEs do beyond it.
template <typename Reach>
void section_targets(const analysis& run, node_id n, Reach&& reach) {
  const object_file& obj = *run.objects[run.graph.object(n)];
  const coff::section& s = section_of(obj, n);
  if (!obj.frames.empty()) {
    int32_t number = obj.number_of(n);
    for (const frame_table& t : obj.frames) {
      if (t.section == number) {
        for (uint32_t r : t.cie_relocations) run.symbols.resolve_known(obj, obj.coff.relocation_at(s, r).symbol, reach);
        return;
      }
      const coff::section& frames = obj.coff.section_at(t.section);
      auto first = std::lower_bound(t.fde_relocations.begin(), t.fde_relocations.end(), std::make_pair(number, 0u));
      for (auto it = first; it != t.fde_relocations.end() && it->first == number; ++it)
        run.symbols.resolve_known(obj, obj.coff.relocation_at(frames, it->second).symbol, reach);
    }
  }
  for (uint32_t r = 0; r < s.relocation_count; ++r)
    run.symbols.resolve_known(obj, obj.coff.relocation_at(s, r).symbol, reach);
}

// What a NAME given to sectrim's options (--save, --why) names, one rule for
// all of them. A symbol that an object defines (external, or static but for
// a section's own definition) or a weak external (through what it resolves
// to) is named under any of its forms: as written, and for the 32-bit format
// without its leading "_" or without all its decoration ("_f@8": "f@8", "f").
// A section is named by its full name or its item key. Calls
// `found(node, text)` for each section named, with the symbol or section
// name that named it; `symbol_form(form)` and `section_form(form)` tell
// whether a form is a name asked for.
template <typename SymbolForm, typename SectionForm, typename Found>
void each_named_section(const analysis& run, const object_file& obj, SymbolForm&& symbol_form,
                        SectionForm&& section_form, Found&& found) {
  const coff::object& c = obj.coff;
  bool decorated = obj.decorated();
  c.each_symbol([&](uint32_t index, const coff::symbol& s) {
    bool local = s.storage_class == coff::CLASS_STATIC && s.section > 0 && c.section_at(s.section).definition != index;
    if (!s.external_definition() && !s.weak_external() && !local) return;
    bool named = symbol_form(s.name) || (decorated && !s.name.empty() && s.name[0] == '_' && symbol_form(s.name.substr(1))) ||
                 (decorated && symbol_form(undecorated(s.name, decorated)));
    if (!named) return;
    auto reach = [&](node_id n) { found(n, s.name); };
    if (s.weak_external())
      run.symbols.resolve(obj, index, reach);
    else
      reach(obj.node_of(s.section));
  });
  for (size_t k = 0; k < obj.section_count(); ++k) {
    std::string_view name = c.sections()[k].name;
    size_t prefix = item_prefix_length(name);
    if (section_form(name) || (prefix > 0 && section_form(name.substr(prefix))))
      found(obj.node_at(k), name);
  }
}

// Marks what the sections kept whatever is marked reach (MARK_PINNED), then
// what the roots reach (MARK_ROOT).
void mark_sections(analysis& run, const root_set& roots);

// Whether the node's section stays in the link: kept whatever is marked, or
// marked.
inline bool section_used(const analysis& run, node_id n) {
  section_kind k = run.graph.kind(n);
  if (k == section_kind::removed) return false;
  if (k == section_kind::kept) return true;
  if (k == section_kind::debug) return !run.objects[run.graph.object(n)]->lib || run.graph.marks(n) != 0;
  return run.graph.marks(n) != 0;
}

// Whether the node's section stays only as a husk: for the symbols it
// defines, without its relocations and its unwind data.
inline bool is_husk(const analysis& run, node_id n) { return run.graph.marks(n) == MARK_HUSK; }

// Whether --rems names the section: by its full name, or by its key.
bool is_removed(const std::vector<std::string>& removal_list, std::string_view section_name);

// Whether the node's section is one that reports list: an item or what goes
// with one.
inline bool is_reported(const analysis& run, node_id n) {
  section_kind k = run.graph.kind(n);
  return k == section_kind::item || k == section_kind::associated ||
         (k == section_kind::removed && !is_debug_section(section_of(*run.objects[run.graph.object(n)], n).name));
}

// The full names of the object's item sections (and their unwind data) that
// stay in the link, or that go, in the order of its section table.
std::vector<std::string_view> object_used_sections(const analysis& run, const object_file& obj);
std::vector<std::string_view> object_unused_sections(const analysis& run, const object_file& obj);
