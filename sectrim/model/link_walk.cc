#include "sectrim/model/link_walk.h"

#include <algorithm>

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

// One walk: the view, the table, and the failure that stopped it.
struct walker {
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
    apply_use(table, *use, who);
    return true;
  }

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
        if (view.pulled(lib, e.member)) continue;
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

  bool load_whole(library& lib) {
    for (uint32_t m = 0; m < lib.index.members().size(); ++m)
      if (!view.pulled(lib, m) && !pull(lib, m, {})) return false;
    return true;
  }

  bool def_file(const std::string& path) {
    std::vector<std::string> names;
    if (!read_def_file_exports(path, names, why)) return false;
    for (const std::string& name : names) table.refer(table.keep(decorated ? "_" + name : name), ASKED_BY_COMMAND_LINE);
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
          if (const symbol_use* use = view.object(*st.object, who)) apply_use(table, *use, who);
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
          if (!again) table.define(table.keep(st.text));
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

}  // namespace

bool walk_link(const link_inputs& inputs, bool decorated, symbol_table& table, walk_view& view, std::string& why) {
  table.begin_walk();
  for (const std::string& name : inputs.undefined) table.refer(table.keep(name), ASKED_BY_COMMAND_LINE);
  walker w{inputs, decorated, table, view, why};
  return w.walk(0, inputs.statements.size(), false);
}
