#include "sectrim/model/graph.h"

#include <gtest/gtest.h>

#include <map>

namespace {

// A graph of `n` item nodes whose edges the test gives.
struct toy_graph {
  section_graph graph;
  std::map<node_id, std::vector<node_id>> edges;
  explicit toy_graph(size_t n, section_kind kind = section_kind::item) {
    graph.add_nodes(0, std::vector<section_kind>(n, kind));
  }
  void mark(std::vector<node_id> starts, uint32_t bits) {
    graph.mark(starts, bits, [this](node_id n, auto& reach) {
      for (node_id t : edges[n]) reach(t);
    });
  }
  std::vector<uint32_t> marks() const {
    std::vector<uint32_t> out;
    for (node_id n = 0; n < graph.size(); ++n) out.push_back(graph.marks(n));
    return out;
  }
};

TEST(SectionGraph, MarkingFollowsEdgesAndEndsAtCycles) {
  toy_graph g(5);
  g.edges = {{0, {1}}, {1, {2, 0}}, {2, {1}}, {3, {4}}};
  g.mark({0}, MARK_ROOT);
  EXPECT_EQ(g.marks(), (std::vector<uint32_t>{1, 1, 1, 0, 0}));
  // Bits travel apart: the second pass marks from 3 and again through 1.
  g.edges[4] = {1};
  g.mark({3}, MARK_PINNED);
  EXPECT_EQ(g.marks(), (std::vector<uint32_t>{MARK_ROOT | MARK_PINNED, MARK_ROOT | MARK_PINNED,
                                               MARK_ROOT | MARK_PINNED, MARK_PINNED, MARK_PINNED}));
}

TEST(SectionGraph, ChildrenGoWithTheirParentAndRemovedNodesLeadNowhere) {
  toy_graph g(6);
  g.graph.add_child(0, 1);
  g.graph.finish();
  g.graph.add_child(0, 2);  // added after the first layout
  g.graph.add_child(3, 4);
  g.graph.set_kind(3, section_kind::removed);
  g.graph.set_kind(5, section_kind::debug);
  g.edges = {{0, {3, 5}}, {5, {0}}, {1, {}}};
  g.mark({0}, MARK_ROOT);
  // 3 is marked when reached, but neither its child nor its own edges are
  // followed; 5 (debug) likewise.
  EXPECT_EQ(g.marks(), (std::vector<uint32_t>{1, 1, 1, 1, 0, 1}));
  std::vector<node_id> children(g.graph.children(0).begin(), g.graph.children(0).end());
  EXPECT_EQ(children, (std::vector<node_id>{1, 2}));
}

TEST(SectionGraph, AMillionLongChainNeedsNoDeepStack) {
  const size_t n = 1000000;
  section_graph graph;
  graph.add_nodes(0, std::vector<section_kind>(n, section_kind::item));
  graph.mark(std::vector<node_id>{0}, MARK_ROOT, [n](node_id id, auto& reach) {
    if (id + 1 < n) reach(id + 1);
  });
  EXPECT_EQ(graph.marks(n - 1), MARK_ROOT);
}

TEST(ItemPrefix, Rule) {
  // After ".text." only "startup." and "unlikely." begin an item, so ".text.f" gives 0. Unwind
  // sections such as ".pdata$f" are not items themselves.
  const std::pair<const char*, size_t> cases[] = {
      {".text$f", 6}, {".text$", 6}, {".text.startup.main", 14}, {".text.unlikely.f", 15}, {".rdata$$x", 7},
      {".data$d", 6}, {".text", 0},  {".text.f", 0},             {".rdata", 0},              {".pdata$f", 0},
      {"text$f", 0},  {"", 0},
  };
  for (const auto& [name, length] : cases) EXPECT_EQ(item_prefix_length(name), length) << name;
}

TEST(UnwindData, NamesItsFunction) {
  EXPECT_EQ(unwind_item_name(".pdata$f"), ".text$f");
  EXPECT_EQ(unwind_item_name(".xdata.startup.main"), ".text.startup.main");
  EXPECT_EQ(unwind_item_name(".xdata.unlikely.f"), ".text.unlikely.f");
  EXPECT_EQ(unwind_item_name(".eh_frame$f"), ".text$f");
  EXPECT_EQ(unwind_item_name(".eh_frame.unlikely.f"), ".text.unlikely.f");
  EXPECT_EQ(unwind_item_name(".eh_frame"), "");
  EXPECT_EQ(unwind_item_name(".pdata"), "");
  EXPECT_EQ(unwind_item_name(".pdata.other"), "");
  EXPECT_EQ(unwind_item_name(".rdata$f"), "");
  EXPECT_TRUE(is_unwind_data_of(".pdata$f", ".text$f"));
  EXPECT_TRUE(is_unwind_data_of(".xdata.startup.main", ".text.startup.main"));
  EXPECT_TRUE(is_unwind_data_of(".eh_frame$f", ".text$f"));
  // The plain .eh_frame is shared by many functions. Swapping its prefix for ".text" would wrongly
  // tie it to the plain .text section.
  EXPECT_FALSE(is_unwind_data_of(".eh_frame", ".text"));
  EXPECT_FALSE(is_unwind_data_of(".pdata$f", ".text$g"));
  EXPECT_FALSE(is_unwind_data_of(".rdata$f", ".text$f"));
}

}  // namespace
