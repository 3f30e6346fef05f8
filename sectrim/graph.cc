#include "sectrim/graph.h"

#include "common/check.h"

void section_graph::finish() {
  if (pending_.empty() && offsets_.size() == nodes_.size() + 1) return;
  size_t n = nodes_.size();
  // Counts per source: the edges in place, then the new ones.
  std::vector<uint32_t> offsets(n + 1, 0);
  for (size_t i = 0; i + 1 < offsets_.size(); ++i) offsets[i + 1] += offsets_[i + 1] - offsets_[i];
  for (const auto& run : pending_)
    for (const auto& [src, dest] : run) ++offsets[src + 1];
  for (size_t i = 0; i < n; ++i) offsets[i + 1] += offsets[i];
  uint32_t total = offsets[n];
  // Each source's run: its old edges first, then the new ones in the order
  // they came. They are put in place from the last to the first, each at the
  // end of what is left of its source's run, so that offsets[i + 1] ends as
  // the start of source i's run: no second array of positions.
  std::vector<node_id> targets(total);
  for (auto run = pending_.rbegin(); run != pending_.rend(); ++run) {
    for (auto edge = run->rbegin(); edge != run->rend(); ++edge) targets[--offsets[edge->first + 1]] = edge->second;
    std::vector<std::pair<node_id, node_id>>().swap(*run);
  }
  pending_.clear();
  open_ = false;
  size_t old_sources = offsets_.empty() ? 0 : offsets_.size() - 1;
  for (size_t i = old_sources; i-- > 0;)
    for (uint32_t e = offsets_[i + 1]; e-- > offsets_[i];) targets[--offsets[i + 1]] = targets_[e];
  // Duplicates out, the first of each kept; offsets[i] becomes the start of
  // source i's run again.
  std::vector<uint32_t> seen(n, 0);
  uint32_t out = 0;
  for (size_t i = 0; i < n; ++i) {
    uint32_t first = offsets[i + 1], last = i + 1 < n ? offsets[i + 2] : total;
    offsets[i] = out;
    for (uint32_t e = first; e < last; ++e) {
      node_id dest = targets[e];
      if (seen[dest] == i + 1) continue;
      seen[dest] = static_cast<uint32_t>(i + 1);
      targets[out++] = dest;
    }
  }
  offsets[n] = out;
  targets.resize(out);
  targets.shrink_to_fit();
  offsets_.swap(offsets);
  targets_.swap(targets);
}

section_graph::edge_range section_graph::depends(node_id id) const {
  CHECK(id < nodes_.size());
  if (id + 1 >= offsets_.size()) return {nullptr, nullptr};
  const node_id* base = targets_.data();
  return {base + offsets_[id], base + offsets_[id + 1]};
}

void section_node_add_depend(section_graph& graph, node_id src, node_id dest) {
  CHECK(src < graph.size() && dest < graph.size());
  graph.add_edge(src, dest);
}

void mark_section(section_graph& graph, node_id src, uint32_t bits) {
  CHECK(src < graph.size());
  graph.finish();
  std::vector<section_node>& nodes = graph.nodes_;
  std::vector<node_id>& work = graph.work_;
  auto push = [&](node_id id) {
    uint32_t& color = nodes[id].color;
    if ((color | bits) == color) return;
    color |= bits;
    work.push_back(id);
  };
  push(src);
  while (!work.empty()) {
    node_id id = work.back();
    work.pop_back();
    for (node_id dest : graph.depends(id)) push(dest);
  }
}

size_t item_prefix_length(std::string_view text) {
  for (size_t i = std::size(item_prefix_table); i-- > 0;)
    if (text.substr(0, item_prefix_table[i].size()) == item_prefix_table[i]) return item_prefix_table[i].size();
  return 0;
}
