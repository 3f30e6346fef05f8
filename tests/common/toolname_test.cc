/*
 * Checks how a program's own path decides the name of the tool to run. resolve_toolname compares
 * the path's last part with the tool's name and returns flags; compose_toolname turns these into a
 * name. The path is changed on the way, losing a dot suffix, so calls that share one string affect
 * each other.
 */
#include "common/toolname.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// One row: the inputs, the flags expected from resolving, the name composed from them, and the
// path as the call leaves it.
struct resolve_case {
  const char* own_path;
  const char* tool;
  // 1 adds "-real", 2 puts "x86_64-pc-mingw32-" in front, and 3 does both.
  unsigned flags;
  const char* composed;
  const char* own_path_after;
};

TEST(ResolveToolname, Table) {
  // Case is ignored in the comparison. The suffix is cut from the last part of the path alone, so
  // the dot in "my.tools" stays. One suffix goes per call: "as.real.exe" is compared as "as.real"
  // and does not match "as".
  const resolve_case cases[] = {
      {"D:\\MinGW\\bin\\as.exe", "as", 1, "as-real", "D:\\MinGW\\bin\\as"},
      {"D:\\MinGW\\bin\\X86_64-PC-MINGW32-AS.EXE", "as", 3, "x86_64-pc-mingw32-as-real",
       "D:\\MinGW\\bin\\X86_64-PC-MINGW32-AS"},
      {"secsplit.exe", "as", 0, "as", "secsplit"},
      {"as", "as", 1, "as-real", "as"},
      {"/usr/local/bin/ld", "ld", 1, "ld-real", "/usr/local/bin/ld"},
      {"a\\b/ld.exe", "ld", 1, "ld-real", "a\\b/ld"},  // the last separator of either kind
      {"a/b\\ld.exe", "ld", 1, "ld-real", "a/b\\ld"},
      {"D:\\my.tools\\as", "as", 1, "as-real", "D:\\my.tools\\as"},
      {"x86_64-pc-mingw32-", "as", 2, "x86_64-pc-mingw32-as", "x86_64-pc-mingw32-"},
      {"x86_64-pc-mingw32", "as", 0, "as", "x86_64-pc-mingw32"},  // shorter than the prefix
      {".as", "as", 0, "as", ""},
      {"bin/LD.EXE", "ld", 1, "ld-real", "bin/LD"},
      {"as.real.exe", "as", 0, "as", "as.real"},
  };
  for (const resolve_case& c : cases) {
    // A copy, because the call changes the string in place.
    std::string own = c.own_path;
    unsigned flags = resolve_toolname(c.tool, own);
    EXPECT_EQ(flags, c.flags) << c.own_path;
    EXPECT_EQ(compose_toolname(c.tool, flags), c.composed) << c.own_path;
    EXPECT_EQ(own, c.own_path_after) << c.own_path;
  }
}

TEST(ResolveToolname, RepeatedCallsCutOneDotSuffixEach) {
  std::string own = "C:\\bin\\ld.exe";
  // This call removes ".exe"; the two after it find no dot in the last part and leave the path
  // alone.
  EXPECT_EQ(resolve_toolname("ld", own), 1u);
  EXPECT_EQ(resolve_toolname("objdump", own), 0u);
  EXPECT_EQ(resolve_toolname("objcopy", own), 0u);
  EXPECT_EQ(own, "C:\\bin\\ld");

  std::string dotted = "ld.x.exe";
  EXPECT_EQ(resolve_toolname("ld", dotted), 0u);  // compares "ld.x"
  EXPECT_EQ(resolve_toolname("ld", dotted), 1u);  // compares "ld"
}

TEST(ComposeToolname, AllFlagCombinations) {
  EXPECT_EQ(compose_toolname("as", 0), "as");
  EXPECT_EQ(compose_toolname("as", TOOL_REAL), "as-real");
  EXPECT_EQ(compose_toolname("as", TOOL_X64), "x86_64-pc-mingw32-as");
  EXPECT_EQ(compose_toolname("as", TOOL_REAL | TOOL_X64), "x86_64-pc-mingw32-as-real");
  // No length limit on names.
  std::string long_name(1000, 'x');
  EXPECT_EQ(compose_toolname(long_name, TOOL_REAL), long_name + "-real");
}

// The name starts after the last separator, whichever kind that is; a path ending in one has an
// empty name.
TEST(BaseName, SeparatorRules) {
  EXPECT_EQ(base_name("dir/"), "");
  EXPECT_EQ(base_name("main.o"), "main.o");
  EXPECT_EQ(base_name("src\\main.o"), "main.o");
  EXPECT_EQ(base_name("a\\b/c.o"), "c.o");
  EXPECT_EQ(base_name("C:\\proj/obj/x.o"), "x.o");
  EXPECT_EQ(base_name("a/b\\c.o"), "c.o");
  EXPECT_EQ(base_name("a/b/c.o"), "c.o");
}

}  // namespace
