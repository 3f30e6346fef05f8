// --why on real objects: the chain from a root through three objects, a
// root itself, a section that goes, one that the linker keeps, a name that
// names nothing.
#include "sectrim/model/why.h"

#include <gtest/gtest.h>

#include "tests/sectrim/link_fixture.h"

namespace {

using names = std::vector<std::string>;

TEST(Why, TellsWhatKeepsASection) {
  SKIP_WITHOUT_TARGET("i686");
  link_fixture f;
  std::string a = f.object("a.o", "\t.section \".text.startup.main\",\"x\"\n\t.globl _main\n_main:\n\t.long _parse\n");
  std::string b = f.object("b.o", item(".text$parse", "_parse", {"_lex"}) + item(".text$spare", "_spare"));
  std::string c = f.object("c.o", item(".text$lex", "_lex") + "\t.section .ctors,\"w\"\n\t.long _at_start\n" +
                                      item(".text$at_start", "_at_start"));
  ASSERT_TRUE(f.analyse()) << f.why;
  auto why = [&](const std::string& name) { return explain(*f.run, name); };
  EXPECT_EQ(why("lex"), (names{"why lex: .text$lex (" + c + ")", "  root _main", "  .text.startup.main (" + a + ")",
                               "  .text$parse (" + b + ")", "  .text$lex (" + c + ")"}));
  // By the symbol as written, by its section's full name: the same chain.
  names chain = why("lex");
  chain[0] = "why _lex: .text$lex (" + c + ")";
  EXPECT_EQ(why("_lex"), chain);
  EXPECT_EQ(why(".text$parse").size(), 4u);
  EXPECT_EQ(why("main"), (names{"why main: .text.startup.main (" + a + ")", "  root _main",
                                "  .text.startup.main (" + a + ")"}));
  EXPECT_EQ(why("spare"), (names{"why spare: .text$spare (" + b + ")", "  removed: nothing reaches it"}));
  EXPECT_EQ(why(".ctors"), (names{"why .ctors: .ctors (" + c + ")", "  kept: a section the linker keeps"}));
  EXPECT_EQ(why("at_start"), (names{"why at_start: .text$at_start (" + c + ")", "  kept by the linker: .ctors (" + c + ")",
                                    "  .text$at_start (" + c + ")"}));
  EXPECT_EQ(why("nonesuch"), (names{"why nonesuch: nothing in the link is named so"}));
}

}  // namespace

namespace {

// One rule for what a NAME names, whatever option takes it: each name that
// --save takes keeps its section, --why finds that section by the same name,
// and names_anything (the unmatched --save warning) agrees.
TEST(Why, EveryOptionNamesWhatSaveKeeps) {
  SKIP_WITHOUT_TARGET("i686");
  const char* forms[] = {"_qux@4", "qux@4", "qux", "baz", ".text$baz"};
  for (const char* name : forms) {
    SCOPED_TRACE(name);
    link_fixture f;
    std::string a = f.object("a.o", "\t.section \".text.startup.main\",\"x\"\n\t.globl _main\n_main:\n\tret\n" +
                                        item(".text$baz", "_qux@4") + item(".text$other", "_other"));
    ASSERT_TRUE(f.analyse({"--save", name})) << f.why;
    EXPECT_EQ(f.unused(0), (names{".text$other"}));
    EXPECT_TRUE(names_anything(*f.run, name));
    names lines = explain(*f.run, name);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::string("why ") + name + ": .text$baz (" + a + ")");
    EXPECT_NE(lines[1].find("root"), std::string::npos) << lines[1];
  }
}

}  // namespace
