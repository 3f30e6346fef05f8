// Decisions per object, the reports and the summary, on real objects.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "sectrim/model/decision.h"
#include "sectrim/driver/report.h"
#include "sectrim/driver/summary.h"
#include "tests/sectrim/link_fixture.h"
#include "tests/support/run_program.h"

namespace {

// Each object decided on its own, as the strip stage does before its check
// of the walk.
link_plan decided_plan(const analysis& run) {
  link_plan plan;
  for (const object_file* obj : run.objects) plan.objects.push_back(decide_object(run, *obj));
  return plan;
}

using names = std::vector<std::string>;

const std::string MAIN_REFERS = "\t.section \".text.startup.main\",\"x\"\n\t.globl _main\n_main:\n";

// a.o: main reaches used and, through it, counter; spare reaches nothing.
struct example : testing::Test {
  link_fixture f;
  std::string a;
  void SetUp() override {
    SKIP_WITHOUT_TARGET("i686");
    a = f.object("a.o", MAIN_REFERS + "\t.long _used\n" + item(".text$used", "_used", {"_counter"}) +
                            item(".data$counter", "_counter", {}, "dw") + item(".text$spare", "_spare", {"_used"}) +
                            "\t.data\n\t.long _pinned\n" + item(".text$pinned", "_pinned"));
    ASSERT_TRUE(f.analyse()) << f.why;
  }
};

TEST_F(example, MapReport) {
  testing::internal::CaptureStdout();
  dump_dependency_map(*f.run, f.cmd->object_list);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\n<MAP>\n"
            "\t<FILE name=\"" + a + "\">\n"
            "\t\t<SECTION name=\".text.startup.main\" color=1>\n"
            "\t\t\t<DEPENDS>.text$used</DEPENDS>\n"
            "\t\t</SECTION>\n"
            "\t\t<SECTION name=\".text$used\" color=1>\n"
            "\t\t\t<DEPENDS>.data$counter</DEPENDS>\n"
            "\t\t</SECTION>\n"
            "\t\t<SECTION name=\".data$counter\" color=1>\n"
            "\t\t</SECTION>\n"
            "\t\t<SECTION name=\".text$spare\" color=0>\n"
            "\t\t\t<DEPENDS>.text$used</DEPENDS>\n"
            "\t\t</SECTION>\n"
            "\t\t<SECTION name=\".text$pinned\" color=2147483648>\n"
            "\t\t</SECTION>\n"
            "\t</FILE>\n"
            "\n</MAP>\n");
}

TEST_F(example, UsedAndDiscardedReports) {
  testing::internal::CaptureStdout();
  dump_used_sections(*f.run, f.cmd->object_list);
  dump_discarded_sections(*f.run, f.cmd->object_list);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\n<USED>\n"
            "\t<FILE name=\"" + a + "\">\n"
            "\t\t<SECTION>.text.startup.main</SECTION>\n"
            "\t\t<SECTION>.text$used</SECTION>\n"
            "\t\t<SECTION>.data$counter</SECTION>\n"
            "\t\t<SECTION>.text$pinned</SECTION>\n"
            "\t</FILE>\n"
            "</USED>\n"
            "\n<UNUSED>\n"
            "\t<FILE name=\"" + a + "\">\n"
            "\t\t<SECTION>.text$spare</SECTION>\n"
            "\t</FILE>\n"
            "</UNUSED>\n");
}

// Each removed section is reported once, under its own name: a function's
// cold part shares its key but is a section of its own.
TEST(Reports, EachSectionOnceUnderItsOwnName) {
  if (!have_target("x86_64", "gcc")) GTEST_SKIP() << "x86_64 gcc missing";
  link_fixture f;
  f.target = "x86_64";
  f.compiled("cold.c",
             "#include <stdlib.h>\n"
             "__attribute__((noinline)) int spare(int x) { if (__builtin_expect(x > 1000, 0)) abort(); return x; }\n"
             "int main(void) { return 0; }\n");
  ASSERT_TRUE(f.analyse()) << f.why;
  names unused = f.unused(0);
  for (const std::string& name : unused) EXPECT_EQ(std::count(unused.begin(), unused.end(), name), 1) << name;
  EXPECT_TRUE(has(unused, ".text$spare"));
}

TEST(Summary, CountsWhatWent) {
  SKIP_WITHOUT_TARGET("i686");
  link_fixture f;
  f.object("a.o", MAIN_REFERS + item(".text$spare", "_spare", {}, "x", 12) + item(".rdata$zzz", "", {}, "dr", 20));
  f.object("b.o", item(".text$gone", "_gone", {}, "x", 4) + item(".rdata$zzz", "", {}, "dr", 20));
  ASSERT_TRUE(f.analyse()) << f.why;
  removal_summary s = summarize(*f.run, decided_plan(*f.run));
  EXPECT_EQ(s.sections, 2u);
  EXPECT_EQ(s.bytes, 12u + 4u);
  EXPECT_EQ(s.ident_sections, 2u);
  EXPECT_EQ(s.ident_bytes, 40u);
  EXPECT_EQ(s.stripped, 1u);
  EXPECT_EQ(s.left_out, 1u);
}

// The bytes that went, per library (its members together) and per object,
// the ten that lost most, most first; one line each.
TEST(Summary, NamesTheTenThatLostMost) {
  SKIP_WITHOUT_TARGET("i686");
  link_fixture f;
  f.object("main.o", MAIN_REFERS + "\t.long _z1, _z2\n");
  std::vector<std::string> members{
      f.object("z1.o", item(".text$z1", "_z1") + item(".text$z1_spare", "_z1_spare", {}, "x", 50)),
      f.object("z2.o", item(".text$z2", "_z2") + item(".text$z2_spare", "_z2_spare", {}, "x", 60))};
  f.paths.resize(1);  // the members go in through their library only
  std::string library = f.dir / "libz.a";
  std::vector<std::string> ar{"i686-w64-mingw32-ar", "rcs", library};
  ar.insert(ar.end(), members.begin(), members.end());
  ASSERT_EQ(run_program(ar).status, 0);
  std::vector<std::string> objects;
  for (unsigned k = 1; k <= 11; ++k) {
    std::string name = "x" + std::to_string(k);
    objects.push_back(f.object(name + ".o", item(".text$" + name, "_" + name, {}, "x", 4 * k)));
  }
  ASSERT_TRUE(f.analyse({library}));
  removal_summary s = summarize(*f.run, decided_plan(*f.run));
  std::vector<std::pair<std::string, uint64_t>> expected{{library, 112}};
  for (unsigned k = 11; k >= 3; --k) expected.emplace_back(objects[k - 1], 4 * k);
  EXPECT_EQ(s.sources, expected);

  std::string path = f.dir / "summary.txt";
  std::FILE* out = std::fopen(path.c_str(), "w");
  ASSERT_NE(out, nullptr);
  write_summary(s, out);
  std::fclose(out);
  std::istringstream lines(read_file(path));
  std::vector<std::string> written;
  for (std::string line; std::getline(lines, line);) written.push_back(line);
  ASSERT_EQ(written.size(), 11u);
  // The members apart, so that the counts add up for a user with 12 objects.
  const std::string counts = "; 2 objects stripped (2 of them library members), 11 left out";
  ASSERT_GE(written[0].size(), counts.size());
  EXPECT_EQ(written[0].substr(written[0].size() - counts.size()), counts);
  EXPECT_EQ(written[1], "sectrim:   112 bytes from " + library);
  EXPECT_EQ(written[10], "sectrim:   12 bytes from " + objects[2]);
}

// Where the bytes came from, as a user would name it: "dir/.." folded where
// the folded path is the same file, and the compiler driver's temporary
// object by the source it was compiled from.
TEST(Summary, NamesSourcesAsAUserWould) {
  SKIP_WITHOUT_TARGET("i686");
  link_fixture f;
  const std::string d = f.dir.path();
  std::filesystem::create_directories(d + "/sub/deeper");
  std::filesystem::create_directories(d + "/elsewhere/far");
  std::filesystem::create_symlink(d + "/elsewhere/far", d + "/sub/link");
  std::string main_o = f.object("sub/main.o", "\t.file \"main.c\"\n" + MAIN_REFERS);
  std::string temporary = f.object("ccAb12Z9.o", "\t.file \"util.c\"\n" + item(".text$used", "_used"));
  std::string near_miss = f.object("ccAb12Z.o", "\t.file \"other.c\"\n" + item(".text$x", "_x"));
  // The same name through the link is another file than the folded one.
  f.object("elsewhere/c.o", item(".text$c", "_c"));
  f.object("sub/c.o", item(".text$c2", "_c2"));
  f.paths = {d + "/sub/deeper/../main.o", temporary, near_miss, d + "/sub/link/../c.o"};
  const char* before = std::getenv("TMPDIR");
  std::string saved = before ? before : "";
  setenv("TMPDIR", (d + "/").c_str(), 1);
  ASSERT_TRUE(f.analyse()) << f.why;
  EXPECT_EQ(shown_name(f.obj(0)), main_o);
  EXPECT_EQ(shown_name(f.obj(1)), "a temporary object of the compile step (util.c)");
  EXPECT_EQ(shown_name(f.obj(2)), near_miss);
  EXPECT_EQ(shown_name(f.obj(3)), d + "/sub/link/../c.o");
  if (before)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
}

}  // namespace
