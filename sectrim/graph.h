// The section graph: one node per section key, edges for the relocations
// between per-item sections, and the marks that tell which sections are used.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

using node_id = uint32_t;

constexpr uint32_t MARK_ROOT = 1;
constexpr uint32_t MARK_PINNED = 0x80000000u;

struct section_node {
  const char* name = nullptr;    // full name of the first section met with this key, borrowed
  uint32_t color = 0;            // mark bits
  bool pinned = false;           // stands in the pinned list
  uint32_t stamp = 0;            // see edge_writer
  std::vector<node_id> depends;  // nodes this section refers to, each once, in the order first met
};

// Owns the nodes of a run; a node is named by its index.
class section_graph {
 public:
  node_id add_node(const char* name) {
    nodes_.push_back(section_node{name, 0, false, 0, {}});
    return static_cast<node_id>(nodes_.size() - 1);
  }
  section_node& operator[](node_id id) { return nodes_[id]; }
  const section_node& operator[](node_id id) const { return nodes_[id]; }
  size_t size() const { return nodes_.size(); }

  // Adds the edges of one relocation block: the duplicate test costs one
  // comparison per edge instead of a walk over the source's depends. Only one
  // writer may be in use at a time.
  class edge_writer {
   public:
    edge_writer(section_graph& graph, node_id src);
    void add(node_id dest);

   private:
    section_graph& graph_;
    node_id src_;
    uint32_t stamp_;
  };

 private:
  friend void mark_section(section_graph& graph, node_id src, uint32_t bits);
  std::vector<section_node> nodes_;
  uint32_t last_stamp_ = 0;
  std::vector<node_id> work_;  // the marking's worklist, kept for its capacity
};

// Appends `dest` to the depends of `src` unless it stands there already.
void section_node_add_depend(section_graph& graph, node_id src, node_id dest);

// ORs `bits` into the node and everything it reaches. A node is marked when
// it is put on the worklist, so each is taken once per pass; cycles end.
void mark_section(section_graph& graph, node_id src, uint32_t bits);

// Section names that begin with one of these hold one function or data item.
// A function's cold part (".text.unlikely.<name>") shares its key.
constexpr std::string_view item_prefix_table[] = {".text$", ".text.startup.", ".text.unlikely.", ".rdata$", ".data$"};

// Length of the item prefix that `text` begins with (searched from the last
// entry to the first), or 0 when it has none.
size_t item_prefix_length(std::string_view text);
