/*
 * Feeds short hand-built dumps through the reader and checks what is then said of each section:
 * the used and unused lists, the printed reports and the strip decision for each object. The cases
 * that read a dump go in a fixed order: the fixture builds the text, read_all turns it into
 * objects and graph nodes, a mark colors what the root reaches, and only then is the result
 * compared. Printed reports are captured from standard output and compared whole, so tabs and the
 * order of lines count.
 */
#include "sectrim/report.h"

#include "sectrim/decision.h"

#include <gtest/gtest.h>

#include "tests/sectrim/dump_fixture.h"

namespace {

// Copies each C string into a std::string, so that EXPECT_EQ compares text; const char* elements
// would be compared as pointers.
std::vector<std::string> names_of(const cursor_list<const char*>& l) { return {l.begin(), l.end()}; }

// One object whose main refers to counter; spare is reached from nothing.
struct example : testing::Test {
  // The relocation names _counter while the section's key is counter: the head says pe-i386, where
  // C symbols carry a leading underscore, and the two meet only once it is taken off.
  dump_fixture f{object_head("a.o") + table_line(0, ".text$main") + table_line(1, ".data$counter") +
                     table_line(2, ".text$spare") + block(".text$main", {"_counter"}) + "\n",
                 {"a.o"}};
  // A fatal failure here makes gtest skip the test body, so no test goes on to objects[0] after a
  // failed read.
  void SetUp() override {
    ASSERT_TRUE(f.read_all()) << f.error;
    mark_item(f.run, "main", MARK_ROOT);
  }
};

TEST_F(example, Classification) {
  EXPECT_EQ(names_of(object_used_sections(f.run, *f.objects[0])),
            (std::vector<std::string>{".text$main", ".data$counter"}));
  EXPECT_EQ(names_of(object_unused_sections(f.run, *f.objects[0])), (std::vector<std::string>{".text$spare"}));
}

TEST_F(example, MapReport) {
  testing::internal::CaptureStdout();
  dump_dependency_map(f.run, f.object_list);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\n<MAP>\n"
            "\t<FILE name=\"a.o\">\n"
            "\t\t<SECTION name=\".text$main\" color=1>\n"
            "\t\t\t<DEPENDS>.data$counter</DEPENDS>\n"
            "\t\t</SECTION>\n"
            "\t\t<SECTION name=\".data$counter\" color=1>\n"
            "\t\t</SECTION>\n"
            "\t\t<SECTION name=\".text$spare\" color=0>\n"
            "\t\t</SECTION>\n"
            "\t</FILE>\n"
            "\n</MAP>\n");
}

// Both reports go into one capture, so the calls must stay in the order of the expected text.
TEST_F(example, UsedAndDiscardedReports) {
  testing::internal::CaptureStdout();
  dump_used_sections(f.run, f.object_list);
  dump_discarded_sections(f.run, f.object_list);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\n<USED>\n"
            "\t<FILE name=\"a.o\">\n"
            "\t\t<SECTION>.text$main</SECTION>\n"
            "\t\t<SECTION>.data$counter</SECTION>\n"
            "\t</FILE>\n"
            "</USED>\n"
            "\n<UNUSED>\n"
            "\t<FILE name=\"a.o\">\n"
            "\t\t<SECTION>.text$spare</SECTION>\n"
            "\t</FILE>\n"
            "</UNUSED>\n");
}

// The relocations of a.o's plain .text keep tally without any root, and through tally foo. A node
// gathers the references of all objects that share its key: a.o's entry shows the dependency on
// foo that only b.o's block states. c.o has no item section and still gets an empty FILE element.
TEST(Reports, SharedKeysColorsAndEmptyObjects) {
  // b.o holds .text$tally like a.o, and .text$foo and .data$foo, one node.
  dump_fixture f(object_head("a.o") + table_line(0, ".text$tally") + block(".text", {"_tally"}) + object_head("b.o") +
                     table_line(0, ".text$tally") + table_line(1, ".text$foo") + table_line(2, ".data$foo") +
                     block(".text$tally", {"_foo"}) + object_head("c.o") + table_line(0, ".text") + "\n",
                 {"a.o", "b.o", "c.o"});
  ASSERT_TRUE(f.read_all()) << f.error;
  // Adds the root's bit to foo, whose color becomes 0x80000000 + 1 = 2147483649. tally stays at
  // 2147483648, since a mark goes from the section that refers to the one referred to, not back.
  mark_item(f.run, "foo", MARK_ROOT);
  testing::internal::CaptureStdout();
  dump_dependency_map(f.run, f.object_list);
  dump_used_sections(f.run, f.object_list);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\n<MAP>\n"
            "\t<FILE name=\"a.o\">\n"
            "\t\t<SECTION name=\".text$tally\" color=2147483648>\n"
            "\t\t\t<DEPENDS>.text$foo</DEPENDS>\n"
            "\t\t</SECTION>\n"
            "\t</FILE>\n"
            "\t<FILE name=\"b.o\">\n"
            "\t\t<SECTION name=\".text$tally\" color=2147483648>\n"
            "\t\t\t<DEPENDS>.text$foo</DEPENDS>\n"
            "\t\t</SECTION>\n"
            "\t\t<SECTION name=\".text$foo\" color=2147483649>\n"
            "\t\t</SECTION>\n"
            "\t\t<SECTION name=\".data$foo\" color=2147483649>\n"
            "\t\t</SECTION>\n"
            "\t</FILE>\n"
            "\t<FILE name=\"c.o\">\n"
            "\t</FILE>\n"
            "\n</MAP>\n"
            "\n<USED>\n"
            "\t<FILE name=\"a.o\">\n"
            "\t\t<SECTION>.text$tally</SECTION>\n"
            "\t</FILE>\n"
            "\t<FILE name=\"b.o\">\n"
            "\t\t<SECTION>.text$tally</SECTION>\n"
            "\t\t<SECTION>.text$foo</SECTION>\n"
            "\t\t<SECTION>.data$foo</SECTION>\n"
            "\t</FILE>\n"
            "\t<FILE name=\"c.o\">\n"
            "\t</FILE>\n"
            "</USED>\n");
}

// The strip command names the object's own sections; the reports name the
// node's, the section under which the key was first met.
TEST(Decisions, OneObjectAtATime) {
  // Both a.o and b.o lose a section of the unreached key foo, each under the name it has there.
  // c.o holds nothing but an unreached item, so it is dropped whole and its removal list stays
  // empty. The four bytes of plain .data in d.o belong to no item, so that object stays and loses
  // only its item. e.o has no item at all and is left as it is.
  dump_fixture f(object_head("a.o") + table_line(0, ".text$main") + table_line(1, ".text$foo") +
                     block(".text$main", {"_used"}) + object_head("b.o") + table_line(0, ".text$used") +
                     table_line(1, ".data$foo") + table_line(2, ".rdata$x*") + object_head("c.o") +
                     table_line(0, ".text$lonely") + object_head("d.o") + table_line(0, ".data", "00000004") +
                     table_line(1, ".text$alone") + object_head("e.o") + table_line(0, ".text") + "\n",
                 {"a.o", "b.o", "c.o", "d.o", "e.o"});
  ASSERT_TRUE(f.read_all()) << f.error;
  mark_item(f.run, "main", MARK_ROOT);
  const std::pair<int, std::vector<std::string>> expected[] = {
      {OBJ_STRIPPED, {".text$foo"}},
      {OBJ_STRIPPED, {".data$foo", ".rdata$x\\*"}},
      {OBJ_DROPPED, {}},
      {OBJ_STRIPPED, {".text$alone"}},
      {OBJ_UNTOUCHED, {}},
  };
  for (size_t i = 0; i < 5; ++i) {
    object_decision d = decide_object(f.run, *f.objects[i]);
    EXPECT_EQ(d.state, expected[i].first) << f.objects[i]->path;
    EXPECT_EQ(d.removed, expected[i].second) << f.objects[i]->path;
  }
    // Each section under its own name, as the decision names it.
  EXPECT_EQ(names_of(object_unused_sections(f.run, *f.objects[1])), (std::vector<std::string>{".data$foo", ".rdata$x*"}));
}

// The removal names are read as wildcard patterns, so *, ?, [ and the backslash each get a
// backslash. A lone ] needs none once its [ is escaped, and ! is special only as the first
// character, where it would negate the pattern: !x! becomes \!x!.
TEST(SectionPattern, WildcardsAreEscaped) {
  EXPECT_EQ(section_pattern(".text$a*"), ".text$a\\*");
  EXPECT_EQ(section_pattern(".text$b?[x]\\"), ".text$b\\?\\[x]\\\\");
  EXPECT_EQ(section_pattern("!x!"), "\\!x!");
}

}  // namespace
