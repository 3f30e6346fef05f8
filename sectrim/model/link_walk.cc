#include "sectrim/model/link_walk.h"

#include <algorithm>
#include <deque>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "common/text.h"
#include "sectrim/model/exports.h"
#include "sectrim/model/libraries.h"

void apply_use(symbol_table& table, const symbol_use& use, uint32_t who) {
  for (std::string_view name : use.defined) table.define(name);
  for (std::string_view name : use.common) table.define_common(table.wrapped(name));
  for (std::string_view name : use.undefined) table.refer(table.wrapped(name), who);
  for (std::string_view name : use.weak) table.refer_weak(table.wrapped(name));
}

namespace {

// What both walks share: the view, the table, the failure that stopped the
// walk; a member pulled in, a library loaded whole, the exports of a
// module-definition file. `Walk::take(use, who)` is how the walk takes in
// what an input gives and asks.
template <typename Walk>
struct walk_base {
  const link_inputs& inputs;
  bool decorated;
  symbol_table& table;
  walk_view& view;
  std::string& why;

  bool pull(library& lib, uint32_t member, std::string_view reason) {
    walk_pull p{&lib, member, reason, table.referrer(reason)};
    uint32_t who = 0;
    const symbol_use* use = view.pull(p, who, why);
    if (!use) return false;
    static_cast<Walk&>(*this).take(*use, who);
    return true;
  }

  bool load_whole(library& lib) {
    for (uint32_t m = 0; m < lib.index.members().size(); ++m)
      if (!view.pulled(lib, m) && !pull(lib, m, {})) return false;
    return true;
  }

  // The names a module-definition file exports, as the objects spell them.
  bool def_file_names(const std::string& path, std::vector<std::string_view>& out) {
    std::vector<std::string> names;
    if (!read_def_file_exports(path, names, why)) return false;
    for (const std::string& name : names) out.push_back(table.intern(decorated ? "_" + name : name));
    return true;
  }
};

// GNU ld's walk: each input where it stands, each library searched there,
// groups gone through again while a round adds undefined names.
struct walker : walk_base<walker> {
  void take(const symbol_use& use, uint32_t who) { apply_use(table, use, who); }

  // The linker's search of one library: its index in order, a member for
  // each name still undefined; again while a pass asks for new names. An
  // entry "__imp_NAME" that the link has never met stands for NAME (the
  // linker imports a data symbol through it).
  bool search(library& lib) {
    const std::vector<ar::index_entry>& index = lib.index.index();
    const std::vector<uint32_t>& hashes = lib.index_hashes();
    for (bool again = true; again;) {
      again = false;
      for (size_t k = 0; k < index.size(); ++k) {
        const ar::index_entry& e = index[k];
        if (view.pulled(lib, e.member) || !view.offers(lib, e)) continue;
        std::string_view name = e.name;
        name_state state = table.state(name, hashes[k]);
        if (state == name_state::none && inputs.auto_import && starts_with(name, "__imp_")) {
          name = name.substr(6);
          state = table.state(name);
        }
        if (state != name_state::undefined) continue;
        uint32_t before = table.undefined_joins();
        if (!pull(lib, e.member, name)) return false;
        again = again || table.undefined_joins() != before;
      }
    }
    return true;
  }

  // What GNU ld imports from the DLLs named among its inputs once the walk
  // is done, each DLL once by its own name: of each export, what is still
  // undefined, the name itself (a function's jump stub) or its __imp_
  // pointer. A data export gives the pointer alone: the name finds it
  // through automatic import. A stdcall reference that the linker would
  // match to an undecorated export is not followed.
  bool import_from_dlls() {
    std::unordered_set<std::string_view> dlls;
    std::unordered_set<std::string> stdcall_stems;  // undefined "NAME@..." as "NAME", made when needed
    bool stems_made = false;
    for (const link_statement& st : inputs.statements) {
      library* lib = st.what == link_statement::kind::library ? view.library_of(*st.library) : nullptr;
      if (!lib || !lib->dll || !dlls.insert(lib->dll_exports.dll_name).second) continue;
      for (const pe::dll_export& e : lib->dll_exports.exports) {
        bool lead_at = starts_with(e.name, "@");
        std::string_view name = table.intern((lead_at || !decorated ? "" : "_") + std::string(e.name));
        std::string_view pointer = table.intern("__imp_" + std::string(name));
        bool stub = table.state(name) == name_state::undefined;
        if (!lead_at && e.name.find('@') == std::string_view::npos && !stub) {
          if (!stems_made) {
            for (std::string_view u : table.still_undefined())
              if (size_t at = u.find('@', 1); at != std::string_view::npos) stdcall_stems.emplace(u.substr(0, at));
            stems_made = true;
          }
          if (stdcall_stems.count(std::string(name))) {
            why = "the linker would import a stdcall name from " + lib->path + " as " + std::string(name) +
                  ", which sectrim does not follow";
            return false;
          }
        }
        if (!stub && table.state(pointer) != name_state::undefined) continue;
        if (stub && !e.data) table.define(name);
        table.define(pointer);
      }
    }
    return true;
  }

  bool def_file(const std::string& path) {
    std::vector<std::string_view> names;
    if (!def_file_names(path, names)) return false;
    for (std::string_view name : names) table.refer(name, ASKED_BY_COMMAND_LINE);
    return true;
  }

  // Statements [first, last); `again`: a group's later rounds, which search
  // its libraries once more and load nothing else.
  bool walk(size_t first, size_t last, bool again) {
    for (size_t i = first; i < last; ++i) {
      const link_statement& st = inputs.statements[i];
      switch (st.what) {
        case link_statement::kind::object: {
          if (again) break;
          uint32_t who = 0;
          if (const symbol_use* use = view.object(*st.object, who)) take(*use, who);
          break;
        }
        case link_statement::kind::library: {
          library* lib = view.library_of(*st.library);
          if (!lib) break;
          if (st.library->whole ? !again && !load_whole(*lib) : !search(*lib)) return false;
          break;
        }
        case link_statement::kind::def_file:
          if (!again && !def_file(st.text)) return false;
          break;
        case link_statement::kind::define:
          if (again) break;
          // GNU ld folds the expression where the option stands: a name it
          // has not met yet becomes undefined, and pulls in a member.
          for (const std::string& name : st.refers) {
            std::string_view asked = table.wrapped(table.intern(name));
            if (table.state(asked) == name_state::none) table.refer(asked, ASKED_BY_COMMAND_LINE);
          }
          table.define(table.intern(st.text));
          break;
        case link_statement::kind::group_start: {
          size_t end = i + 1;
          while (end < last && inputs.statements[end].what != link_statement::kind::group_end) ++end;
          // The linker goes through the group until a round adds no
          // undefined name.
          bool first_round = true;
          for (;;) {
            uint32_t before = table.undefined_joins();
            if (!walk(i + 1, end, again || !first_round)) return false;
            first_round = false;
            if (table.undefined_joins() == before) break;
          }
          i = end;
          break;
        }
        case link_statement::kind::group_end:
          break;
      }
    }
    return true;
  }
};

// lld's walk: every input read in the order given (groups mean nothing to
// it), a library's index entries offered as lazy names; a strong reference
// that meets a lazy name, or an entry that meets an undefined one, queues
// the member behind everything not read yet. Once the queue is empty, the
// entry point, the -u names that a library offers and the exports of
// module-definition files are asked for, then names still undefined are
// imported through a lazy __imp_NAME.
// A name is lazy while nothing has referred to it or defined it: its member
// is the first offer of it read so far. So the lazy names are not stored;
// the offers are looked up when a name is first referred to.
struct lazy_walker : walk_base<lazy_walker> {
  lazy_walker(const link_inputs& inputs_, bool decorated_, symbol_table& table_, walk_view& view_,
              const offered_names& offered_, std::string& why_)
      : walk_base<lazy_walker>{inputs_, decorated_, table_, view_, why_}, offered(offered_) {}

  const offered_names& offered;

  struct task {
    const link_statement* statement;  // an input, or else a member
    library* lib;
    uint32_t member;
    std::string_view reason;
  };
  uint32_t read_until = 0;                            // the statements before this one are read
  std::unordered_set<std::string_view> weak_aliases;  // a weak external names it: no entry loads it
  std::unordered_set<std::string_view> pending;       // a member is queued for it: no other entry loads it
  std::unordered_set<std::string_view> met;           // referred to since it was offered, or before
  std::map<const library*, std::vector<bool>> queued;
  std::deque<task> queue;

  void enqueue(library& lib, uint32_t member, std::string_view reason) {
    std::vector<bool>& seen = queued[&lib];
    seen.resize(lib.index.members().size());
    if (seen[member] || view.pulled(lib, member)) return;
    seen[member] = true;
    queue.push_back({nullptr, &lib, member, reason});
  }

  // The offer that makes a name lazy: the first one read so far that the
  // library's index (as this link has it) holds. Only for a name that
  // nothing has met.
  const offered_names::offer* lazy_offer(std::string_view name) const {
    for (uint32_t i = offered.first(name); i != offered_names::NONE; i = offered.at(i).next) {
      const offered_names::offer& o = offered.at(i);
      if (o.position >= read_until) return nullptr;
      if (view.offers(*o.lib, o.entry())) return &o;
    }
    return nullptr;
  }

  void load_offer(const offered_names::offer& o, std::string_view name) {
    pending.insert(name);
    enqueue(*o.lib, o.entry().member, name);
  }

  // An undefined name that was lazy queues its member, once; until it is
  // read, no later library's entry loads anything for the name.
  void load_lazy(std::string_view name) {
    if (table.state(name) != name_state::undefined || pending.count(name) || weak_aliases.count(name) ||
        !met.insert(name).second)
      return;
    if (const offered_names::offer* o = lazy_offer(name)) load_offer(*o, name);
  }

  // A strong reference loads the member of a lazy name; a weak one makes
  // the name undefined for good.
  void meet_references(const symbol_use& use) {
    for (std::string_view name : use.undefined) load_lazy(name);
    for (std::string_view name : use.weak) weak_aliases.insert(name);
  }

  void take(const symbol_use& use, uint32_t who) {
    apply_use(table, use, who);
    meet_references(use);
  }

  // The entries that meet a name undefined already load their members;
  // the others become lazy names (found through `offered`).
  void offer(library& lib) {
    const std::vector<ar::index_entry>& index = lib.index.index();
    const std::vector<uint32_t>& hashes = lib.index_hashes();
    for (size_t k = 0; k < index.size(); ++k) {
      std::string_view name = index[k].name;
      if (table.state(name, hashes[k]) != name_state::undefined || weak_aliases.count(name) ||
          !view.offers(lib, index[k]) || !pending.insert(name).second)
        continue;
      enqueue(lib, index[k].member, name);
    }
  }

  bool read(const link_statement& st) {
    read_until = std::max(read_until, static_cast<uint32_t>(&st - inputs.statements.data()) + 1);
    switch (st.what) {
      case link_statement::kind::object: {
        uint32_t who = 0;
        if (const symbol_use* use = view.object(*st.object, who)) take(*use, who);
        return true;
      }
      case link_statement::kind::library: {
        library* lib = view.library_of(*st.library);
        if (!lib) return true;
        if (!st.library->whole) {
          offer(*lib);
          return true;
        }
        return load_whole(*lib);
      }
      default:
        return true;
    }
  }

  bool drain() {
    while (!queue.empty()) {
      task t = queue.front();
      queue.pop_front();
      if (!(t.statement ? read(*t.statement) : pull(*t.lib, t.member, t.reason))) return false;
    }
    return true;
  }

  void ask(std::string_view name) {
    table.refer(name, ASKED_BY_COMMAND_LINE);
    load_lazy(name);
  }

  // The offer that makes a name that nothing has met lazy, or null.
  const offered_names::offer* lazy_unmet(std::string_view name) const {
    return table.state(name) == name_state::none ? lazy_offer(name) : nullptr;
  }

  // What it imports automatically is loaded in the order of its own hash
  // table: more than one member that is not an import gives an order that
  // cannot be told.
  bool import_automatically() {
    if (!inputs.auto_import) return true;
    std::vector<std::pair<std::string_view, const offered_names::offer*>> found;
    for (std::string_view name : table.still_undefined()) {
      if (starts_with(name, "__imp_") || weak_aliases.count(name)) continue;
      std::string imported = "__imp_" + std::string(name);
      if (const offered_names::offer* o = lazy_unmet(imported)) found.emplace_back(table.intern(imported), o);
    }
    size_t ordinary = 0;
    for (const auto& [name, o] : found) ordinary += o->lib->holds_import(o->entry().member) ? 0 : 1;
    if (found.size() > 1 && ordinary > 0) {
      why = "lld would import " + std::to_string(found.size()) +
            " names automatically from members that are not imports, in an order that cannot be told";
      return false;
    }
    for (const auto& [name, o] : found) load_offer(*o, name);
    return drain();
  }

  bool walk() {
    for (const link_statement& st : inputs.statements) {
      if (st.what == link_statement::kind::define) {
        why = "lld defines no symbol for --defsym as GNU ld does";
        return false;
      }
      if (library* lib = st.what == link_statement::kind::library ? view.library_of(*st.library) : nullptr;
          lib && lib->dll) {
        why = "lld links against the DLL " + lib->path + " by rules that sectrim does not follow";
        return false;
      }
      queue.push_back({&st, nullptr, 0, {}});
    }
    if (!drain()) return false;
    if (!inputs.entry.empty()) ask(table.intern(inputs.entry));
    // -u asks only for a name that a library offers.
    for (const std::string& name : inputs.undefined)
      if (lazy_unmet(name)) ask(table.intern(name));
    for (const link_statement& st : inputs.statements) {
      if (st.what != link_statement::kind::def_file) continue;
      std::vector<std::string_view> names;
      if (!def_file_names(st.text, names)) return false;
      for (std::string_view name : names) ask(name);
    }
    return drain() && import_automatically();
  }
};

}  // namespace

const ar::index_entry& offered_names::offer::entry() const { return lib->index.index()[index]; }

void offered_names::make(const link_inputs& inputs, walk_view& view) {
  // Each library once, at its first place; the tables sized once.
  std::vector<std::pair<library*, uint32_t>> libraries;
  size_t count = 0;
  for (size_t i = 0; i < inputs.statements.size(); ++i) {
    const link_statement& st = inputs.statements[i];
    if (st.what != link_statement::kind::library || st.library->whole) continue;
    library* lib = view.library_of(*st.library);
    auto first = [lib](const std::pair<library*, uint32_t>& l) { return l.first == lib; };
    if (!lib || std::find_if(libraries.begin(), libraries.end(), first) != libraries.end()) continue;
    libraries.emplace_back(lib, static_cast<uint32_t>(i));
    count += lib->index.index().size();
  }
  offers_.reserve(count);
  heads_.reserve(static_cast<uint32_t>(count));
  for (const auto& [lib, i] : libraries) {
    const std::vector<ar::index_entry>& index = lib->index.index();
    const std::vector<uint32_t>& hashes = lib->index_hashes();
    for (size_t k = 0; k < index.size(); ++k) {
      uint32_t at = static_cast<uint32_t>(offers_.size());
      offers_.push_back({lib, static_cast<uint32_t>(k), i, NONE});
      auto [chain, added] = heads_.emplace(index[k].name, {at, at}, hashes[k]);
      if (!chain || added) continue;
      offers_[chain->last].next = at;
      chain->last = at;
    }
  }
  made_ = true;
}

bool walk_link(const link_inputs& inputs, bool decorated, symbol_table& table, walk_view& view, offered_names& offered,
               std::string& why) {
  table.begin_walk();
  for (const std::string& name : inputs.required) table.refer(table.intern(name), ASKED_BY_COMMAND_LINE);
  if (inputs.linker().lazy_walk) {
    if (!offered.made()) offered.make(inputs, view);
    lazy_walker w(inputs, decorated, table, view, offered, why);
    return w.walk();
  }
  for (const std::string& name : inputs.undefined) table.refer(table.intern(name), ASKED_BY_COMMAND_LINE);
  // GNU ld asks for the entry point as it is written, before any input.
  if (!inputs.entry.empty()) table.refer(table.intern(inputs.entry), ASKED_BY_COMMAND_LINE);
  walker w{{inputs, decorated, table, view, why}};
  return w.walk(0, inputs.statements.size(), false) && w.import_from_dlls();
}
