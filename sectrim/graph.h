// The section graph: one node per section key, edges for the relocations
// between per-item sections, and the marks that tell which sections are used.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

using node_id = uint32_t;

constexpr uint32_t MARK_ROOT = 1;
constexpr uint32_t MARK_PINNED = 0x80000000u;

struct section_node {
  const char* name = nullptr;  // full name of the first section met with this key, borrowed
  uint32_t color = 0;          // mark bits
  uint32_t stamp = 0;          // see begin_block
};

// Owns the nodes of a run; a node is named by its index. The edges are
// collected as they come and then laid out in one array, each node's in a
// run of its own (finish): the order in which each was first added, no
// duplicates.
class section_graph {
 public:
  node_id add_node(const char* name) {
    nodes_.push_back(section_node{name, 0, 0});
    return static_cast<node_id>(nodes_.size() - 1);
  }
  section_node& operator[](node_id id) { return nodes_[id]; }
  const section_node& operator[](node_id id) const { return nodes_[id]; }
  size_t size() const { return nodes_.size(); }

  // Adds an edge; finish() drops it if it stands there already.
  void add_edge(node_id src, node_id dest) { pending_.emplace_back(src, dest); }

  // The edges of one relocation block: a target met twice in the block is
  // added once, at the cost of one comparison. One block at a time.
  void begin_block(node_id src) {
    block_src_ = src;
    ++block_stamp_;
  }
  void add_block_edge(node_id dest) {
    uint32_t& stamp = nodes_[dest].stamp;
    if (stamp == block_stamp_) return;
    stamp = block_stamp_;
    add_edge(block_src_, dest);
  }

  // Puts the edges added so far in place.
  void finish();

  struct edge_range {
    const node_id* first;
    const node_id* last;
    const node_id* begin() const { return first; }
    const node_id* end() const { return last; }
    size_t size() const { return static_cast<size_t>(last - first); }
  };
  // The nodes that `id` depends on, as of the last finish().
  edge_range depends(node_id id) const;

 private:
  friend void mark_section(section_graph& graph, node_id src, uint32_t bits);
  std::vector<section_node> nodes_;
  std::vector<uint32_t> offsets_;  // after finish(): node i's edges are targets_[offsets_[i] .. offsets_[i + 1])
  std::vector<node_id> targets_;
  std::vector<std::pair<node_id, node_id>> pending_;  // added since the last finish()
  node_id block_src_ = 0;
  uint32_t block_stamp_ = 0;
  std::vector<node_id> work_;  // the marking's worklist, kept for its capacity
};

// Adds an edge from `src` to `dest` unless there is one.
void section_node_add_depend(section_graph& graph, node_id src, node_id dest);

// ORs `bits` into the node and everything it reaches (finishing the graph
// first). A node is marked when it is put on the worklist, so each is taken
// once per pass; cycles end.
void mark_section(section_graph& graph, node_id src, uint32_t bits);

// Section names that begin with one of these hold one function or data item.
// A function's cold part (".text.unlikely.<name>") shares its key.
constexpr std::string_view item_prefix_table[] = {".text$", ".text.startup.", ".text.unlikely.", ".rdata$", ".data$"};

// Length of the item prefix that `text` begins with (searched from the last
// entry to the first), or 0 when it has none.
size_t item_prefix_length(std::string_view text);
