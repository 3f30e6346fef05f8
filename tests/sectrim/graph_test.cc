/*
 * Builds small section graphs by hand and checks the edge order and the node colors that come out.
 * Nodes and edges go in first, finish() lays the edges out before they are read, and mark_section
 * spreads color bits along them from a start node. The fixture gives each test a graph of its own.
 * The last tests turn to the prefix rule on section names, to an analysis where sections with one
 * key share a node, and to the assertions that stop the process on a bad node id.
 */
#include "sectrim/graph.h"

#include <gtest/gtest.h>

#include <vector>

#include "sectrim/analysis.h"

namespace {

struct graph_fixture : testing::Test {
  section_graph graph;
  node_id node(const char* name) { return graph.add_node(name); }
  uint32_t color(node_id id) { return graph[id].color; }
  // Calls finish() before each read, so a test can look at the edges, add more and look again. The
  // result is a copy and outlives any later change to the layout.
  std::vector<node_id> depends(node_id id) {
    graph.finish();
    section_graph::edge_range r = graph.depends(id);
    return {r.begin(), r.end()};
  }
};

TEST_F(graph_fixture, NewNode) {
  node_id a = node(".text$a");
  EXPECT_EQ(color(a), 0u);
  EXPECT_STREQ(graph[a].name, ".text$a");
  EXPECT_TRUE(depends(a).empty());
}

TEST_F(graph_fixture, AddDependKeepsFirstOrderWithoutDuplicates) {
  node_id a = node("a"), b = node("b"), c = node("c");
  section_node_add_depend(graph, a, b);
  section_node_add_depend(graph, a, c);
  section_node_add_depend(graph, a, b);
  // An edge from a node to itself is an ordinary edge: it is kept, in its place after b and c.
  section_node_add_depend(graph, a, a);
  EXPECT_EQ(depends(a), (std::vector<node_id>{b, c, a}));
  // Edges added after the layout join it in the same way.
  node_id d = node("d");
  // The edge to c is already in the finished layout, so the duplicate has to be found there and
  // not just among the newly added edges.
  section_node_add_depend(graph, a, c);
  section_node_add_depend(graph, a, d);
  section_node_add_depend(graph, d, a);
  EXPECT_EQ(depends(a), (std::vector<node_id>{b, c, a, d}));
  EXPECT_EQ(depends(d), (std::vector<node_id>{a}));
  EXPECT_TRUE(depends(b).empty());
}

TEST_F(graph_fixture, BlockEdgesMatchAddDepend) {
  node_id a = node("a"), b = node("b"), c = node("c"), d = node("d");
  section_node_add_depend(graph, a, b);
  edge_list blocks;
  blocks.begin_block(a);
  // b is there from the single edge above, and the second c and a are repeats, so this block adds
  // c, a, d behind b.
  for (node_id n : {c, b, c, a, d, a}) blocks.add(n);
  blocks.begin_block(b);  // the first block's stamps do not leak
  blocks.add(c);
  blocks.begin_block(a);  // a second block of the same source
  blocks.add(d);
  blocks.add(b);
  graph.add_edges(std::move(blocks));
  EXPECT_EQ(depends(a), (std::vector<node_id>{b, c, a, d}));
  EXPECT_EQ(depends(b), (std::vector<node_id>{c}));
  // A second list joins after the first.
  edge_list more;
  more.begin_block(b);
  more.add(a);
  graph.add_edges(std::move(more));
  EXPECT_EQ(depends(b), (std::vector<node_id>{c, a}));
}

TEST_F(graph_fixture, MarkingFollowsEdgesAndEndsAtCycles) {
  node_id a = node("a"), b = node("b"), c = node("c"), self = node("self"), lone = node("lone");
  section_node_add_depend(graph, a, b);
  section_node_add_depend(graph, b, a);
  section_node_add_depend(graph, b, c);
  section_node_add_depend(graph, c, self);
  section_node_add_depend(graph, self, self);
  // The walk meets the cycle a, b, a and the loop on self. It ends because a node that already has
  // the bit is not walked again.
  mark_section(graph, a, MARK_ROOT);
  for (node_id n : {a, b, c, self}) EXPECT_EQ(color(n), MARK_ROOT) << graph[n].name;
  EXPECT_EQ(color(lone), 0u);
}

TEST_F(graph_fixture, BitsTravelIndependently) {
  node_id a = node("a"), b = node("b"), p = node("p"), q = node("q");
  section_node_add_depend(graph, a, b);
  section_node_add_depend(graph, p, b);
  section_node_add_depend(graph, b, q);
  mark_section(graph, a, MARK_ROOT);
  mark_section(graph, p, MARK_PINNED);
  EXPECT_EQ(color(a), 1u);
  EXPECT_EQ(color(p), 2147483648u);
  // b is reached from both starts and holds both bits: 1 + 2147483648 = 2147483649. It hands both
  // on to q, while a and p keep just their own.
  EXPECT_EQ(color(b), 2147483649u);
  EXPECT_EQ(color(q), 2147483649u);
  mark_section(graph, a, 0);
  EXPECT_EQ(color(a), 1u);
}

TEST_F(graph_fixture, ADependencyAddedAfterMarkingIsNotReached) {
  node_id a = node("a"), late = node("late");
  mark_section(graph, a, MARK_ROOT);
  section_node_add_depend(graph, a, late);
  // a already has the root bit, so this call stops there and never sees the new edge. Edges must
  // therefore be in place before the marking that should follow them.
  mark_section(graph, a, MARK_ROOT);
  EXPECT_EQ(color(late), 0u);
  mark_section(graph, a, MARK_PINNED);  // a new bit walks again
  EXPECT_EQ(color(late), MARK_PINNED);
}

// A walk that recursed once per node would need a million stack frames here.
TEST_F(graph_fixture, MarkingAMillionLongChainNeedsNoDeepStack) {
  std::vector<node_id> chain;
  for (int i = 0; i < 1000000; ++i) chain.push_back(node("n"));
  for (int i = 0; i + 1 < 1000000; ++i) section_node_add_depend(graph, chain[i], chain[i + 1]);
  mark_section(graph, chain[0], MARK_ROOT);
  EXPECT_EQ(color(chain.back()), MARK_ROOT);
}

TEST(ItemPrefix, Rule) {
  EXPECT_EQ(item_prefix_length(".text$foo"), 6u);
  EXPECT_EQ(item_prefix_length(".text.startup.main"), 14u);
  // The prefix ends with the first dollar sign, so ".rdata$" gives 7 and the second dollar sign
  // belongs to the key.
  EXPECT_EQ(item_prefix_length(".rdata$$main.c$$LC0"), 7u);
  EXPECT_EQ(item_prefix_length(".data$x"), 6u);
  EXPECT_EQ(item_prefix_length(".text$"), 6u);
  for (const char* none : {".text", ".data", ".rdata", ".bss", ".text.startup", ".textfoo", ".TEXT$x", "text$x"})
    EXPECT_EQ(item_prefix_length(none), 0u) << none;
}

TEST(Analysis, SectionsWithOneKeyShareANodeAndItemsAreMarkedByKey) {
  cursor_list<std::string_view> removals;
  analysis run(removals);
  node_id foo = add_section(run, ".text$foo", 6);
  // Both prefixes are 6 characters long, which leaves the key "foo" each time and so the same
  // node.
  EXPECT_EQ(add_section(run, ".data$foo", 6), foo);
  EXPECT_STREQ(run.graph[foo].name, ".text$foo");  // the first section met
  node_id bar = add_section(run, ".text$bar", 6);
  EXPECT_NE(bar, foo);
  // Items are found by their exact key: a decorated name, a full section name, a shortened key or
  // a trailing blank marks nothing.
  for (const char* name : {"", "_foo", ".text$foo", "fo", "foo "}) mark_item(run, name, MARK_ROOT);
  EXPECT_EQ(run.graph[foo].color, 0u);
  mark_item(run, "foo", MARK_ROOT);
  EXPECT_EQ(run.graph[foo].color, MARK_ROOT);
  EXPECT_EQ(run.graph[bar].color, 0u);
  pin_section(run, bar);
  pin_section(run, bar);
  EXPECT_EQ(run.pinned_list.count(), 1u);
}

TEST(GraphDeathTest, Assertions) {
  section_graph graph;
  node_id a = graph.add_node("a");
  // The graph has one node, so 0 is the only valid id. The pattern is a regular expression, hence
  // the escaped parentheses.
  EXPECT_DEATH(section_node_add_depend(graph, a, 5), "Assertion failed: src < graph.size\\(\\) && dest < graph.size\\(\\), file .*graph.cc");
  EXPECT_DEATH(mark_section(graph, 7, 1), "Assertion failed: src < graph.size\\(\\)");
}

}  // namespace
