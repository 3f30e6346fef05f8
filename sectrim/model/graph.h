// The sections of the link as a graph: one node per section of every object,
// an edge for every relocation (from its section to the sections that its
// symbol resolves to), found as the marking needs them rather than stored.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "sectrim/format/section_names.h"

using node_id = uint32_t;

constexpr uint32_t MARK_ROOT = 1;             // reached from an entry point, an export or a --save item
constexpr uint32_t MARK_HUSK = 2;              // kept alone, for the symbols the linker's walk needs from it
constexpr uint32_t MARK_PINNED = 0x80000000u;  // reached from a section that is kept whatever is marked

// What a section is to the analysis.
enum class section_kind : uint8_t {
  kept,        // kept by the linker whatever is marked, and what it refers to with it
  body,        // a library member's own: kept when anything of its member is
  item,        // one function or data item: kept only when reached
  associated,  // goes with an item (its unwind data): kept when the item is
  debug,       // kept, but keeps nothing alive
  removed,     // named by --rems: removed, and refers to nothing
};

class section_graph {
 public:
  void reserve(size_t count) {
    kind_.reserve(count);
    marks_.reserve(count);
    object_.reserve(count);
  }
  // Adds the nodes of one object's sections, of these kinds; returns the
  // first.
  node_id add_nodes(uint32_t object, const std::vector<section_kind>& kinds);
  size_t size() const { return kind_.size(); }

  section_kind kind(node_id n) const { return kind_[n]; }
  void set_kind(node_id n, section_kind k) { kind_[n] = k; }
  uint32_t marks(node_id n) const { return marks_[n]; }
  // Marks one node without what it reaches.
  void mark_alone(node_id n, uint32_t bits) { marks_[n] |= bits; }
  uint32_t object(node_id n) const { return object_[n]; }

  // `child` goes with `parent`: whenever the parent is marked, so is it.
  void add_child(node_id parent, node_id child) { pending_children_.push_back({parent, child}); }
  // The nodes that go with `parent`.
  struct node_range {
    const node_id* first;
    const node_id* last;
    const node_id* begin() const { return first; }
    const node_id* end() const { return last; }
  };
  node_range children(node_id parent) const;
  // Puts the children added so far in place (marking does it itself).
  void finish();

  // ORs `bits` into each start node and everything it reaches. `targets`
  // is called once per node taken, with the node and a function to call
  // for every node it refers to. A node is marked when it is put on the
  // worklist, so each is taken once per pass; cycles end. Nodes of removed
  // sections are marked when reached but lead nowhere; those of debug
  // sections lead only to what goes with them.
  template <typename Starts, typename Targets>
  void mark(const Starts& starts, uint32_t bits, Targets&& targets);

  // What node `n` leads to, by the graph's one rule: nothing from a removed
  // section; what goes with it; and but from debug information, what it
  // refers to (`targets(n, reach)`). The children must be in place.
  template <typename Reach, typename Targets>
  void each_edge(node_id n, Reach&& reach, Targets&& targets) const {
    section_kind k = kind_[n];
    if (k == section_kind::removed) return;
    for (node_id child : children(n)) reach(child);
    if (k != section_kind::debug) targets(n, reach);
  }

 private:
  bool push(node_id n, uint32_t bits) {
    uint32_t& c = marks_[n];
    if ((c | bits) == c) return false;
    c |= bits;
    work_.push_back(n);
    return true;
  }

  std::vector<section_kind> kind_;
  std::vector<uint32_t> marks_;
  std::vector<uint32_t> object_;
  std::vector<std::pair<node_id, node_id>> pending_children_;
  std::vector<uint32_t> child_offsets_;  // node i's children: child_list_[child_offsets_[i] .. [i + 1])
  std::vector<node_id> child_list_;
  std::vector<node_id> work_;
};

template <typename Starts, typename Targets>
void section_graph::mark(const Starts& starts, uint32_t bits, Targets&& targets) {
  finish();
  for (node_id start : starts) push(start, bits);
  auto reach = [&](node_id n) { push(n, bits); };
  while (!work_.empty()) {
    node_id n = work_.back();
    work_.pop_back();
    each_edge(n, reach, targets);
  }
}

// For ".pdata<S>", ".xdata<S>" or ".eh_frame<S>", a function's unwind data,
// the name of the function's section ".text<S>"; empty for any other name.
std::string unwind_item_name(std::string_view name);

// Whether `unwind` is ".pdata<S>", ".xdata<S>" or ".eh_frame<S>" and `item`
// is ".text<S>".
bool is_unwind_data_of(std::string_view unwind, std::string_view item);
