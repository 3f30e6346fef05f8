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
