/*
 * Keeps the map of section keys in step with the graph and lets the rest of the run reach nodes by
 * key. Adding, pinning and marking change this shared state; the two listings at the end only read
 * it, sorting an object's sections by the color their nodes have at that moment.
 */
#include "sectrim/analysis.h"

#include <cstring>

const node_id* find_node(const analysis& run, std::string_view key) { return run.section_map.find(key); }

const section_node* find_section(const analysis& run, std::string_view key) {
  const node_id* id = find_node(run, key);
  return id ? &run.graph[*id] : nullptr;
}

node_id add_section(analysis& run, const char* name, size_t prefix_length) {
  std::string_view key(name + prefix_length, std::strlen(name + prefix_length));
  return add_section(run, name, key, hashmap_hash(key));
}

node_id add_section(analysis& run, const char* name, std::string_view key, uint32_t hash) {
  // The id offered is the index the next node will get. A key already in the map keeps its old id
  // and adds no node, so ids and graph indexes stay equal.
  auto [id, added] = run.section_map.emplace(key, static_cast<node_id>(run.graph.size()), hash);
  if (added) run.graph.add_node(name);
  return *id;
}

void pin_section(analysis& run, node_id node) {
  // Nodes can be added after an earlier pin, so the flags catch up with the graph here; `node`
  // must already be in it.
  if (run.pinned.size() <= node) run.pinned.resize(run.graph.size());
  if (run.pinned[node]) return;
  run.pinned[node] = true;
  run.pinned_list.insert(node);
}

void mark_item(analysis& run, std::string_view name, uint32_t bits) {
  if (const node_id* id = find_node(run, name)) mark_section(run.graph, *id, bits);
}

namespace {

cursor_list<const char*> classify(const analysis& run, const object_file& obj, bool used) {
  cursor_list<const char*> out;
  for (const object_section& section : obj.sections) {
    const section_node& node = run.graph[section.node];
    if ((node.color != 0) == used) out.insert(section.name);
  }
  return out;
}

}  // namespace

cursor_list<const char*> object_unused_sections(const analysis& run, const object_file& obj) {
  return classify(run, obj, false);
}

cursor_list<const char*> object_used_sections(const analysis& run, const object_file& obj) {
  return classify(run, obj, true);
}
