#include "sectrim/model/decision.h"

#include <algorithm>

namespace {

// Whether an object of the command line holds anything that the link may
// need whatever is marked: data in a section that is kept anyway, or an
// external symbol outside every section (a common or absolute one).
bool has_other_content(const analysis& run, const object_file& obj) {
  for (size_t k = 0; k < obj.section_count(); ++k) {
    node_id n = obj.node_at(k);
    // A followed .eh_frame describes functions: it is content only with them.
    if (run.graph.kind(n) == section_kind::kept && obj.coff.sections()[k].size != 0 &&
        !obj.frames_of(static_cast<int32_t>(k + 1)))
      return true;
  }
  bool other = false;
  obj.coff.each_symbol([&other](uint32_t, const coff::symbol& s) { other = other || s.absolute() || s.common(); });
  return other;
}

bool nothing_kept(const analysis& run, const object_file& obj, const std::vector<bool>& go) {
  if (obj.lib) return std::all_of(go.begin(), go.end(), [](bool g) { return g; });
  for (size_t k = 0; k < go.size(); ++k) {
    section_kind kind = run.graph.kind(obj.node_at(k));
    if (!go[k] && (kind == section_kind::item || kind == section_kind::associated)) return false;
  }
  return std::any_of(go.begin(), go.end(), [](bool g) { return g; }) && !has_other_content(run, obj);
}

const section_edit* edit_of(const copy_plan& d, size_t k) {
  for (const section_edit& e : d.edits)
    if (e.section == static_cast<int32_t>(k + 1)) return &e;
  return nullptr;
}

// Whether a relocation of section k stays in the copy: its section stays,
// and so do the bytes it patches.
bool relocation_stays(const copy_plan& d, const std::vector<bool>& go, size_t k, const coff::relocation& rel) {
  if (go[k]) return false;
  const section_edit* edit = edit_of(d, k);
  return !edit || (!edit->bare && rel.offset < edit->stays.size() && edit->stays[rel.offset]);
}

// Whether any copy of a COMDAT name stays in the link.
bool some_copy_stays(const analysis& run, std::string_view name) {
  bool stays = false;
  run.symbols.each_definition(name, [&](node_id n) { stays = stays || section_used(run, n); });
  return stays;
}

// The undefined symbols that only the sections that go refer to, but for
// the names the object must keep asking for.
void find_unneeded(const analysis& run, const object_file& obj, const std::vector<std::string>& anchors, copy_plan& d) {
  const std::vector<bool>& go = d.gone;
  const coff::object& c = obj.coff;
  std::vector<uint8_t> use(c.record_count(), 0);  // 1: by a section that goes, 2: by one that stays
  for (size_t k = 0; k < go.size(); ++k) {
    const coff::section& s = c.sections()[k];
    for (uint32_t r = 0; r < s.relocation_count; ++r) {
      coff::relocation rel = c.relocation_at(s, r);
      use[rel.symbol] |= relocation_stays(d, go, k, rel) ? 2 : 1;
    }
  }
  auto anchored = [&anchors](std::string_view name) {
    return std::find(anchors.begin(), anchors.end(), name) != anchors.end();
  };
  c.each_symbol([&](uint32_t index, const coff::symbol& s) {
    // A reference to a COMDAT copy that goes leads to the copy that stays.
    // When none stays, only debug information can still refer to it: the
    // copy must not ask the linker for a name that nothing defines.
    if (use[index] & 2 && s.external_definition() && go[static_cast<size_t>(s.section - 1)] &&
        c.section_at(s.section).first_copy_wins() && some_copy_stays(run, s.name))
      d.undefined.push_back(index);
    if (s.section != coff::SYM_UNDEFINED || anchored(s.name)) return;
    if (use[index] == 1 && s.undefined_reference()) d.unneeded.emplace_back(s.name);
    // A weak external whose default goes cannot stay; nothing that stays
    // uses it, or its default would have been reached.
    if (use[index] != 2 && s.weak_external()) {
      int32_t fallback = c.symbol_section(c.weak_default(index));
      if (fallback > 0 && go[static_cast<size_t>(fallback - 1)]) d.unneeded.emplace_back(s.name);
    }
  });
}

// Per section of the object, whether it goes: nothing keeps it.
std::vector<bool> sections_that_go(const analysis& run, const object_file& obj) {
  std::vector<bool> go(obj.section_count(), false);
  for (size_t k = 0; k < go.size(); ++k) go[k] = !section_used(run, obj.node_at(k));
  return go;
}

// The edits of a copy that keeps its sections but changes them: a husk
// stays without its relocations, and its FDEs go as though it went; the
// FDEs of the functions that go go with them.
std::vector<section_edit> edits_of(const analysis& run, const object_file& obj, const std::vector<bool>& go) {
  std::vector<section_edit> edits;
  std::vector<bool> unwound = go;
  for (size_t k = 0; k < go.size(); ++k) {
    if (go[k] || !is_husk(run, obj.node_at(k))) continue;
    unwound[k] = true;
    section_edit bare;
    bare.section = static_cast<int32_t>(k + 1);
    bare.bare = true;
    edits.push_back(std::move(bare));
  }
  for (const frame_table& t : obj.frames) {
    section_edit edit;
    if (!go[static_cast<size_t>(t.section - 1)] && prune_frames(t, unwound, edit)) edits.push_back(std::move(edit));
  }
  return edits;
}

}  // namespace

object_plan decide_object(const analysis& run, const object_file& obj, std::vector<std::string> anchors) {
  object_plan plan;
  plan.anchors = std::move(anchors);
  std::vector<bool> go = sections_that_go(run, obj);
  if (plan.anchors.empty() && nothing_kept(run, obj, go)) {
    plan.state = object_state::dropped;
    return plan;
  }
  plan.copy.edits = edits_of(run, obj, go);
  bool any_go = std::any_of(go.begin(), go.end(), [](bool g) { return g; });
  if (!any_go && plan.copy.edits.empty()) return plan;
  plan.state = object_state::stripped;
  plan.copy.gone = std::move(go);
  find_unneeded(run, obj, plan.anchors, plan.copy);
  return plan;
}

symbol_use decided_use(const object_file& obj, const object_plan& plan) {
  if (plan.state == object_state::untouched) return obj.use;
  if (plan.state == object_state::dropped) return {};
  // In the order of the copy's symbol table: lld asks the libraries for
  // names in that order.
  return use_of(obj.coff, &plan.copy.gone, &plan.copy.unneeded, &plan.copy.undefined);
}
