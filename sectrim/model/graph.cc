#include "sectrim/model/graph.h"

#include <iterator>
#include <string>

#include "common/check.h"
#include "common/text.h"

node_id section_graph::add_nodes(uint32_t object, const std::vector<section_kind>& kinds) {
  node_id first = static_cast<node_id>(kind_.size());
  kind_.insert(kind_.end(), kinds.begin(), kinds.end());
  marks_.resize(marks_.size() + kinds.size(), 0);
  object_.resize(object_.size() + kinds.size(), object);
  return first;
}

void section_graph::finish() {
  // Nodes added without children still need a rebuild, since the offsets must have one entry more
  // than there are nodes.
  if (pending_children_.empty() && child_offsets_.size() == kind_.size() + 1) return;
  size_t n = kind_.size();
  std::vector<uint32_t> offsets(n + 1, 0);
  // Counts go one slot up, so that the running sum turns them into starts: counts 2, 0, 1 become
  // offsets 0, 2, 2, 3.
  for (size_t i = 0; i + 1 < child_offsets_.size(); ++i) offsets[i + 1] = child_offsets_[i + 1] - child_offsets_[i];
  for (const auto& [parent, child] : pending_children_) {
    CHECK(parent < n && child < n);
    ++offsets[parent + 1];
  }
  for (size_t i = 0; i < n; ++i) offsets[i + 1] += offsets[i];
  std::vector<node_id> list(offsets[n]);
  // The next free slot per parent, kept apart because `offsets` must survive the filling. Earlier
  // children are copied first, so each parent keeps its order of adding.
  std::vector<uint32_t> fill(offsets.begin(), offsets.end() - 1);
  for (size_t i = 0; i + 1 < child_offsets_.size(); ++i)
    for (uint32_t k = child_offsets_[i]; k < child_offsets_[i + 1]; ++k) list[fill[i]++] = child_list_[k];
  for (const auto& [parent, child] : pending_children_) list[fill[parent]++] = child;
  pending_children_.clear();
  pending_children_.shrink_to_fit();
  child_offsets_.swap(offsets);
  child_list_.swap(list);
}

section_graph::node_range section_graph::children(node_id parent) const {
  // Nodes that finish() has not yet covered have an empty range.
  if (parent + 1 >= child_offsets_.size()) return {nullptr, nullptr};
  const node_id* base = child_list_.data();
  return {base + child_offsets_[parent], base + child_offsets_[parent + 1]};
}


namespace {

// Length of the unwind data prefix that `name` begins with, or 0.
size_t unwind_prefix_length(std::string_view name) { return meaning_length(name, section_meaning::unwind); }

}  // namespace

bool is_unwind_data_of(std::string_view unwind, std::string_view item) {
  size_t prefix = unwind_prefix_length(unwind);
  // Five is the length of ".text": ".pdata$f" has 8 characters, 8 - 6 + 5 = 7, as ".text$f" has.
  return prefix > 0 && unwind.size() > prefix && item.size() == unwind.size() - prefix + 5 && starts_with(item, ".text") &&
         item.substr(5) == unwind.substr(prefix);
}

std::string unwind_item_name(std::string_view name) {
  size_t prefix = unwind_prefix_length(name);
  if (prefix == 0) return {};
  std::string_view rest = name.substr(prefix);
  if (rest.empty()) return {};
  std::string item = ".text" + std::string(rest);
  // ".pdata$f" gives ".text$f", but ".pdata.f" gives nothing, as ".text.f" has no item prefix.
  return item_prefix_length(item) > 0 ? item : std::string();
}
