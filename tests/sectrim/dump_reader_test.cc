#include "sectrim/dump_reader.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/sectrim/dump_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(DumpReader, RealDumpOfTwoObjects) {
  dump_fixture f(fixture("real.dump"), {"main.o", "util.o"});
  f.read_lists();
  EXPECT_EQ(sections_of(f.objects[0].get()), (std::vector<std::string>{".text$printf.constprop.0", ".text.startup.main",
                                                                       ".rdata$banner", ".rdata$zzz"}));
  EXPECT_EQ(sections_of(f.objects[1].get()),
            (std::vector<std::string>{".text$twice", ".text$used", ".text$spare", ".data$counter", ".rdata$zzz"}));
  EXPECT_TRUE(f.objects[0]->table_found);
  EXPECT_TRUE(f.objects[0]->has_other_content);  // plain .rdata holds the format string
  EXPECT_FALSE(f.objects[1]->has_other_content);

  f.reader->rewind();
  read_relocations(f.object_list.get(), *f.reader, f.run);
  // Entries became keys; ".rdata$zzz" of both objects is one node.
  EXPECT_EQ(sections_of(f.objects[1].get()), (std::vector<std::string>{"twice", "used", "spare", "counter", "zzz"}));
  EXPECT_EQ(f.run.section_map->count, 8);
  EXPECT_EQ(f.depends("main"), (std::vector<std::string>{".rdata$banner", ".text$used", ".text$printf.constprop.0"}));
  EXPECT_EQ(f.depends("used"), (std::vector<std::string>{".data$counter", ".text$twice"}));
  EXPECT_EQ(f.depends("spare"), (std::vector<std::string>{".text$twice"}));
  EXPECT_TRUE(f.pinned().empty());

  mark_item(f.run, "main", MARK_ROOT);
  for (const char* key : {"main", "banner", "used", "twice", "counter", "printf.constprop.0"})
    EXPECT_EQ(f.node(key)->color, MARK_ROOT) << key;
  EXPECT_EQ(f.node("spare")->color, 0u);
  EXPECT_EQ(f.node("zzz")->color, 0u);
}

TEST(DumpReader, ObjectHeaderNames) {
  std::string dump = object_head("D:\\work\\a.o") + table_line(0, ".text$a") + "\n" + object_head("obj/b.o") +
                     table_line(0, ".text$b") + "\n";
  dump_fixture f(dump, {"D:\\work\\a.o", "obj/b.o"});
  f.read_lists();
  EXPECT_EQ(sections_of(f.objects[0].get()), (std::vector<std::string>{".text$a"}));
  EXPECT_EQ(sections_of(f.objects[1].get()), (std::vector<std::string>{".text$b"}));
}

TEST(DumpReader, AMissingObjectLeavesItAndAllLaterObjectsWithoutSections) {
  std::string dump = object_head("a.o") + table_line(0, ".text$a") + "\n" + object_head("c.o") +
                     table_line(0, ".text$c") + "\n";
  dump_fixture f(dump, {"a.o", "b.o", "c.o"});
  f.read_lists();
  EXPECT_EQ(sections_of(f.objects[0].get()).size(), 1u);
  EXPECT_TRUE(sections_of(f.objects[1].get()).empty());
  EXPECT_FALSE(f.objects[1]->table_found);
  EXPECT_TRUE(sections_of(f.objects[2].get()).empty());
  EXPECT_FALSE(f.objects[2]->table_found);
}

TEST(DumpReader, TableHeadingAndLines) {
  std::string dump = "\n\nx.o:     file format pe-i386\n\nSections of x.o:\nsections:\nthis line is skipped .text$skipped\n" +
                     table_line(0, ".text$foo") + table_line(1, ".text.startup.main") +
                     table_line(2, ".rdata$$main.c$$LC0") + table_line(3, ".data$x") + table_line(4, ".text") +
                     table_line(5, ".text.startup") + table_line(6, ".textfoo") + table_line(7, ".text$", "00000000") +
                     "\n" + table_line(8, ".text$after_the_table");
  dump_fixture f(dump, {"x.o"});
  f.read_lists();
  EXPECT_EQ(sections_of(f.objects[0].get()),
            (std::vector<std::string>{".text$foo", ".text.startup.main", ".rdata$$main.c$$LC0", ".data$x"}));
  EXPECT_TRUE(f.objects[0]->has_other_content);  // .text, .text.startup, .textfoo hold data
}

TEST(DumpReader, OtherContentIgnoresEmptySectionsRemovalsAndRelocationLines) {
  std::string dump = object_head("x.o") + table_line(0, ".text", "00000000") + table_line(1, ".eh_frame", "00000038") +
                     table_line(2, ".text$f") + block(".text$f", {"_g"}) + "\n";
  {
    dump_fixture f(dump, {"x.o"}, {".eh_frame"});
    f.read_lists();
    EXPECT_FALSE(f.objects[0]->has_other_content);
  }
  {
    dump_fixture f(dump, {"x.o"});
    f.read_lists();
    EXPECT_TRUE(f.objects[0]->has_other_content);
  }
  {
    // An exact item prefix has no key: kept, so its data counts.
    dump_fixture f(object_head("x.o") + table_line(0, ".text$") + "\n", {"x.o"});
    f.read_lists();
    EXPECT_TRUE(sections_of(f.objects[0].get()).empty());
    EXPECT_TRUE(f.objects[0]->has_other_content);
  }
}

TEST(DumpReader, SameObjectTwiceFindsEachPart) {
  std::string dump = object_head("a.o") + table_line(0, ".text$one") + "\n" + object_head("a.o") +
                     table_line(0, ".text$two") + "\n";
  dump_fixture f(dump, {"a.o", "a.o"});
  f.read_lists();
  EXPECT_EQ(sections_of(f.objects[0].get()), (std::vector<std::string>{".text$one"}));
  EXPECT_EQ(sections_of(f.objects[1].get()), (std::vector<std::string>{".text$two"}));
}

TEST(SymbolKey, Rules) {
  const std::pair<const char*, const char*> cases[] = {
      {"_foo\n", "foo"},          {"_WinMain@16\n", "WinMain"},   {"@fast@8\n", "fast"},
      {".text$foo\n", "foo"},      {".rdata$$main.c$$LC0", "$main.c$$LC0"}, {"___main\n", "__main"},
      {".text\n", ".text"},        {"_foo@8", "foo"},              {"@foo", "foo"},
      {"_.text$x", ".text$x"},     {"_a@b\n", "a@b"},             {"_a@\n", "a@"},
      {"_\n", ""},                 {"@@x", ""},                    {".text$", ""},
      {"foo\r\n", "foo"},
  };
  for (auto [symbol, key] : cases) EXPECT_EQ(symbol_key(symbol), key) << symbol;
}

TEST(Relocations, EdgesPinsAndSharedKeys) {
  std::string dump = object_head("a.o") + table_line(0, ".text") + table_line(1, ".text$foo") +
                     table_line(2, ".text$bar") + table_line(3, ".rdata$x") + table_line(4, ".data$foo") +
                     block(".text", {"_foo", "_foo", "_external"}) + block(".text$bar", {"_foo", "_foo@8", "@foo@8", ".text$foo", "_bar"}) +
                     block(".rdata$x", {"_bar"}) + block(".text$foo", {"_baz"}) + object_head("b.o") +
                     table_line(0, ".text$baz") + table_line(1, ".text$qux") + block(".text$qux", {"_foo"}) + "\n";
  dump_fixture f(dump, {"a.o", "b.o"});
  f.read_all();
  EXPECT_STREQ(f.node("foo")->name, ".text$foo");  // .data$foo shares the node
  EXPECT_EQ(sections_of(f.objects[0].get()), (std::vector<std::string>{"foo", "bar", "x", "foo"}));
  EXPECT_EQ(f.depends("bar"), (std::vector<std::string>{".text$foo", ".text$bar"}));
  EXPECT_EQ(f.depends("x"), (std::vector<std::string>{".text$bar"}));
  EXPECT_EQ(f.depends("foo"), (std::vector<std::string>{".text$baz"}));  // across objects
  EXPECT_EQ(f.depends("qux"), (std::vector<std::string>{".text$foo"}));
  EXPECT_EQ(f.pinned(), (std::vector<std::string>{".text$foo"}));
  EXPECT_EQ(f.node("foo")->color, MARK_PINNED);
  EXPECT_EQ(f.node("baz")->color, MARK_PINNED);
  EXPECT_EQ(f.node("bar")->color, 0u);
  EXPECT_EQ(f.node("qux")->color, 0u);
}

TEST(Relocations, PlainRdataBlocksPin) {
  // A table of function pointers in plain .rdata keeps what it points to.
  std::string dump = object_head("a.o") + table_line(0, ".rdata") + table_line(1, ".text$handler") +
                     block(".rdata", {"_handler"}) + "\n";
  dump_fixture f(dump, {"a.o"});
  f.read_all();
  EXPECT_EQ(f.node("handler")->color, MARK_PINNED);
}

TEST(Relocations, SymbolsFindSectionsAsWrittenAndThroughTheDollarKey) {
  std::string dump = object_head("a.o") + table_line(0, ".text$main") + table_line(1, ".text$_ZN3fooEv") +
                     table_line(2, ".rdata$$_table") + table_line(3, ".text$_helper") + table_line(4, ".text$helper") +
                     block(".text$main", {"_ZN3fooEv", "_table", "_helper"}) + "\n";
  dump_fixture f(dump, {"a.o"});
  f.read_all();
  // x86-64 names keep their "_"; a split global constant is ".rdata$$<name>".
  // The other forms are tried only when the key names nothing.
  EXPECT_EQ(f.depends("main"), (std::vector<std::string>{".text$_ZN3fooEv", ".rdata$$_table", ".text$helper"}));
}

TEST(Relocations, RemovalListSkipsBlocks) {
  std::string dump = object_head("a.o") + table_line(0, ".text$foo") + table_line(1, ".text$bar") +
                     table_line(2, ".eh_frame") + block(".text$foo", {"_bar"}) + block(".eh_frame", {"_bar"}) + "\n";
  {
    dump_fixture f(dump, {"a.o"}, {"foo", ".eh_frame"});
    f.read_all();
    EXPECT_TRUE(f.run.removal_seen);
    EXPECT_TRUE(f.depends("foo").empty());
    EXPECT_EQ(f.node("bar")->color, 0u);  // the .eh_frame block pinned nothing
  }
  {
    dump_fixture f(dump, {"a.o"}, {".text$foo"});  // block keys have no prefix
    f.read_all();
    EXPECT_FALSE(f.run.removal_seen);
    EXPECT_EQ(f.depends("foo"), (std::vector<std::string>{".text$bar"}));
    EXPECT_EQ(f.node("bar")->color, MARK_PINNED);
  }
}

TEST(Relocations, BadHeadersStopWithAMessageAndNoPinnedMarking) {
  for (std::string header : {"RELOCATION\n", "RELOCATION RECORDS FOR .text:\n", "RELOCATION RECORDS FOR [:\n",
                             "RELOCATION RECORDS FOR []]:\n", "RELOCATION RECORDS FOR [.text$]:\n"}) {
    std::string dump = object_head("a.o") + table_line(0, ".text$foo") + block(".text", {"_foo"}) + header +
                       "OFFSET TYPE VALUE\n00000000 dir32 _foo\n\n";
    dump_fixture f(dump, {"a.o"});
    testing::internal::CaptureStderr();
    f.read_all();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: file with relocation table has invalid format!\n")
        << header;
    EXPECT_EQ(f.pinned().size(), 1u);
    EXPECT_EQ(f.node("foo")->color, 0u) << header;
  }
}

TEST(Relocations, DumpEndingAnywhereStillPins) {
  for (std::string tail : {"RELOCATION RECORDS FOR [.text]:\n", "RELOCATION RECORDS FOR [.text]:\nOFFSET\n",
                           "RELOCATION RECORDS FOR [.text]:\nOFFSET\n00000000 dir32 _foo"}) {
    std::string dump = object_head("a.o") + table_line(0, ".text$foo") + tail;
    dump_fixture f(dump, {"a.o"});
    f.read_all();
    bool pinned = tail.find("_foo") != std::string::npos;
    EXPECT_EQ(f.node("foo")->color, pinned ? MARK_PINNED : 0u) << tail;
  }
}

TEST(Relocations, LongNamesAreReadWhole) {
  std::string name(600, 'x');
  std::string dump = object_head("a.o") + table_line(0, ".text$main") + table_line(1, ".text$_Z" + name) +
                     table_line(2, ".text$_Z" + name.substr(0, 247)) + block(".text$main", {"__Z" + name}) + "\n";
  dump_fixture f(dump, {"a.o"});
  f.read_all();
  EXPECT_EQ(f.depends("main"), (std::vector<std::string>{".text$_Z" + name}));
}

}  // namespace
