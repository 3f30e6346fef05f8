// What becomes of each object, one at a time: untouched, stripped of the
// sections that go, or left out.
#include "sectrim/model/decision.h"

#include <gtest/gtest.h>

#include "tests/sectrim/link_fixture.h"

namespace {

using names = std::vector<std::string>;

const std::string MAIN_REFERS = "\t.section \".text.startup.main\",\"x\"\n\t.globl _main\n_main:\n";

TEST(Decisions, OneObjectAtATime) {
  SKIP_WITHOUT_TARGET("i686");
  link_fixture f;
  // stripped: main is used, spare is not; spare alone asks for _printf
  f.object("a.o", MAIN_REFERS + "\t.long _helper\n\t.long _puts\n" + item(".text$spare", "_spare", {"_printf", "_puts"}));
  // dropped: nothing reached, nothing else in it
  f.object("b.o", item(".text$unused", "_unused") + item(".rdata$zzz", "", {}, "dr"));
  // untouched: everything reached
  f.object("c.o", item(".text$helper", "_helper"));
  // stripped, not dropped: nothing reached but plain .data holds data
  f.object("e.o", "\t.data\n\t.long 1\n" + item(".text$lonely", "_lonely"));
  // stripped, not dropped: nothing reached but a common symbol
  f.object("g.o", "\t.comm _shared, 8\n" + item(".text$alone", "_alone"));
  // a name with the object copier's wildcards in it
  f.object("h.o", item(".text$wild*", "_wild") + item(".text$kept", "_kept") + "\t.data\n\t.long _kept\n");
  ASSERT_TRUE(f.analyse()) << f.why;
  const std::pair<object_state, names> expected[] = {
      {object_state::stripped, {".text$spare"}},
      {object_state::dropped, {}},
      {object_state::untouched, {}},
      {object_state::stripped, {".text$lonely"}},
      {object_state::stripped, {".text$alone"}},
      {object_state::stripped, {".text$wild*"}},
  };
  for (size_t i = 0; i < std::size(expected); ++i) {
    object_plan d = decide_object(*f.run, f.obj(i));
    EXPECT_EQ(d.state, expected[i].first) << i;
    names gone;
    for (size_t k = 0; k < d.copy.gone.size(); ++k)
      if (d.copy.gone[k]) gone.emplace_back(f.obj(i).coff.sections()[k].name);
    EXPECT_EQ(gone, expected[i].second) << i;
  }
  EXPECT_EQ(decide_object(*f.run, f.obj(0)).copy.unneeded, names{"_printf"});
}

}  // namespace
