// The members that a link pulls in from static libraries, in the linker's
// order, and what becomes of them: copied, left whole, husks for the walk.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "sectrim/model/decision.h"
#include "sectrim/model/libraries.h"
#include "sectrim/model/pull_check.h"
#include "tests/sectrim/link_fixture.h"
#include "tests/support/run_program.h"

namespace {

namespace fs = std::filesystem;
using names = std::vector<std::string>;

// The members that the link pulls in, and what becomes of them.
struct pulls : testing::Test {
  link_fixture f;
  void SetUp() override {
    SKIP_WITHOUT_TARGET("x86_64");
    if (!have_target("x86_64", "ar")) GTEST_SKIP() << "x86_64 ar missing";
    f.target = "x86_64";
  }
  std::string member(const std::string& name, const std::string& source) {
    std::string path = f.dir / name, error;
    EXPECT_TRUE(assemble("x86_64", source, path, error)) << error;
    return path;
  }
  void library(const std::string& name, const names& members) {
    std::vector<std::string> argv{"x86_64-w64-mingw32-ar", "rcs", f.dir / name};
    argv.insert(argv.end(), members.begin(), members.end());
    program_result r = run_program(argv);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // The display names of the members analysed.
  names loaded() const {
    names out;
    for (const object_file* obj : f.run->objects)
      if (obj->lib) out.push_back(obj->member + (obj->kept_whole ? " (whole)" : ""));
    return out;
  }
};

const std::string MAIN = "\t.section \".text.startup.main\",\"x\"\n\t.globl main\nmain:\n";

TEST_F(pulls, AsTheLinkerPullsThemIn) {
  f.object("main.o", MAIN + "\t.long used\n");
  // b.o is named before a.o in the index but needed only through it: the
  // index is gone through again.
  member("b.o", item(".text$deep", "deep") + item(".text$spare_b", "spare_b"));
  member("a.o", item(".text$used", "used", {"deep"}) + item(".text$spare_a", "spare_a"));
  member("c.o", item(".text$never", "never"));
  library("libx.a", {f.dir / "b.o", f.dir / "a.o", f.dir / "c.o"});
  ASSERT_TRUE(f.analyse({"-L" + f.dir.path(), "-lx"})) << f.why;
  EXPECT_EQ(loaded(), (names{"a.o", "b.o"}));
  EXPECT_EQ(f.run->objects[1]->display_name(), f.dir / "libx.a(a.o)");
  // A member's plain sections that nothing reaches go too (here empty).
  EXPECT_EQ(f.unused(1), (names{".text", ".data", ".bss", ".text$spare_a"}));
  EXPECT_EQ(f.unused(2), (names{".text", ".data", ".bss", ".text$spare_b"}));
  // --no-archives: the libraries stay as they are; the members they give
  // come whole.
  ASSERT_TRUE(f.analyse({"-L" + f.dir.path(), "-lx", "--no-archives"})) << f.why;
  EXPECT_EQ(loaded(), (names{"a.o (whole)", "b.o (whole)"}));
}

TEST_F(pulls, GroupsGoRoundUntilNothingChanges) {
  f.object("main.o", MAIN + "\t.long one\n");
  member("one.o", item(".text$one", "one", {"two"}));
  member("two.o", item(".text$two", "two", {"three"}));
  member("three.o", item(".text$three", "three"));
  library("libone.a", {f.dir / "one.o", f.dir / "three.o"});
  library("libtwo.a", {f.dir / "two.o"});
  ASSERT_TRUE(f.analyse({f.dir / "libone.a", f.dir / "libtwo.a"})) << f.why;
  EXPECT_EQ(loaded(), (names{"one.o", "two.o"}));  // three.o's library came before
  ASSERT_TRUE(f.analyse({"--start-group", f.dir / "libone.a", f.dir / "libtwo.a", "--end-group"})) << f.why;
  EXPECT_EQ(loaded(), (names{"one.o", "two.o", "three.o"}));
  ASSERT_TRUE(f.analyse({"-(", f.dir / "libone.a", f.dir / "libtwo.a", "-)"})) << f.why;
  EXPECT_EQ(loaded(), (names{"one.o", "two.o", "three.o"}));
}

TEST_F(pulls, LibrariesThatStayAsTheyAre) {
  f.object("main.o", MAIN + "\t.long used\n\t.long ximp\n");
  member("a.o", item(".text$used", "used") + item(".text$spare", "spare"));
  member("b.o", item(".text$other", "other"));
  library("libx.a", {f.dir / "a.o", f.dir / "b.o"});
  // Every member under --whole-archive, kept whole.
  ASSERT_TRUE(f.analyse({"--whole-archive", f.dir / "libx.a", "--no-whole-archive"})) << f.why;
  EXPECT_EQ(loaded(), (names{"a.o (whole)", "b.o (whole)"}));
  // An import member in the library: kept whole, and the import member is no
  // object of the analysis.
  write_file(f.dir / "libmixed.a",
             hand_made_archive({{"a.o", read_file(f.dir / "a.o")}, {"imp.o", import_member("ximp", "x.dll")}},
                               {{"used", 0}, {"spare", 0}, {"ximp", 1}, {"__imp_ximp", 1}}));
  ASSERT_TRUE(f.analyse({f.dir / "libmixed.a"})) << f.why;
  EXPECT_EQ(loaded(), names{"a.o (whole)"});
  EXPECT_EQ(f.unused(1), names{});
  // A DLL that cannot be read, or a library that cannot be found: what
  // they define is not known, and the analysis says so.
  write_file(f.dir / "x.dll", "MZ");
  EXPECT_FALSE(f.analyse({f.dir / "x.dll", f.dir / "libx.a"}));
  EXPECT_NE(f.why.find("x.dll cannot be read as a DLL: its PE headers do not hold together"), std::string::npos)
      << f.why;
  EXPECT_FALSE(f.analyse({"-L" + f.dir.path(), "-lnone", f.dir / "libx.a"}));
  EXPECT_NE(f.why.find("-lnone is not found"), std::string::npos) << f.why;
}

TEST_F(pulls, LibrariesThatCannotBeFollowed) {
  f.object("main.o", MAIN + "\t.long used\n");
  member("a.o", item(".text$used", "used"));
  library("libx.a", {f.dir / "a.o"});
  std::string good = read_file(f.dir / "libx.a");
  write_file(f.dir / "libcut.a", good.substr(0, good.size() - 8));
  write_file(f.dir / "libscript.a", "INPUT(libx.a)\n");
  write_file(f.dir / "libnotcoff.a", hand_made_archive({{"a.o", "\x7f" "ELF rest of it"}}, {{"used", 0}}));
  const std::pair<names, const char*> cases[] = {
      {{f.dir / "libcut.a"}, "cannot be read as a library"},
      {{f.dir / "libscript.a"}, "no library that the analysis can follow"},
      {{f.dir / "libnotcoff.a"}, "libnotcoff.a(a.o) cannot be read as a COFF object"},
  };
  for (const auto& [args, reason] : cases) {
    EXPECT_FALSE(f.analyse(args)) << reason;
    EXPECT_NE(f.why.find(reason), std::string::npos) << f.why;
  }
}

// Members that register code to run come as in the plain link, even when
// the trimmed link would no longer pull them in: the object that asked for
// them keeps asking, and the definition it asked for stays.
TEST_F(pulls, ConstructorsRunAsBefore) {
  f.object("main.o", MAIN + item(".text$dead", "dead", {"needs_ctor", "plain_dead"}));
  member("ctor.o", item(".text$needs_ctor", "needs_ctor") + item(".text$ctor_spare", "ctor_spare") +
                       "\t.section .ctors,\"w\"\n\t.quad ctor_body\n" + item(".text$ctor_body", "ctor_body"));
  member("plain.o", "\t.text\n\t.globl plain_dead\nplain_dead:\n\tret\n");
  library("libx.a", {f.dir / "ctor.o", f.dir / "plain.o"});
  ASSERT_TRUE(f.analyse({f.dir / "libx.a"})) << f.why;
  EXPECT_EQ(loaded(), (names{"ctor.o", "plain.o"}));
  link_plan plan;
  std::string why;
  ASSERT_TRUE(settle_pulls(f.cmd->link, *f.run, plan, why)) << why;
  const std::vector<object_plan>& decisions = plan.objects;
  EXPECT_EQ(decisions[0].anchors, names{"needs_ctor"});
  EXPECT_EQ(decisions[0].copy.unneeded, names{"plain_dead"});
  EXPECT_EQ(decisions[1].state, object_state::stripped);  // its constructor must run: it comes, without its spare
  EXPECT_EQ(f.unused(1), (names{".text", ".data", ".bss", ".text$ctor_spare"}));
  EXPECT_EQ(decisions[2].state, object_state::dropped);  // dead code alone: left out
}

// A member that the plain link pulls in only for an undefined name that no
// relocation uses (compilers leave such names behind) is reached by nothing,
// yet the trimmed link still asks for it: it comes where it came, kept as
// a husk, and the members after it keep their places.
TEST_F(pulls, NamesThatNothingUsesStillPull) {
  f.object("main.o", MAIN + "\t.long used\n\t.long late\n");
  member("a.o", item(".text$used", "used") + "\t.globl left_behind\n");
  member("helper.o", item(".text$left_behind", "left_behind"));
  member("late.o", item(".text$late", "late"));
  library("libx.a", {f.dir / "a.o", f.dir / "helper.o", f.dir / "late.o"});
  ASSERT_TRUE(f.analyse({f.dir / "libx.a"})) << f.why;
  ASSERT_EQ(loaded(), (names{"a.o", "helper.o", "late.o"}));
  link_plan plan;
  std::string why;
  ASSERT_TRUE(settle_pulls(f.cmd->link, *f.run, plan, why)) << why;
  EXPECT_NE(plan.objects[2].state, object_state::dropped);  // helper.o
}

// A definition kept only so that its member comes where it did stays as a
// husk: its bytes without its relocations, so nothing it refers to is kept
// for it, and the member it would pull in goes. A COMDAT of which the link
// holds another copy keeps what it reaches: a husk could stand in for the
// copy that live code uses.
TEST_F(pulls, DefinitionsKeptForTheWalkAreHusks) {
  auto comdat = [](const std::string& text) {
    size_t line = text.find('\n') + 1;
    return text.substr(0, line) + "\t.linkonce discard\n" + text.substr(line);
  };
  const std::string needs_ctor = item(".text$needs_ctor", "needs_ctor", {"helper"});
  const std::string ctors = "\t.section .ctors,\"w\"\n\t.quad ctor_body\n" + item(".text$ctor_body", "ctor_body");
  struct case_t {
    const char* what;
    std::string ctor, other;
    bool husk;
  };
  const case_t cases[] = {
      {"plain section", needs_ctor + ctors, item(".text$other_fn", "other_fn"), true},
      {"only copy of a COMDAT", comdat(needs_ctor) + ctors, item(".text$other_fn", "other_fn"), true},
      {"COMDAT with another copy", comdat(needs_ctor) + ctors,
       comdat(item(".text$needs_ctor", "needs_ctor")) + item(".text$other_fn", "other_fn"), false},
  };
  f.object("main.o", MAIN + "\t.long other_fn\n" + item(".text$dead", "dead", {"needs_ctor"}));
  member("helper.o", item(".text$helper", "helper"));
  for (linker_flavor flavor : {linker_flavor::bfd, linker_flavor::lld}) {
    for (const case_t& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (flavor == linker_flavor::lld ? ", lld" : ", GNU ld"));
      member("ctor.o", c.ctor);
      member("other.o", c.other);
      std::filesystem::remove(f.dir / "libx.a");
      library("libx.a", {f.dir / "ctor.o", f.dir / "other.o", f.dir / "helper.o"});
      f.flavor = flavor;
      ASSERT_TRUE(f.analyse({f.dir / "libx.a"})) << f.why;
      ASSERT_EQ(loaded(), (names{"ctor.o", "other.o", "helper.o"}));
      link_plan plan;
      std::string why;
      ASSERT_TRUE(settle_pulls(f.cmd->link, *f.run, plan, why)) << why;
      const std::vector<object_plan>& decisions = plan.objects;
      const copy_plan& ctor = decisions[1].copy;
      ASSERT_EQ(decisions[1].state, object_state::stripped);
      int32_t section = 0;
      for (const coff::section& s : f.obj(1).coff.sections())
        if (s.name == ".text$needs_ctor") section = static_cast<int32_t>(&s - &f.obj(1).coff.sections()[0] + 1);
      bool bare = std::any_of(ctor.edits.begin(), ctor.edits.end(),
                              [&](const section_edit& e) { return e.bare && e.section == section; });
      EXPECT_EQ(bare, c.husk);
      EXPECT_EQ(decisions[3].state == object_state::dropped, c.husk);  // helper.o
      // The copy holds the husk's bytes, no relocation, and its symbol.
      std::string copy, error;
      ASSERT_TRUE(write_copy(f.obj(1).coff, ctor, copy, error)) << error;
      coff::object out;
      ASSERT_TRUE(out.parse(copy, error)) << error;
      const coff::section& original = f.obj(1).coff.section_at(section);
      auto kept = std::find_if(out.sections().begin(), out.sections().end(),
                               [](const coff::section& s) { return s.name == ".text$needs_ctor"; });
      ASSERT_NE(kept, out.sections().end());
      EXPECT_EQ(out.section_data(*kept), f.obj(1).coff.section_data(original));
      EXPECT_EQ(kept->relocation_count, c.husk ? 0u : original.relocation_count);
      bool asks_for_helper = false;
      for (uint32_t i = 0; i < out.record_count(); ++i)
        if (out.is_symbol(i) && out.symbol_at(i).name == "helper") asks_for_helper = true;
      EXPECT_EQ(asks_for_helper, !c.husk);
    }
  }
}

}  // namespace
