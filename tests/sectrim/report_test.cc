#include "sectrim/report.h"

#include <gtest/gtest.h>

#include "tests/sectrim/dump_fixture.h"

namespace {

std::vector<std::string> names_of(cursor_list* l) {
  std::vector<std::string> out;
  list_for_each<const char>(l, [&](const char* s) { out.emplace_back(s); });
  list_destroy(l);
  return out;
}

// One object whose main refers to counter; spare is reached from nothing.
struct example : testing::Test {
  dump_fixture f{object_head("a.o") + table_line(0, ".text$main") + table_line(1, ".data$counter") +
                     table_line(2, ".text$spare") + block(".text$main", {"_counter"}) + "\n",
                 {"a.o"}};
  void SetUp() override {
    f.read_all();
    mark_item(f.run, "main", MARK_ROOT);
  }
};

TEST_F(example, Classification) {
  EXPECT_EQ(names_of(object_used_sections(f.run, f.objects[0].get())),
            (std::vector<std::string>{".text$main", ".data$counter"}));
  EXPECT_EQ(names_of(object_unused_sections(f.run, f.objects[0].get())), (std::vector<std::string>{".text$spare"}));
}

TEST_F(example, MapReport) {
  testing::internal::CaptureStdout();
  dump_dependency_map(f.run, f.object_list.get());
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

TEST_F(example, UsedAndDiscardedReports) {
  testing::internal::CaptureStdout();
  dump_used_sections(f.run, f.object_list.get());
  dump_discarded_sections(f.run, f.object_list.get());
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

TEST(Reports, SharedKeysColorsAndEmptyObjects) {
  // b.o holds .text$tally like a.o, and .text$foo and .data$foo, one node.
  dump_fixture f(object_head("a.o") + table_line(0, ".text$tally") + block(".text", {"_tally"}) + object_head("b.o") +
                     table_line(0, ".text$tally") + table_line(1, ".text$foo") + table_line(2, ".data$foo") +
                     block(".text$tally", {"_foo"}) + object_head("c.o") + table_line(0, ".text") + "\n",
                 {"a.o", "b.o", "c.o"});
  f.read_all();
  mark_item(f.run, "foo", MARK_ROOT);
  testing::internal::CaptureStdout();
  dump_dependency_map(f.run, f.object_list.get());
  dump_used_sections(f.run, f.object_list.get());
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
            "\t\t<SECTION name=\".text$foo\" color=2147483649>\n"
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
            "\t\t<SECTION>.text$foo</SECTION>\n"
            "\t</FILE>\n"
            "\t<FILE name=\"c.o\">\n"
            "\t</FILE>\n"
            "</USED>\n");
}

}  // namespace
