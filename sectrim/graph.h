// The section graph: one node per section key, edges for relocations between
// per-item sections, and the marks that tell which sections are used.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string_view>
#include <vector>

#include "containers/hashmap.h"
#include "containers/key_filter.h"
#include "containers/list.h"
#include "containers/string_pool.h"

constexpr uint32_t MARK_ROOT = 1;
constexpr uint32_t MARK_PINNED = 0x80000000u;

struct section_node {
  uint32_t color;        // mark bits
  bool pinned;           // stands in pinned_list
  const char* name;      // full name of the first section met with this key
  cursor_list* depends;  // nodes this section refers to, each once
  uint64_t edge_stamp;   // see edge_writer
};

// A node that owns a copy of `name`; section_node_free releases both.
section_node* section_node_new(std::string_view name);
void section_node_free(section_node* src);
uint32_t section_node_get_color(const section_node* src);
void section_node_set_color(section_node* src, uint32_t color);
const char* section_node_get_name(const section_node* src);
cursor_list* section_node_get_depends(section_node* src);
// Appends `dest` to the depends of `src` unless it stands there already.
void section_node_add_depend(section_node* src, section_node* dest);

// ORs `bits` into the node and everything it reaches. A node's depends are
// walked only by the pass that changed its color, so cycles end; an explicit
// stack keeps chains of any length off the call stack.
void mark_section(section_node* src, uint32_t bits);

// Section names that begin with one of these hold one function or data item.
constexpr std::string_view item_prefix_table[] = {".text$", ".text.startup.", ".rdata$", ".data$"};

// Length of the item prefix that `text` begins with (searched from the last
// entry to the first), or 0 when it has none.
size_t item_prefix_length(std::string_view text);

// The state of one run's analysis, shared by the dump readers, the pipeline
// and the reports.
struct analysis {
  explicit analysis(cursor_list* removal_list);
  ~analysis();
  analysis(const analysis&) = delete;
  analysis& operator=(const analysis&) = delete;

  string_map* section_map = nullptr;  // section key -> section_node
  std::unique_ptr<key_filter> keys;   // the keys of section_map, for quick misses
  cursor_list* pinned_list = nullptr;  // nodes referred to from outside the graph, each once
  cursor_list* removal_list;           // --rems values, borrowed

  // A node of this run; it borrows `name`, which must live as long as the
  // run (the names in `names` do).
  section_node* new_node(const char* name);

  string_pool names;               // section names read from the dump
  std::deque<section_node> nodes;  // the nodes of the run
  uint64_t last_stamp = 0;
};

// Appends `node` to pinned_list unless it stands there already.
void pin_section(analysis& run, section_node* node);

// The node of a section key, or null.
section_node* find_section(const analysis& run, std::string_view key);

// Marks the node of the section key `name`, if there is one.
void mark_item(analysis& run, std::string_view name, uint32_t bits);

// Adds the edges of one relocation block: the duplicate test costs one
// comparison per edge instead of a walk over the source's depends. Only one
// writer may be in use at a time.
class edge_writer {
 public:
  edge_writer(analysis& run, section_node* src);
  void add(section_node* dest);

 private:
  section_node* src_;
  uint64_t stamp_;
};
