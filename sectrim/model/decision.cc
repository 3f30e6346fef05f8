#include "sectrim/model/decision.h"

#include <unordered_set>

namespace {

// Whether the object holds anything that the link may need whatever is
// marked: data in a section that is kept anyway, or an external symbol
// outside every section (a common or absolute one).
bool has_other_content(const analysis& run, const object_file& obj) {
  for (size_t k = 0; k < obj.section_count(); ++k) {
    node_id n = obj.first_node + static_cast<node_id>(k);
    // A followed .eh_frame describes functions: it is content only with them.
    if (run.graph.kind(n) == section_kind::root && obj.coff.sections()[k].size != 0 &&
        !obj.frames_of(static_cast<int32_t>(k + 1)))
      return true;
  }
  const coff::object& c = obj.coff;
  for (uint32_t i = 0; i < c.record_count(); ++i) {
    if (!c.is_symbol(i)) continue;
    coff::symbol s = c.symbol_at(i);
    if (s.storage_class == coff::CLASS_EXTERNAL &&
        (s.section == coff::SYM_ABSOLUTE || (s.section == coff::SYM_UNDEFINED && s.value != 0)))
      return true;
    i += s.aux_count;
  }
  return false;
}

}  // namespace

std::vector<bool> sections_that_go(const analysis& run, const object_file& obj) {
  size_t count = obj.section_count();
  std::vector<bool> go(count, false);
  std::unordered_set<std::string_view> kept_names;
  bool any = false;
  for (size_t k = 0; k < count; ++k) {
    node_id n = obj.first_node + static_cast<node_id>(k);
    go[k] = !section_used(run, n);
    any = any || go[k];
    if (!go[k]) kept_names.insert(obj.coff.sections()[k].name);
  }
  if (any)
    for (size_t k = 0; k < count; ++k)
      if (go[k] && kept_names.count(obj.coff.sections()[k].name)) go[k] = false;
  return go;
}

object_decision decide_object(const analysis& run, const object_file& obj) {
  object_decision decision;
  std::vector<bool> go = sections_that_go(run, obj);
  bool any_go = false, any_item_kept = false;
  for (size_t k = 0; k < go.size(); ++k) {
    node_id n = obj.first_node + static_cast<node_id>(k);
    any_go = any_go || go[k];
    section_kind kind = run.graph.kind(n);
    if (!go[k] && (kind == section_kind::item || kind == section_kind::associated)) any_item_kept = true;
  }
  if (!any_item_kept && any_go && !has_other_content(run, obj)) {
    decision.state = OBJ_DROPPED;
    return decision;
  }
  // The FDEs of the functions that go go with them.
  for (const frame_table& t : obj.frames) {
    section_edit edit;
    if (!go[static_cast<size_t>(t.section - 1)] && prune_frames(t, go, edit)) decision.edits.push_back(std::move(edit));
  }
  if (!any_go && decision.edits.empty()) return decision;
  decision.state = OBJ_STRIPPED;
  decision.gone = go;
  std::unordered_set<std::string_view> named;
  for (size_t k = 0; k < go.size(); ++k) {
    std::string_view name = obj.coff.sections()[k].name;
    if (go[k] && named.insert(name).second) decision.removed.push_back(section_pattern(name));
  }
  // The undefined symbols that only the sections that go refer to.
  const coff::object& c = obj.coff;
  std::vector<uint8_t> use(c.record_count(), 0);  // 1: by a section that goes, 2: by one that stays
  for (size_t k = 0; k < go.size(); ++k) {
    const coff::section& s = c.sections()[k];
    const section_edit* edit = nullptr;
    for (const section_edit& e : decision.edits)
      if (e.section == static_cast<int32_t>(k + 1)) edit = &e;
    for (uint32_t r = 0; r < s.relocation_count; ++r) {
      coff::relocation rel = c.relocation_at(s, r);
      bool stays = !go[k] && (!edit || (rel.offset < edit->keep.size() && edit->keep[rel.offset]));
      use[rel.symbol] |= stays ? 2 : 1;
    }
  }
  for (uint32_t i = 0; i < c.record_count(); ++i) {
    if (!c.is_symbol(i)) continue;
    coff::symbol s = c.symbol_at(i);
    if (use[i] == 1 && s.section == coff::SYM_UNDEFINED && s.storage_class == coff::CLASS_EXTERNAL && s.value == 0)
      decision.unneeded_symbols.emplace_back(s.name);
    // A weak external whose default goes cannot stay; nothing that stays
    // uses it, or its default would have been reached.
    if (use[i] != 2 && s.section == coff::SYM_UNDEFINED && s.storage_class == coff::CLASS_WEAK_EXTERNAL) {
      int32_t fallback = c.symbol_section(c.weak_default(i));
      if (fallback > 0 && go[static_cast<size_t>(fallback - 1)]) decision.unneeded_symbols.emplace_back(s.name);
    }
    i += s.aux_count;
  }
  return decision;
}

std::string section_pattern(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '\\' || c == '*' || c == '?' || c == '[' || (c == '!' && i == 0)) out += '\\';
    out += c;
  }
  return out;
}
