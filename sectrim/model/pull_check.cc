#include "sectrim/model/pull_check.h"

#include <algorithm>
#include <unordered_map>

#include "common/platform.h"

namespace {

// What each object gives the walk as its decision leaves it, kept from one
// round to the next; `forget(i)` when object i's decision changes.
class decided_uses {
 public:
  explicit decided_uses(size_t count) : uses_(count), made_(count, false) {}
  const symbol_use& of(const object_file& obj, const object_plan& d, uint32_t i) {
    if (!made_[i]) make(obj, d, i);
    return uses_[i];
  }
  // Made ahead, on whatever thread: each object's own slot.
  void make(const object_file& obj, const object_plan& d, size_t i) {
    uses_[i] = decided_use(obj, d);
    made_[i] = 1;
  }
  void forget(size_t i) { made_[i] = 0; }

 private:
  std::vector<symbol_use> uses_;
  std::vector<char> made_;  // not vector<bool>: threads set neighbours' flags at once
};

// The trimmed link as the walk meets it.
class trimmed_view : public walk_view {
 public:
  trimmed_view(analysis& run, const std::vector<object_plan>& decisions, decided_uses& uses)
      : run_(run), decisions_(decisions), uses_(uses) {
    for (uint32_t i = 0; i < run.objects.size(); ++i) index_[run.objects[i]] = i;
  }
  const symbol_use* object(const object_file& obj, uint32_t& who) override {
    who = index_.at(&obj);
    return decisions_[who].state == object_state::dropped ? nullptr : &use(who);
  }
  library* library_of(const library_input& input) override { return run_.libraries.find(input); }
  bool pulled(const library& lib, uint32_t member) const override {
    auto it = pulled_.find(&lib);
    return it != pulled_.end() && it->second[member];
  }
  // The copy's index names what a stripped member still defines.
  bool offers(const library& lib, const ar::index_entry& entry) override {
    int32_t loaded = lib.loaded[entry.member];
    if (loaded < 0 || decisions_[static_cast<size_t>(loaded)].state != object_state::stripped) return true;
    return still_defines(use(static_cast<uint32_t>(loaded)), entry.name);
  }
  const symbol_use* pull(const walk_pull& p, uint32_t& who, std::string& why) override {
    std::vector<bool>& marks = pulled_[p.lib];
    if (marks.empty()) marks.assign(p.lib->loaded.size(), false);
    marks[p.member] = true;
    pulls.push_back(p);
    int32_t loaded = p.lib->loaded[p.member];
    who = ASKED_BY_COMMAND_LINE;
    if (loaded == library::IMPORT) return &p.lib->import_use[p.member];
    if (loaded == library::NOT_LOADED) {
      why = "the trimmed link would pull in " + p.lib->display(p.member) + " for " + std::string(p.reason) +
            ", which the plain link does not";
      extra = true;
      return nullptr;
    }
    who = static_cast<uint32_t>(loaded);
    // A member left out of the link is in its library as it was.
    if (decisions_[who].state == object_state::dropped) return &run_.objects[who]->use;
    return &use(who);
  }

  std::vector<walk_pull> pulls;
  bool extra = false;  // the walk stopped at a member that the plain link does not pull in

 private:
  const symbol_use& use(uint32_t i) { return uses_.of(*run_.objects[i], decisions_[i], i); }

  analysis& run_;
  const std::vector<object_plan>& decisions_;
  decided_uses& uses_;
  std::unordered_map<const object_file*, uint32_t> index_;
  std::unordered_map<const library*, std::vector<bool>> pulled_;
};

int32_t loaded_of(const walk_pull& p) { return p.lib->loaded[p.member]; }

// The members that a list of pulls brought, in order, but for those that
// import from a DLL: their order changes only where their addresses lie.
std::vector<int32_t> members_of(const analysis& run, const std::vector<walk_pull>& pulls) {
  std::vector<int32_t> out;
  for (const walk_pull& p : pulls)
    if (loaded_of(p) >= 0 && !run.objects[static_cast<size_t>(loaded_of(p))]->imports) out.push_back(loaded_of(p));
  return out;
}

// Whether the walk is served by keeping section `n`, which defines `name`,
// as a husk: an item with references to drop, of which the link holds no
// other copy that a husk could stand in for.
bool may_be_husk(const analysis& run, node_id n, std::string_view name) {
  if (run.graph.kind(n) != section_kind::item || run.graph.marks(n) != 0) return false;
  const coff::section& s = section_of(*run.objects[run.graph.object(n)], n);
  if (s.relocation_count == 0 || s.associated != 0) return false;
  if (!s.comdat()) return true;
  size_t copies = 0;
  run.symbols.each_definition(name, [&copies](node_id) { ++copies; });
  return copies == 1;
}

// Keeps the definition of `name` that the link resolves it to, or where
// that stays already every copy of it: first as a husk, which is all the
// walk asks of it; a husk that did not serve keeps what it reaches too, as
// a root from now.
bool keep_definition(analysis& run, std::string_view name) {
  std::vector<node_id> starts, husks;
  auto add = [&](node_id n) {
    if ((run.graph.marks(n) & MARK_ROOT) == 0) (may_be_husk(run, n, name) ? husks : starts).push_back(n);
  };
  run.symbols.resolve_name(name, add);
  if (starts.empty() && husks.empty()) run.symbols.each_definition(name, add);
  if (starts.empty() && husks.empty()) return false;
  // A husk marked again as a root has been told of already.
  auto note = [&](node_id n) {
    if (!is_husk(run, n)) run.root_starts.push_back({analysis::root_start::why::walk, n, std::string(name)});
  };
  for (node_id n : husks) {
    note(n);
    run.graph.mark_alone(n, MARK_HUSK);
  }
  for (node_id n : starts) note(n);
  if (!starts.empty())
    run.graph.mark(starts, MARK_ROOT, [&run](node_id n, auto& reach) { section_targets(run, n, reach); });
  return true;
}

// Makes member `member` come where the plain link pulls it in: its
// definition of the name it was pulled in for stays, and the input that
// asked for that name first keeps asking; an input that would be left out
// is anchored in turn. False when nothing changes.
bool anchor(analysis& run, std::vector<object_plan>& decisions, int32_t member) {
  bool changed = false;
  for (int depth = 0; member >= 0 && depth < 64; ++depth) {
    auto p = std::find_if(run.pulls.begin(), run.pulls.end(), [&](const walk_pull& w) { return loaded_of(w) == member; });
    if (p == run.pulls.end()) break;
    changed = keep_definition(run, p->reason) || changed;
    if (p->referrer == ASKED_BY_COMMAND_LINE) break;
    object_file& referrer = *run.objects[p->referrer];
    std::string name(p->reason);
    // The name as the referrer spells it, before --wrap.
    for (std::string_view spelled : referrer.use.undefined)
      if (run.symbols.wrapped(spelled) == p->reason) name = std::string(spelled);
    std::vector<std::string>& anchors = decisions[p->referrer].anchors;
    if (std::find(anchors.begin(), anchors.end(), name) == anchors.end()) {
      anchors.push_back(name);
      changed = true;
    }
    member = referrer.lib && decisions[p->referrer].state == object_state::dropped ? static_cast<int32_t>(p->referrer) : -1;
  }
  return changed;
}

// Decides each object again whose sections' marks or anchors changed since
// `seen` was taken (a decision depends on nothing else), then takes `seen`
// anew.
struct marks_seen {
  std::vector<uint32_t> marks;  // per node
  std::vector<size_t> anchors;   // per object
};

void decide_changed(const analysis& run, std::vector<object_plan>& decisions, marks_seen& seen,
                    decided_uses& uses) {
  bool first = decisions.empty();
  decisions.resize(run.objects.size());
  seen.marks.resize(run.graph.size(), 0);
  seen.anchors.resize(run.objects.size(), 0);
  std::vector<uint32_t> changed_objects;
  for (size_t i = 0; i < run.objects.size(); ++i) {
    const object_file& obj = *run.objects[i];
    bool changed = first || seen.anchors[i] != decisions[i].anchors.size();
    for (size_t k = 0; k < obj.section_count(); ++k) {
      node_id n = obj.node_at(k);
      changed = changed || seen.marks[n] != run.graph.marks(n);
      seen.marks[n] = run.graph.marks(n);
    }
    seen.anchors[i] = decisions[i].anchors.size();
    if (changed) changed_objects.push_back(static_cast<uint32_t>(i));
  }
  // Each decision depends on its object and the marks alone: several at
  // once, and what each gives the walk with it.
  size_t count = changed_objects.size();
  unsigned parts = static_cast<unsigned>(std::min<size_t>(job_count(), std::max<size_t>(1, count / 64)));
  run_in_parallel(parts, [&](unsigned part) {
    for (size_t k = part; k < count; k += parts) {
      uint32_t i = changed_objects[k];
      decisions[i] = decide_object(run, *run.objects[i], std::move(decisions[i].anchors));
      uses.make(*run.objects[i], decisions[i], i);
    }
  });
}

}  // namespace

bool settle_pulls(const link_inputs& inputs, analysis& run, link_plan& plan, std::string& why) {
  plan = link_plan{};
  std::vector<object_plan>& decisions = plan.objects;
  marks_seen seen;
  decided_uses uses(run.objects.size());
  decide_changed(run, decisions, seen, uses);
  if (run.pulls.empty()) return true;
  size_t rounds = run.pulls.size() + 8;
  for (size_t round = 0; round < rounds; ++round) {
    trimmed_view view(run, decisions, uses);
    std::string stopped;
    bool walked = walk_link(inputs, run.decorated, run.symbols, view, run.offered, stopped);
    if (!walked && !view.extra) {
      why = stopped;
      return false;
    }
    bool mended = false;
    if (!walked) {
      // A definition that went let a name stay undefined longer.
      mended = keep_definition(run, view.pulls.back().reason);
      if (!mended) {
        why = stopped;
        return false;
      }
    } else {
      std::vector<int32_t> expected;
      for (int32_t m : members_of(run, run.pulls))
        if (decisions[static_cast<size_t>(m)].state != object_state::dropped) expected.push_back(m);
      std::vector<int32_t> actual = members_of(run, view.pulls);
      // (The DLLs' import directory entries are laid out by the names of
      // their files, whatever order they come in: the copies see to that.)
      if (expected == actual) return true;
      size_t at = 0;
      while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
      bool extra = at < actual.size() && std::find(expected.begin(), expected.end(), actual[at]) == expected.end();
      if (extra) {
        // A member left out comes all the same: it stays, trimmed.
        auto p = std::find_if(view.pulls.begin(), view.pulls.end(),
                              [&](const walk_pull& w) { return loaded_of(w) == actual[at]; });
        mended = keep_definition(run, p->reason);
      } else if (at < expected.size()) {
        mended = anchor(run, decisions, expected[at]);
      }
      if (!mended) {
        why = "the trimmed link would pull in the members of the libraries in another order";
        return false;
      }
    }
    decide_changed(run, decisions, seen, uses);
  }
  why = "the members that the trimmed link pulls in do not settle";
  return false;
}
