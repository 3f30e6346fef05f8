// The section graph: one node per section key, edges for the relocations
// between per-item sections, and the marks that tell which sections are used.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

using node_id = uint32_t;

constexpr uint32_t MARK_ROOT = 1;
constexpr uint32_t MARK_PINNED = 0x80000000u;

struct section_node {
  const char* name = nullptr;  // full name of the first section met with this key, borrowed
  uint32_t color = 0;          // mark bits
};

// Edges gathered apart from a graph, one relocation block after another (by
// one of several readers), for section_graph::add_edges: a target met twice
// in one block is kept once. Most blocks are short: their edges are compared
// with each other; a long block keeps its targets in a set of its own, so
// that a reader's memory grows with what it reads, not with the graph.
class edge_list {
 public:
  edge_list() = default;
  void begin_block(node_id src) {
    src_ = src;
    block_begin_ = edges_.size();
    long_block_ = false;
  }
  void add(node_id dest) {
    if (!long_block_) {
      for (size_t i = block_begin_; i < edges_.size(); ++i)
        if (edges_[i].second == dest) return;
      edges_.emplace_back(src_, dest);
      if (edges_.size() - block_begin_ == kShortBlock) mark_block();
      return;
    }
    if (!targets_.insert(dest).second) return;
    edges_.emplace_back(src_, dest);
  }

 private:
  friend class section_graph;
  static constexpr size_t kShortBlock = 16;
  // From now on the block's targets are found in the set.
  void mark_block() {
    targets_.clear();
    for (size_t i = block_begin_; i < edges_.size(); ++i) targets_.insert(edges_[i].second);
    long_block_ = true;
  }
  std::vector<std::pair<node_id, node_id>> edges_;
  std::unordered_set<node_id> targets_;  // the long block's targets so far
  node_id src_ = 0;
  size_t block_begin_ = 0;  // where the block's edges begin in edges_
  bool long_block_ = false;
};

// Owns the nodes of a run; a node is named by its index. The edges are
// collected as they come and then laid out in one array, each node's in a
// run of its own (finish): the order in which each was first added, no
// duplicates.
class section_graph {
 public:
  node_id add_node(const char* name) {
    nodes_.push_back(section_node{name, 0});
    return static_cast<node_id>(nodes_.size() - 1);
  }
  section_node& operator[](node_id id) { return nodes_[id]; }
  const section_node& operator[](node_id id) const { return nodes_[id]; }
  size_t size() const { return nodes_.size(); }

  // Adds an edge; finish() drops it if it stands there already.
  void add_edge(node_id src, node_id dest) {
    if (pending_.empty() || !open_) {
      pending_.emplace_back();
      open_ = true;
    }
    pending_.back().emplace_back(src, dest);
  }

  // Adds the list's edges, in its order, after those added so far. The list
  // is taken as it is, not copied.
  void add_edges(edge_list&& list) {
    pending_.push_back(std::move(list.edges_));
    open_ = false;
    list = edge_list();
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
  // Added since the last finish(), in runs; add_edge adds to the last run
  // while it is open.
  std::vector<std::vector<std::pair<node_id, node_id>>> pending_;
  bool open_ = false;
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
