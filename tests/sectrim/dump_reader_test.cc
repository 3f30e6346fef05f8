/*
 * Feeds object dumps, real ones and ones built as text, to the dump reader through a dump_fixture
 * and checks the graph that comes out. Section tables come first: each item section gets a node in
 * the run, shared by sections whose keys are equal. Relocation blocks then add edges between
 * nodes, or pins where the referring section has no node of its own. Marking spreads a colour
 * along the edges, and what keeps no colour is unused. The tests depend on that order: read_lists
 * or read_all has to succeed before sections, edges or colours are looked at.
 */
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
  ASSERT_TRUE(f.read_lists()) << f.error;
  EXPECT_EQ(sections_of(f.objects[0].get()), (std::vector<std::string>{".text$printf.constprop.0", ".text.startup.main",
                                                                       ".rdata$banner", ".rdata$zzz"}));
  EXPECT_EQ(sections_of(f.objects[1].get()),
            (std::vector<std::string>{".text$twice", ".text$used", ".text$spare", ".data$counter", ".rdata$zzz"}));
  EXPECT_EQ(f.objects[0]->format, "pe-i386");
  EXPECT_TRUE(f.objects[0]->has_other_content);  // plain .rdata holds the format string
  EXPECT_FALSE(f.objects[1]->has_other_content);

  // Run as a separate stage here, after the section lists have been checked; read_all in later
  // tests covers both stages. Edges can only be resolved once the sections of both objects are
  // known, since main in the first object refers to used in the second.
  ASSERT_TRUE(read_relocations(f.object_list, f.opener(), f.run, f.error)) << f.error;
  // ".rdata$zzz" of both objects is one node.
  EXPECT_EQ(keys_of(f.objects[1].get()), (std::vector<std::string>{"twice", "used", "spare", "counter", "zzz"}));
  // Four sections in main.o and five in util.o make nine, less one because ".rdata$zzz" is shared:
  // eight nodes.
  EXPECT_EQ(f.run.section_map.count(), 8u);
  EXPECT_EQ(f.objects[0]->sections[3].node, f.objects[1]->sections[4].node);
  EXPECT_EQ(f.depends("main"), (std::vector<std::string>{".rdata$banner", ".text$used", ".text$printf.constprop.0"}));
  EXPECT_EQ(f.depends("used"), (std::vector<std::string>{".data$counter", ".text$twice"}));
  EXPECT_EQ(f.depends("spare"), (std::vector<std::string>{".text$twice"}));
  EXPECT_TRUE(f.pinned().empty());

  // Nothing was pinned, so the colours below come from this call alone. From main the mark reaches
  // banner, used and printf.constprop.0 directly, then twice and counter through used.
  mark_item(f.run, "main", MARK_ROOT);
  for (const char* key : {"main", "banner", "used", "twice", "counter", "printf.constprop.0"})
    EXPECT_EQ(f.node(key)->color, MARK_ROOT) << key;
  // spare refers to twice, which is marked, but marks run from the referring section to its target
  // and not back.
  EXPECT_EQ(f.node("spare")->color, 0u);
  EXPECT_EQ(f.node("zzz")->color, 0u);
}

// The pipeline reads every table before it has taken the earlier ones into
// the run: reading must not depend on what taking does.
TEST(DumpReader, TablesReadAheadOfTakingThemGiveTheSameSections) {
  for (auto [name, paths] : {std::pair<const char*, std::vector<const char*>>{"real.dump", {"main.o", "util.o"}},
                             {"x86_64.dump", {"unwind.o", "shapes.o"}}}) {
    dump_fixture one_by_one(fixture(name), paths, {".eh_frame"});
    ASSERT_TRUE(one_by_one.read_lists()) << one_by_one.error;

    dump_fixture ahead(fixture(name), paths, {".eh_frame"});
    // One table for each object, filled by the first loop and kept until the taking loop further
    // down has used it.
    std::vector<section_table> tables(paths.size());
    // The tables come off one reader, so they must be read in the objects' order. Reading is
    // handed only the run's names; the run itself is passed to take_section_table.
    for (size_t i = 0; i < paths.size(); ++i)
      ASSERT_TRUE(read_section_table(ahead.objects[i].get(), *ahead.reader, ahead.run.names, tables[i], ahead.error))
          << ahead.error;
    ASSERT_TRUE(read_dump_end(*ahead.reader, ahead.error)) << ahead.error;
    for (size_t i = 0; i < paths.size(); ++i) take_section_table(ahead.objects[i].get(), tables[i], ahead.run);

    for (size_t i = 0; i < paths.size(); ++i) {
      const object_file& a = *one_by_one.objects[i];
      const object_file& b = *ahead.objects[i];
      EXPECT_EQ(sections_of(&a), sections_of(&b)) << name;
      // Must stop the test on a mismatch: the loop below indexes both lists up to the size of the
      // first.
      ASSERT_EQ(a.sections.size(), b.sections.size());
      for (size_t k = 0; k < a.sections.size(); ++k) {
        // The two fixtures have separate runs, so equal nodes mean that both ways of reading
        // numbered the sections alike.
        EXPECT_EQ(a.sections[k].node, b.sections[k].node) << name << " " << a.sections[k].name;
        EXPECT_EQ(a.sections[k].unwind_data, b.sections[k].unwind_data) << a.sections[k].name;
      }
      EXPECT_EQ(a.removals.size(), b.removals.size()) << name;
      EXPECT_EQ(a.has_other_content, b.has_other_content) << name;
      EXPECT_EQ(a.blocks_offset, b.blocks_offset) << name;
      EXPECT_EQ(a.directives_size, b.directives_size) << name;
    }
    // Guards against a comparison of two empty results, which would pass everything above.
    EXPECT_GT(ahead.run.section_map.count(), 3u);
  }
}

// Nothing that a path holds makes a header pass for a relocation block or
// the reverse: each object's header is known exactly before it is read.
TEST(DumpReader, ObjectHeadersAreRecognisedWhole) {
  // One path starts like a relocation heading, one is such a heading in full, and the last repeats
  // the ending of a header line. A reader that looked for these marks anywhere in a line would
  // take a path for something else.
  const std::vector<const char*> paths = {"D:\\work\\a.o", "obj/b.o", "RELOCATIONS/hello.o",
                                          "RELOCATION RECORDS FOR [.text$b]:", "dir with blanks/c d.o",
                                          "x.o:     file format pe-i386"};
  std::string dump;
  // Each object has a plain .text whose block refers to its own numbered function. For the fourth
  // path that is "_f3", which must pin ".text$f3"; the key and the pin together show that table
  // and block were both read for the right object.
  for (size_t i = 0; i < paths.size(); ++i)
    dump += object_head(paths[i]) + table_line(0, ".text") + table_line(1, ".text$f" + std::to_string(i)) +
            block(".text", {"_f" + std::to_string(i)});
  dump_fixture f(dump, paths);
  ASSERT_TRUE(f.read_all()) << f.error;
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(keys_of(f.objects[i].get()), (std::vector<std::string>{"f" + std::to_string(i)})) << paths[i];
    EXPECT_EQ(f.node(("f" + std::to_string(i)).c_str())->color, MARK_PINNED) << paths[i];
  }
}

TEST(DumpReader, TableLines) {
  std::string dump = object_head("x.o") + table_line(0, ".text$foo") + table_line(1, ".text.startup.main") +
                     table_line(2, ".rdata$$main.c$$LC0") + table_line(3, ".data$x") + table_line(4, ".text", "00000000") +
                     table_line(5, ".text.startup", "00000000") + table_line(6, ".textfoo", "00000000") +
                     table_line(7, ".text$", "00000000") + table_line(8, ".text$with blank") +
                     table_line(9, ".debug_info") + "\n";
  dump_fixture f(dump, {"x.o"});
  ASSERT_TRUE(f.read_lists()) << f.error;
  // Items are listed in table order under their full names, and a blank inside a name does not end
  // it.
  EXPECT_EQ(sections_of(f.objects[0].get()), (std::vector<std::string>{".text$foo", ".text.startup.main",
                                                                       ".rdata$$main.c$$LC0", ".data$x",
                                                                       ".text$with blank"}));
  // Empty sections and debug information hold nothing that keeps the object.
  EXPECT_FALSE(f.objects[0]->has_other_content);
}

TEST(DumpReader, OtherContent) {
  // Size decides as well as name: a plain .text of size zero does not count, while .data of four
  // bytes does. The flag is set by sections that have no key and so cannot be dropped one by one;
  // debug sections are left out of account even when they have a size.
  const std::pair<std::string, bool> cases[] = {
      {table_line(0, ".text", "00000000") + table_line(1, ".text$f"), false},
      {table_line(0, ".data", "00000004") + table_line(1, ".text$f"), true},
      {table_line(0, ".bss", "00000010"), true},
      {table_line(0, ".drectve", "00000020"), true},
      {table_line(0, ".text$", "00000001"), true},  // an exact item prefix has no key: kept
      {table_line(0, ".eh_frame", "00000038"), true},
      {table_line(0, ".debug_line", "00000038") + table_line(1, ".zdebug_info", "00000010"), false},
  };
  for (const auto& [table, content] : cases) {
    dump_fixture f(object_head("x.o") + table + "\n", {"x.o"});
    ASSERT_TRUE(f.read_lists()) << f.error;
    EXPECT_EQ(f.objects[0]->has_other_content, content) << table;
  }
}

// Objects are matched to the dump by position as well as by path. With equal paths, the second
// must start from the second header and not find the first one again.
TEST(DumpReader, SameObjectTwiceFindsEachPart) {
  std::string dump = object_head("a.o") + table_line(0, ".text$one") + "\n" + object_head("a.o") +
                     table_line(0, ".text$two") + "\n";
  dump_fixture f(dump, {"a.o", "a.o"});
  ASSERT_TRUE(f.read_lists()) << f.error;
  EXPECT_EQ(sections_of(f.objects[0].get()), (std::vector<std::string>{".text$one"}));
  EXPECT_EQ(sections_of(f.objects[1].get()), (std::vector<std::string>{".text$two"}));
}

TEST(DumpReader, LineEndsAndBlankFlagLinesAreTheDumpersOwn) {
  // A dumper on Windows ends its lines with CR LF; a section without flags
  // has a flags line of blanks; an object may have no sections at all.
  std::string dump = "\r\na.o:     file format pe-x86-64\r\n\r\nSections:\r\nIdx Name Size VMA LMA File off  Algn\r\n"
                     "  0 .text$f       00000010  0000000000000000  0000000000000000  00000154  2**4\r\n"
                     "                  \r\n"
                     "  1 .text$g       00000010  0000000000000000  0000000000000000  00000164  2**4\r\n"
                     "                  CONTENTS\r\n"
                     "RELOCATION RECORDS FOR [.text$f]:\r\nOFFSET TYPE VALUE\r\n"
                     "0000000000000001 IMAGE_REL_AMD64_REL32  .text$g+0x0000000000000004\r\n\r\n\r\n" +
                     object_head("b.o") + "\n";
  dump_fixture f(dump, {"a.o", "b.o"});
  ASSERT_TRUE(f.read_all()) << f.error;
  // The format is the end of its line, so a carriage return left on would show here.
  EXPECT_EQ(f.objects[0]->format, "pe-x86-64");
  // This edge needs three things: the section after the blank flags line was listed, the block was
  // recognised straight after the table, and the addend was taken off
  // ".text$g+0x0000000000000004".
  EXPECT_EQ(f.depends("f"), (std::vector<std::string>{".text$g"}));
  EXPECT_TRUE(sections_of(f.objects[1].get()).empty());
}

// Any dump that is not what the dumper writes for exactly these objects is
// refused, and the reason names the line.
TEST(DumpReader, DumpsThatCannotBeFollowed) {
  // a and b are well-formed parts for the two expected objects; the cases below leave one out,
  // swap them or put something wrong in or between them.
  const std::string a = object_head("a.o") + table_line(0, ".text$a") + block(".text$a", {"_b"});
  const std::string b = object_head("b.o") + table_line(0, ".text$b") + "\n";
  const std::pair<const char*, std::string> cases[] = {
      {"empty dump", ""},
      {"an object missing", a},
      {"objects in the wrong order", b + a},
      {"an object named otherwise", object_head("./a.o") + table_line(0, ".text$a") + b},
      {"text after the last object", a + b + "junk\n"},
      {"junk inside a table", object_head("a.o") + "junk\n" + table_line(0, ".text$a") + b},
      {"table cut after a section line", object_head("a.o") + "  0 .text$a 00000010  00000000  00000000  00000154  2**4\n"},
      {"no section heading", "\na.o:     file format pe-i386\n\nIdx Name\n" + b},
      {"no file format", "\na.o:     file format \n\nSections:\nIdx Name\n" + b},
      {"a block without its headings", object_head("a.o") + table_line(0, ".text$a") +
                                           "RELOCATION RECORDS FOR [.text$a]:\n00000000 dir32 _b\n\n" + b},
      {"a block cut short", a.substr(0, a.size() - 3)},
      {"a relocation line of another form", object_head("a.o") + table_line(0, ".text$a") +
                                                "RELOCATION RECORDS FOR [.text$a]:\nOFFSET TYPE VALUE\nxyz dir32 _b\n\n" + b},
      {"an error message in the dump", a + "objdump: b.o: file format not recognized\n" + b},
      {"a zero byte", object_head("a.o") + table_line(0, std::string(".text$a\0b", 10)) + b},
  };
  for (const auto& [name, dump] : cases) {
    // The fixture expects both objects in this order, and read_all is used because some of the
    // faults lie in relocation blocks, which the section lists alone would not judge.
    dump_fixture f(dump, {"a.o", "b.o"});
    EXPECT_FALSE(f.read_all()) << name;
    // The zero byte is reported in words of its own, the other faults by line. The name is made a
    // std::string because comparing it with the literal directly would compare pointers.
    EXPECT_NE(f.error.find(std::string(name) == "a zero byte" ? "zero byte" : "line "), std::string::npos)
        << name << ": " << f.error;
  }
}

TEST(SymbolKey, Rules) {
  // One prefix is taken off and no more: "___main" keeps two underscores and "_.text$x" keeps its
  // section name. A section symbol is cut after its first "$", so ".rdata$$main.c$$LC0" keeps the
  // rest with its dollars. After a leading "_", an "@" goes only with digits behind it:
  // "_WinMain@16" gives "WinMain", but "_a@b" and "_a@" keep theirs. Line ends are dropped, and a
  // key may come out empty.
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
  ASSERT_TRUE(f.read_all()) << f.error;
  EXPECT_STREQ(f.node("foo")->name, ".text$foo");  // .data$foo shares the node
  EXPECT_EQ(keys_of(f.objects[0].get()), (std::vector<std::string>{"foo", "bar", "x", "foo"}));
  // Four spellings of foo share one key and give one edge, in the place of the first. The
  // reference of bar to itself stays as an edge.
  EXPECT_EQ(f.depends("bar"), (std::vector<std::string>{".text$foo", ".text$bar"}));
  EXPECT_EQ(f.depends("x"), (std::vector<std::string>{".text$bar"}));
  // baz is defined in b.o, after this block in the dump, so the edge exists only if every section
  // table is taken before relocations are resolved.
  EXPECT_EQ(f.depends("foo"), (std::vector<std::string>{".text$baz"}));  // across objects
  EXPECT_EQ(f.depends("qux"), (std::vector<std::string>{".text$foo"}));
  // The plain .text names _foo twice, which makes one pin; _external matches no section and leaves
  // no trace.
  EXPECT_EQ(f.pinned(), (std::vector<std::string>{".text$foo"}));
  EXPECT_EQ(f.node("foo")->color, MARK_PINNED);
  // baz is not in the pinned list: it gets the colour through the edge from foo, so read_all has
  // already spread the pins.
  EXPECT_EQ(f.node("baz")->color, MARK_PINNED);
  // bar refers to foo but nothing pinned refers to bar.
  EXPECT_EQ(f.node("bar")->color, 0u);
  EXPECT_EQ(f.node("qux")->color, 0u);
}

// Plain .rdata has no key and so no node to start an edge from. Its targets must be pinned
// instead, unlike those of ".rdata$x" in the test above, which gives an edge.
TEST(Relocations, PlainRdataBlocksPin) {
  // A table of function pointers in plain .rdata keeps what it points to.
  std::string dump = object_head("a.o") + table_line(0, ".rdata") + table_line(1, ".text$handler") +
                     block(".rdata", {"_handler"}) + "\n";
  dump_fixture f(dump, {"a.o"});
  ASSERT_TRUE(f.read_all()) << f.error;
  EXPECT_EQ(f.node("handler")->color, MARK_PINNED);
}

// Debug sections have no node either, but their blocks must not pin as plain sections do: debug
// information describes unused functions too, and would keep all of them.
TEST(Relocations, DebugInformationKeepsNothingAlive) {
  std::string dump = object_head("a.o") + table_line(0, ".text$main") + table_line(1, ".text$spare") +
                     table_line(2, ".debug_info") + table_line(3, ".debug_line") + table_line(4, ".zdebug_aranges") +
                     block(".debug_info", {".text$main", ".text$spare"}) + block(".debug_line", {".text$spare"}) +
                     block(".zdebug_aranges", {".text$spare"}) + "\n";
  dump_fixture f(dump, {"a.o"});
  ASSERT_TRUE(f.read_all()) << f.error;
  EXPECT_TRUE(f.pinned().empty());
  EXPECT_EQ(f.node("spare")->color, 0u);
}

TEST(Relocations, SymbolsFindSectionsAsWrittenAndThroughTheDollarKey) {
  // "_ZN3fooEv" has the key "ZN3fooEv", which names nothing, so the symbol as written is tried and
  // found. "_table" is found only with a "$" in front. "_helper" has the key "helper", which
  // exists, so ".text$helper" wins although ".text$_helper" stands earlier in the table.
  std::string dump = object_head("a.o") + table_line(0, ".text$main") + table_line(1, ".text$_ZN3fooEv") +
                     table_line(2, ".rdata$$_table") + table_line(3, ".text$_helper") + table_line(4, ".text$helper") +
                     block(".text$main", {"_ZN3fooEv", "_table", "_helper"}) + "\n";
  dump_fixture f(dump, {"a.o"});
  ASSERT_TRUE(f.read_all()) << f.error;
  // x86-64 names keep their "_"; a split global constant is ".rdata$$<name>".
  // The other forms are tried only when the key names nothing.
  EXPECT_EQ(f.depends("main"), (std::vector<std::string>{".text$_ZN3fooEv", ".rdata$$_table", ".text$helper"}));
}

TEST(Relocations, RemovedSectionsReferToNothing) {
  std::string dump = object_head("a.o") + table_line(0, ".text$foo") + table_line(1, ".text$bar") +
                     table_line(2, ".eh_frame") + table_line(3, ".text$baz") + block(".text$foo", {"_bar"}) +
                     block(".eh_frame", {"_bar", "_baz"}) + "\n";
  for (const char* by : {"foo", ".text$foo"}) {  // a key or a full name
    dump_fixture f(dump, {"a.o"}, {by, ".eh_frame"});
    ASSERT_TRUE(f.read_all()) << f.error;
    EXPECT_EQ(keys_of(f.objects[0].get()), (std::vector<std::string>{"bar", "baz"})) << by;
    std::vector<std::string> removed;
    for (const removed_section& section : f.objects[0]->removals) removed.emplace_back(section.name);
    // Removals are listed in table order by full name, even where the request gave only the key.
    EXPECT_EQ(removed, (std::vector<std::string>{".text$foo", ".eh_frame"}));
    EXPECT_EQ(f.node("bar")->color, 0u);  // neither block pinned anything
    // .eh_frame would otherwise count as other content; once removed it no longer does.
    EXPECT_FALSE(f.objects[0]->has_other_content);
  }
  // The counterpart: "foo.x" matches nothing, as a request must equal a key or a full name and not
  // merely begin like one. With .eh_frame left in as well, the edge from foo and the pin on bar
  // come back.
  dump_fixture f(dump, {"a.o"}, {"foo.x"});
  ASSERT_TRUE(f.read_all()) << f.error;
  EXPECT_TRUE(f.objects[0]->removals.empty());
  EXPECT_EQ(f.depends("foo"), (std::vector<std::string>{".text$bar"}));
  EXPECT_EQ(f.node("bar")->color, MARK_PINNED);
}

// The objects' relocation blocks are read by several readers at once; what
// they find is taken in the objects' order, so the graph, the pins and the
// first reason for refusing a dump are the same for any number of readers.
TEST(Relocations, AnyNumberOfReadersFindsTheSame) {
  const int objects = 7;
  std::string dump;
  std::vector<std::string> paths;
  for (int i = 0; i < objects; ++i) {
    // The objects form a ring, so each refers to both neighbours and edges cross any division
    // among readers. Adding 6 modulo 7 steps back by one without going negative: object 0 has 6
    // before it.
    std::string me = std::to_string(i), next = std::to_string((i + 1) % objects), prev = std::to_string((i + 6) % objects);
    paths.push_back("o" + me + ".o");
    dump += object_head(paths.back()) + table_line(0, ".text") + table_line(1, ".text$f" + me) +
            table_line(2, ".rdata$t" + me) + table_line(3, ".text$g" + me) +
            block(".text$f" + me, {"_f" + next, "_g" + me, "_f" + next, "_printf", ".rdata$t" + prev}) +
            block(".text", {"_g" + prev, "_g" + prev, "_f" + me}) + block(".text$g" + me, {"_t" + next});
  }
  // The pointers lead into the strings of paths, so they are collected only after paths has
  // stopped growing; an earlier push_back could have moved them.
  std::vector<const char*> names;
  for (const std::string& p : paths) names.push_back(p.c_str());

  // Flattens edges, colours and pins to lines of text, in a fixed order, so that one comparison
  // covers the graph and the order in which it was built.
  auto graph_of = [&](dump_fixture& f) {
    std::vector<std::string> out;
    for (int i = 0; i < objects; ++i)
      for (std::string key : {"f", "g", "t"}) {
        key += std::to_string(i);
        out.push_back(key + " ->");
        for (const std::string& d : f.depends(key.c_str())) out.back() += " " + d;
        out.back() += " color " + std::to_string(f.node(key.c_str())->color);
      }
    for (const std::string& p : f.pinned()) out.push_back("pinned " + p);
    return out;
  };
  dump_fixture one(dump, names);
  // Set before read_all, which does the reading.
  one.parts = 1;
  ASSERT_TRUE(one.read_all()) << one.error;
  std::vector<std::string> expected = graph_of(one);
  // Object 0 pins g6 and f0, object 1 pins g0 and f1, and so on to g5 and f6: fourteen pins, with
  // the doubled reference to g counted once.
  EXPECT_EQ(one.pinned(), (std::vector<std::string>{".text$g6", ".text$f0", ".text$g0", ".text$f1", ".text$g1",
                                                   ".text$f2", ".text$g2", ".text$f3", ".text$g3", ".text$f4",
                                                   ".text$g4", ".text$f5", ".text$g5", ".text$f6"}));
  // Of five references, the second to f4 is a repeat and _printf matches no section, which leaves
  // three.
  EXPECT_EQ(one.depends("f3"), (std::vector<std::string>{".text$f4", ".text$g3", ".rdata$t2"}));
  // Seven objects do not divide evenly among 2, 3 or 6 readers; 7 gives one each, and 20 is more
  // than there are objects.
  for (unsigned parts : {2u, 3u, 6u, 7u, 20u}) {
    dump_fixture f(dump, names);
    f.parts = parts;
    ASSERT_TRUE(f.read_all()) << parts << ": " << f.error;
    EXPECT_EQ(graph_of(f), expected) << parts << " readers";
  }

  // Two faults, in the third and the sixth object: the first is reported.
  std::string broken = dump;
  // Counted from zero, these are the third and sixth objects. Only the block of their g section
  // holds a line for "_t3" or "_t6", so the search finds the right place; if the line were not
  // found, replace would throw.
  for (int i : {2, 5}) {
    std::string line = "00000006 dir32             _t" + std::to_string(i + 1) + "\n";
    broken.replace(broken.find(line), line.size(), "zz dir32 _t\n");
  }
  std::string first_error;
  for (unsigned parts : {1u, 2u, 3u, 7u}) {
    dump_fixture f(broken, names);
    f.parts = parts;
    EXPECT_FALSE(f.read_all()) << parts;
    // One reader comes first in the list, so its message is the measure for the rest.
    if (parts == 1) first_error = f.error;
    EXPECT_EQ(f.error, first_error) << parts << " readers";
  }
  EXPECT_NE(first_error.find("line "), std::string::npos) << first_error;
}

// "+0x<hex>" or "-0x<hex>" at the end of a symbol is the dumper's addend;
// anything else there belongs to the name.
TEST(Relocations, AddendsAreTakenOffOnlyWhole) {
  // Seven references, six edges. "_foo+0x4" and "_bar-0x00000010" lose their addends; "+0x"
  // without digits, "+0xzz" and "+1" stay in the name. "_x-0x1+0x0000000000000008" loses only the
  // last addend and finds ".text$x-0x1". "+0x1" alone leaves no name and gives no edge.
  std::string dump = object_head("a.o") + table_line(0, ".text$main") + table_line(1, ".text$foo") +
                     table_line(2, ".text$bar") + table_line(3, ".text$baz+0x") + table_line(4, ".text$qux+0xzz") +
                     table_line(5, ".text$quux+1") + table_line(6, ".text$x-0x1") +
                     block(".text$main", {"_foo+0x4", "_bar-0x00000010", "_baz+0x", "_qux+0xzz", "_quux+1",
                                          "_x-0x1+0x0000000000000008", "+0x1"}) +
                     "\n";
  dump_fixture f(dump, {"a.o"});
  ASSERT_TRUE(f.read_all()) << f.error;
  EXPECT_EQ(f.depends("main"), (std::vector<std::string>{".text$foo", ".text$bar", ".text$baz+0x", ".text$qux+0xzz",
                                                        ".text$quux+1", ".text$x-0x1"}));
}

TEST(Relocations, LongNamesAreReadWhole) {
  // The third section is a decoy: ".text$_Z" and 247 letters make 255 characters, just what would
  // be left of the long section's name if it were cut at that length. The edge must lead to the
  // name with all 600 letters.
  std::string name(600, 'x');
  std::string dump = object_head("a.o") + table_line(0, ".text$main") + table_line(1, ".text$_Z" + name) +
                     table_line(2, ".text$_Z" + name.substr(0, 247)) + block(".text$main", {"__Z" + name}) + "\n";
  dump_fixture f(dump, {"a.o"});
  ASSERT_TRUE(f.read_all()) << f.error;
  EXPECT_EQ(f.depends("main"), (std::vector<std::string>{".text$_Z" + name}));
}

}  // namespace
