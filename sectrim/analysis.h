// The state of one run's analysis, shared by the dump readers, the pipeline
// and the reports, and what it says of each object's sections.
#pragma once

#include <string_view>

#include "containers/hashmap.h"
#include "containers/list.h"
#include "containers/string_pool.h"
#include "sectrim/graph.h"
#include "sectrim/object_file.h"

struct analysis {
  explicit analysis(const cursor_list<std::string_view>& removals) : removal_list(removals) {}
  analysis(const analysis&) = delete;
  analysis& operator=(const analysis&) = delete;

  string_pool names;                       // section names read from the dump
  section_graph graph;                     // the nodes of the run
  string_map<node_id> section_map;         // section key -> node; keys borrowed from `names`
  cursor_list<node_id> pinned_list;        // nodes referred to from outside the graph, each once
  std::vector<bool> pinned;                // whether a node stands in pinned_list
  const cursor_list<std::string_view>& removal_list;  // --rems values
};

// The node of the section key `key`, or null.
const section_node* find_section(const analysis& run, std::string_view key);
const node_id* find_node(const analysis& run, std::string_view key);

// The node of a per-item section's key, made for the section if there is
// none yet; `name`, with its item prefix, must live as long as the run.
node_id add_section(analysis& run, const char* name, size_t prefix_length);
// The same with the key (the part of `name` after the prefix) and its
// hashmap_hash known.
node_id add_section(analysis& run, const char* name, std::string_view key, uint32_t hash);

// Appends the node to pinned_list unless it stands there already.
void pin_section(analysis& run, node_id node);

// Marks the node of the section key `name`, if there is one.
void mark_item(analysis& run, std::string_view name, uint32_t bits);

// The full names, each section under its own, of the
// object's sections whose color is 0, or not 0, in the order of its section
// table.
cursor_list<const char*> object_unused_sections(const analysis& run, const object_file& obj);
cursor_list<const char*> object_used_sections(const analysis& run, const object_file& obj);
