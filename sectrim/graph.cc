#include "sectrim/graph.h"

#include "common/check.h"

section_graph::edge_writer::edge_writer(section_graph& graph, node_id src)
    : graph_(graph), src_(src), stamp_(++graph.last_stamp_) {
  CHECK(src < graph.size());
  for (node_id dest : graph[src].depends) graph[dest].stamp = stamp_;
}

void section_graph::edge_writer::add(node_id dest) {
  section_node& node = graph_[dest];
  if (node.stamp == stamp_) return;
  node.stamp = stamp_;
  graph_[src_].depends.push_back(dest);
}

void section_node_add_depend(section_graph& graph, node_id src, node_id dest) {
  CHECK(src < graph.size() && dest < graph.size());
  std::vector<node_id>& depends = graph[src].depends;
  for (node_id d : depends)
    if (d == dest) return;
  depends.push_back(dest);
}

void mark_section(section_graph& graph, node_id src, uint32_t bits) {
  CHECK(src < graph.size());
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
    for (node_id dest : nodes[id].depends) push(dest);
  }
}

size_t item_prefix_length(std::string_view text) {
  for (size_t i = std::size(item_prefix_table); i-- > 0;)
    if (text.substr(0, item_prefix_table[i].size()) == item_prefix_table[i]) return item_prefix_table[i].size();
  return 0;
}
