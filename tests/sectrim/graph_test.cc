#include "sectrim/graph.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A few nodes owned by an analysis, by name.
struct graph_fixture : testing::Test {
  list_ptr removals{list_create()};
  analysis run{removals.get()};

  section_node* node(const char* name) { return run.new_node(name); }
};

std::vector<section_node*> depends_of(section_node* n) {
  std::vector<section_node*> out;
  list_for_each<section_node>(section_node_get_depends(n), [&](section_node* d) { out.push_back(d); });
  return out;
}

TEST_F(graph_fixture, NewNode) {
  section_node* a = node(".text$a");
  EXPECT_EQ(section_node_get_color(a), 0u);
  EXPECT_STREQ(section_node_get_name(a), ".text$a");
  EXPECT_EQ(list_is_empty(section_node_get_depends(a)), 1);
  section_node_set_color(a, 5);
  EXPECT_EQ(section_node_get_color(a), 5u);
}

TEST_F(graph_fixture, AddDependKeepsFirstOrderWithoutDuplicates) {
  section_node *a = node("a"), *b = node("b"), *c = node("c");
  section_node_add_depend(a, b);
  section_node_add_depend(a, c);
  section_node_add_depend(a, b);
  section_node_add_depend(a, a);
  EXPECT_EQ(depends_of(a), (std::vector<section_node*>{b, c, a}));
}

TEST_F(graph_fixture, EdgeWriterMatchesAddDepend) {
  section_node *a = node("a"), *b = node("b"), *c = node("c"), *d = node("d");
  section_node_add_depend(a, b);
  {
    edge_writer edges(run, a);
    for (section_node* n : {c, b, c, a, d, a}) edges.add(n);
  }
  {
    edge_writer edges(run, b);  // stamps of the first writer do not leak
    edges.add(c);
  }
  {
    edge_writer edges(run, a);  // a second block of the same source
    edges.add(d);
    edges.add(b);
  }
  EXPECT_EQ(depends_of(a), (std::vector<section_node*>{b, c, a, d}));
  EXPECT_EQ(depends_of(b), (std::vector<section_node*>{c}));
}

TEST_F(graph_fixture, MarkingFollowsEdgesAndEndsAtCycles) {
  section_node *a = node("a"), *b = node("b"), *c = node("c"), *self = node("self"), *lone = node("lone");
  section_node_add_depend(a, b);
  section_node_add_depend(b, a);
  section_node_add_depend(b, c);
  section_node_add_depend(c, self);
  section_node_add_depend(self, self);
  mark_section(a, MARK_ROOT);
  for (section_node* n : {a, b, c, self}) EXPECT_EQ(n->color, MARK_ROOT) << n->name;
  EXPECT_EQ(lone->color, 0u);
}

TEST_F(graph_fixture, BitsTravelIndependently) {
  section_node *a = node("a"), *b = node("b"), *p = node("p"), *q = node("q");
  section_node_add_depend(a, b);
  section_node_add_depend(p, b);
  section_node_add_depend(b, q);
  mark_section(a, MARK_ROOT);
  mark_section(p, MARK_PINNED);
  EXPECT_EQ(a->color, 1u);
  EXPECT_EQ(p->color, 2147483648u);
  EXPECT_EQ(b->color, 2147483649u);
  EXPECT_EQ(q->color, 2147483649u);
  mark_section(a, 0);
  EXPECT_EQ(a->color, 1u);
}

TEST_F(graph_fixture, ADependencyAddedAfterMarkingIsNotReached) {
  section_node *a = node("a"), *late = node("late");
  mark_section(a, MARK_ROOT);
  section_node_add_depend(a, late);
  mark_section(a, MARK_ROOT);
  EXPECT_EQ(late->color, 0u);
  mark_section(a, MARK_PINNED);  // a new bit walks again
  EXPECT_EQ(late->color, MARK_PINNED);
}

TEST_F(graph_fixture, MarkingAMillionLongChainNeedsNoDeepStack) {
  std::vector<section_node*> chain;
  for (int i = 0; i < 1000000; ++i) chain.push_back(section_node_new("n"));
  for (int i = 0; i + 1 < 1000000; ++i) section_node_add_depend(chain[i], chain[i + 1]);
  mark_section(chain[0], MARK_ROOT);
  EXPECT_EQ(chain.back()->color, MARK_ROOT);
  for (section_node* n : chain) section_node_free(n);
}

TEST(ItemPrefix, Rule) {
  EXPECT_EQ(item_prefix_length(".text$foo"), 6u);
  EXPECT_EQ(item_prefix_length(".text.startup.main"), 14u);
  EXPECT_EQ(item_prefix_length(".rdata$$main.c$$LC0"), 7u);
  EXPECT_EQ(item_prefix_length(".data$x"), 6u);
  EXPECT_EQ(item_prefix_length(".text$"), 6u);
  for (const char* none : {".text", ".data", ".rdata", ".bss", ".text.startup", ".textfoo", ".TEXT$x", "text$x"})
    EXPECT_EQ(item_prefix_length(none), 0u) << none;
}

TEST_F(graph_fixture, MarkItemByKey) {
  run.section_map = hashmap_create(8);
  section_node* foo = node(".text$foo");
  hashmap_insert(run.section_map, foo, "foo");
  mark_item(run, "", MARK_ROOT);
  mark_item(run, "_foo", MARK_ROOT);
  mark_item(run, ".text$foo", MARK_ROOT);
  EXPECT_EQ(foo->color, 0u);
  mark_item(run, "foo", MARK_ROOT);
  EXPECT_EQ(foo->color, MARK_ROOT);
}

TEST(GraphDeathTest, Assertions) {
  EXPECT_DEATH(section_node_get_color(nullptr), "Assertion failed: src, file .*graph.cc");
  section_node* a = section_node_new("a");
  EXPECT_DEATH(section_node_add_depend(a, nullptr), "Assertion failed: src && dest");
  EXPECT_DEATH(mark_section(nullptr, 1), "Assertion failed: src,");
  section_node_free(a);
}

}  // namespace
