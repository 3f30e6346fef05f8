// The analysis on real objects: references resolved through the symbol table
// as the linker resolves them, and the roots of the link.
#include <gtest/gtest.h>

#include "sectrim/format/coff_writer.h"
#include "sectrim/model/decision.h"
#include "tests/sectrim/link_fixture.h"

namespace {

using names = std::vector<std::string>;

// One link and its outcome. Objects reach the command line in the order listed, which decides the
// COMDAT copy that is met first. `unused` runs parallel to `objects` and is compared exactly,
// order included; an empty list means that no section of that object goes.
struct resolution_case {
  const char* name;
  std::vector<std::pair<std::string, std::string>> objects;  // file name, assembler source
  std::vector<names> unused;                                  // per object: its item sections that go
};

// Ends right after the label, so whatever a case appends before the next section directive belongs
// to main's section. "\t.long _inl\n", for example, becomes a reference from main, and main is a
// root of the link.
const std::string MAIN_REFERS = "\t.section \".text.startup.main\",\"x\"\n\t.globl _main\n_main:\n";

// i686 objects written in assembler: each case a link, each object's
// sections that go.
TEST(Resolution, ThroughTheSymbolTable) {
  SKIP_WITHOUT_TARGET("i686");
  // Two cases show how names resolve. With the static functions, neither _helper is global, so
  // main's reference stays in a.o; the one in b.o is used just by .text$other, which nothing
  // reaches, and both go. With the COMDAT, m.o needs _inl and a.o comes before b.o, so a.o's copy
  // stays and leads to _dep_a. The copy in b.o goes, and its reference to _dep_b counts for
  // nothing.
  const resolution_case cases[] = {
      {"an alias inside another symbol's section",
       {{"v.o", "\t.section \".text$_ZN1VC2Eb\",\"x\"\n\t.globl __ZN1VC2Eb\n\t.globl __ZN1VC1Eb\n__ZN1VC2Eb:\n"
                "__ZN1VC1Eb:\n\tret\n" + item(".text$unused_in_v", "_unused_in_v")},
        {"m.o", MAIN_REFERS + "\t.long __ZN1VC1Eb\n"}},
       {{".text$unused_in_v"}, {}}},
      {"a section named by the user, used from another object",
       {{"h.o", item(".text$hot", "_fast") + item(".text$hot2", "_slow")}, {"m.o", MAIN_REFERS + "\t.long _fast\n"}},
       {{".text$hot2"}, {}}},
      {"static functions of one name in two objects",
       {{"a.o", MAIN_REFERS + "\t.long _helper\n\t.section \".text$helper\",\"x\"\n_helper:\n\tret\n"},
        {"b.o", "\t.section \".text$helper\",\"x\"\n_helper:\n\tret\n" + item(".text$other", "_other", {"_helper"})}},
       {{}, {".text$helper", ".text$other"}}},
      {"the copy of a COMDAT that the linker keeps, the first it meets, and what that copy refers to",
       {{"m.o", MAIN_REFERS + "\t.long _inl\n"},
        {"a.o", "\t.section \".text$inl\",\"x\"\n\t.linkonce discard\n\t.globl _inl\n_inl:\n\t.long _dep_a\n" +
                    item(".text$dep_a", "_dep_a")},
        {"b.o", "\t.section \".text$inl\",\"x\"\n\t.linkonce discard\n\t.globl _inl\n_inl:\n\t.long _dep_b\n" +
                    item(".text$dep_b", "_dep_b") + item(".text$spare", "_spare")}},
       {{}, {}, {".text$inl", ".text$dep_b", ".text$spare"}}},
      {"a COMDAT that its own object uses: that object's copy, which the linker meets first",
       {{"a.o", MAIN_REFERS + "\t.long _inl\n\t.section \".text$inl\",\"x\"\n\t.linkonce discard\n\t.globl _inl\n"
                              "_inl:\n\tret\n"},
        {"b.o", "\t.section \".text$inl\",\"x\"\n\t.linkonce discard\n\t.globl _inl\n_inl:\n\tret\n"}},
       {{}, {".text$inl"}}},
      {"a local label refers to its section, an absolute symbol and a library's to nothing",
       {{"a.o", MAIN_REFERS + "\t.long Lx\n\t.long _abs\n\t.long _printf\n\t.section \".text$x\",\"x\"\nLx:\n\tret\n"
                              "\t.set _abs, 5\n\t.globl _abs\n" + item(".text$y", "_y")}},
       {{".text$y"}}},
      {"a weak external with a strong definition elsewhere: the definition, and the default that the weak "
       "external names",
       {{"a.o", MAIN_REFERS + "\t.long _hook\n\t.section \".text$hook_default\",\"x\"\n\t.weak _hook\n_hook:\n\tret\n"},
        {"b.o", item(".text$hook", "_hook") + item(".text$spare", "_spare")}},
       {{}, {".text$spare"}}},
      {"a weak external that nothing uses, with a strong definition elsewhere: the default goes",
       {{"a.o", MAIN_REFERS + "\t.long _hook\n"},
        {"b.o", "\t.section \".text$hook_default\",\"x\"\n\t.weak _hook\n_hook:\n\tret\n"},
        {"c.o", item(".text$hook", "_hook")}},
       {{}, {".text$hook_default"}, {}}},
      {"a weak external without one: its default, from this object and others",
       {{"a.o", "\t.section \".text$hook_default\",\"x\"\n\t.weak _hook\n_hook:\n\tret\n" +
                    item(".text$spare", "_spare")},
        {"b.o", MAIN_REFERS + "\t.long _hook\n"}},
       {{".text$spare"}, {}}},
      {"relocations of a section that nothing reaches keep nothing",
       {{"a.o", MAIN_REFERS + item(".text$dead", "_dead", {"_deader"}) + item(".text$deader", "_deader")}},
       {{".text$dead", ".text$deader"}}},
      {"sections kept whatever is marked keep what they refer to",
       {{"a.o", MAIN_REFERS + "\t.data\n\t.long _from_data\n" + item(".text$from_data", "_from_data") +
                    item(".text$alone", "_alone")}},
       {{".text$alone"}}},
  };
  for (const resolution_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Needs to be new for each case: `paths` grows with every object made, and a shared fixture
    // would link the objects of earlier cases again.
    link_fixture f;
    for (const auto& [name, source] : c.objects) f.object(name, source);
    // Has to stop the test on failure, since unused() reads the objects of a completed run.
    ASSERT_TRUE(f.analyse()) << f.why;
    // Index i fits both lists because analyse() passes the objects in the order they were made.
    for (size_t i = 0; i < c.unused.size(); ++i) EXPECT_EQ(f.unused(i), c.unused[i]) << c.objects[i].first;
  }
}

// The constructor case of C++: g++ defines the complete-object constructor
// as an alias in the base-object constructor's section.
TEST(Resolution, CppConstructorAliasesAcrossObjects) {
  if (!have_target("x86_64", "g++")) GTEST_SKIP() << "x86_64 g++ missing";
  link_fixture f;
  // Must be set before the first object is made, as each compilation reads it.
  f.target = "x86_64";
  f.compiled("v.cpp", "struct V { V(bool x); bool b; }; V::V(bool x) : b(x) {}\n"
                      "int unused_in_v(int x) { return x * 7 + 3; }\n");
  // Declares the constructor without defining it, so main.o has to refer to the definition in v.o.
  f.compiled("main.cpp", "struct V { V(bool x); bool b; }; int main() { V v(true); return v.b ? 0 : 1; }\n");
  ASSERT_TRUE(f.analyse()) << f.why;
  // The call in main names the complete-object constructor, C1, but that symbol lies in the
  // section named after C2. The section that stays therefore carries a name that main never
  // mentions.
  EXPECT_TRUE(has(f.used(0), ".text$_ZN1VC2Eb"));
  // The unwind sections share the fate of their function. Nothing refers to .rdata$zzz, so it goes
  // as well.
  EXPECT_EQ(f.unused(0), (names{".text$_Z11unused_in_vi", ".xdata$_Z11unused_in_vi", ".pdata$_Z11unused_in_vi",
                               ".rdata$zzz"}));
}

// x86_64: a function's unwind data goes with it, and its cold part is
// reached from it; debug information keeps nothing alive.
TEST(Resolution, UnwindDataColdPartsAndDebugInformation) {
  if (!have_target("x86_64", "gcc")) GTEST_SKIP() << "x86_64 gcc missing";
  // One expected list serves both rounds. With -g the debug information refers to spare too, and
  // spare would stay if such references counted.
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "-g" : "no -g");
    link_fixture f;
    f.target = "x86_64";
    f.compiled("unwind.c", UNWIND_C, debug ? names{"-g"} : names{});
    ASSERT_TRUE(f.analyse()) << f.why;
    EXPECT_EQ(f.unused(0), (names{".text$spare", ".xdata$spare", ".pdata$spare", ".rdata$zzz"}));
    // main calls work and work calls fail, so the cold function in .text.unlikely.fail is reached
    // in two steps. The noinline attributes in the source keep these calls as real references
    // between sections.
    for (const char* kept : {".text$work", ".pdata$work", ".xdata$work", ".text.unlikely.fail", ".pdata.unlikely.fail",
                             ".text.startup.main", ".pdata.startup.main"})
      EXPECT_TRUE(has(f.used(0), kept)) << kept;
  }
}

// i686 with the default unwind tables: the object's one .eh_frame describes
// every function but keeps none alive; removed with --rems, it goes.
TEST(Resolution, SharedEhFrameKeepsNoFunction) {
  if (!have_target("i686", "gcc")) GTEST_SKIP() << "i686 gcc missing";
  link_fixture f;
  f.compiled("unwind.c", UNWIND_C);
  ASSERT_TRUE(f.analyse()) << f.why;
  // .eh_frame is not in this list: it stays, and although it describes spare, spare goes.
  EXPECT_EQ(f.unused(0), (names{".text$spare", ".rdata$zzz"}));
  // Each call to analyse() builds a new command line and a new run from the same objects, so no
  // mark of the first analysis is carried into this one.
  ASSERT_TRUE(f.analyse({"--rems", ".eh_frame"})) << f.why;
  EXPECT_EQ(f.unused(0), (names{".text$spare", ".rdata$zzz", ".eh_frame"}));
}

// A section that goes with one that goes with an item goes with that item,
// however its definition symbol is named: the format says which symbol
// defines a section, not its name.
TEST(Resolution, AssociationChainsAndRenamedDefinitions) {
  SKIP_WITHOUT_TARGET("x86_64");
  for (bool used : {false, true}) {
    SCOPED_TRACE(used ? "the item used" : "the item unused");
    link_fixture f;
    f.target = "x86_64";
    std::string main = "\t.section \".text.startup.main\",\"x\"\n\t.globl main\nmain:\n";
    std::string path = f.object("a.o", main + (used ? "\t.long cfunc\n" : "") + item(".text$c", "cfunc") +
                                           "\t.section .xmeta,\"dr\"\n\t.long 1\n\t.section .xmeta2,\"dr\"\n\t.long 2\n");
    std::string error;
    ASSERT_TRUE(make_associative(path, ".xmeta", ".text$c", "renamed", error)) << error;
    ASSERT_TRUE(make_associative(path, ".xmeta2", ".xmeta", "", error)) << error;
    ASSERT_TRUE(f.analyse()) << f.why;
    const coff::object& c = f.obj(0).coff;
    for (const coff::section& s : c.sections()) {
      if (s.name == ".xmeta") {
        EXPECT_NE(s.associated, 0u);
      }
    }
    names chain{".text$c", ".xmeta", ".xmeta2"};
    EXPECT_EQ(f.unused(0), used ? names{} : chain);
    if (used) continue;
    EXPECT_EQ(f.used(0), names{".text.startup.main"});
    // The copy carries the associations over.
    copy_plan plan = decide_object(*f.run, f.obj(0)).copy;
    std::string copy;
    ASSERT_TRUE(write_copy(c, plan, copy, error)) << error;
  }
}

// An associative COMDAT stays exactly when the section it goes with stays,
// though its name makes it an item of its own and its definition symbol is
// named otherwise: reached through either, both stay.
TEST(Resolution, ItemNamedAssociativeSectionsFollowTheirParent) {
  SKIP_WITHOUT_TARGET("x86_64");
  struct tie_case {
    const char* what;
    std::string main_refers;
    names unused;
  };
  const tie_case cases[] = {
      {"neither reached", "", {".text$c", ".rdata$c_tab"}},
      {"the function reached", "\t.long cfunc\n", {}},
      {"the table reached", "\t.long ctab\n", {}},
  };
  for (const tie_case& t : cases) {
    SCOPED_TRACE(t.what);
    link_fixture f;
    f.target = "x86_64";
    std::string main = "\t.section \".text.startup.main\",\"x\"\n\t.globl main\nmain:\n" + t.main_refers;
    std::string path = f.object("a.o", main + item(".text$c", "cfunc") + item(".rdata$c_tab", "ctab", {}, "dr"));
    std::string error;
    ASSERT_TRUE(make_associative(path, ".rdata$c_tab", ".text$c", "renamed", error)) << error;
    ASSERT_TRUE(f.analyse()) << f.why;
    EXPECT_EQ(f.unused(0), t.unused);
  }
}

// The arguments follow the object on the command line. `unused` never mentions .text$dllmain,
// which the loop checks apart for every case.
struct root_case {
  const char* name;
  names args;
  names unused;  // of the one object
};

// The roots of a link: the entry points, --save in all its forms, the
// linker's own options, exports, and every external definition where the
// linker keeps them all.
TEST(Roots, FromTheCommandLineAndTheObjects) {
  SKIP_WITHOUT_TARGET("i686");
  // No item here is referred to by another, so whichever stays does so as a root. The names cover
  // the i686 decorations: a plain underscore, _stdf@8 and @fast@8. _local has no .globl, which
  // makes it the one to go when every external definition is kept.
  const std::string source = MAIN_REFERS + item(".text$plain", "_plain") + item(".text$stdf", "_stdf@8") +
                             item(".text$fast", "@fast@8") + item(".text$other", "_other") +
                             item(".text$dllmain", "_DllMain@12") +
                             "\t.section \".text$local\",\"x\"\n_local:\n\tret\n" + item(".rdata$$_table", "_table", {}, "dr");
  // Listed in the order in which the source defines the sections, because the comparison below
  // depends on order.
  const names all{".text$plain", ".text$stdf", ".text$fast", ".text$other", ".text$local", ".rdata$$_table"};
  auto all_but = [&](const names& kept) {
    names out;
    for (const std::string& n : all)
      if (std::find(kept.begin(), kept.end(), n) == kept.end()) out.push_back(n);
    return out;
  };
  // --save takes several kinds of name. "plain" is the key of .text$plain once the 6 characters of
  // ".text$" are cut. "table" is no key, since cutting the 7 of ".rdata$" leaves "$_table"; it
  // matches the symbol _table without its underscore. For --defsym the root is the symbol inside
  // the expression, so "alias=_other+4" keeps .text$other.
  const root_case cases[] = {
      {"the entry points alone", {}, all},
      {"--save by key", {"--save", "plain", "--save", "local"}, all_but({".text$plain", ".text$local"})},
      {"--save by symbol as written", {"--save", "_plain", "--save", "_local"}, all_but({".text$plain", ".text$local"})},
      {"--save by decorated and undecorated name", {"--save", "_stdf@8", "--save", "fast"},
       all_but({".text$stdf", ".text$fast"})},
      {"--save by full section name", {"--save", ".text$other", "--save", ".rdata$$_table"},
       all_but({".text$other", ".rdata$$_table"})},
      {"--save of a constant by its symbol", {"--save", "table"}, all_but({".rdata$$_table"})},
      {"the entry point", {"-e", "_other"}, all_but({".text$other"})},
      {"the entry point, long form", {"--entry=other"}, all_but({".text$other"})},
      {"-u and --require-defined", {"-u", "_plain", "--require-defined=_stdf@8"}, all_but({".text$plain", ".text$stdf"})},
      {"--defsym", {"--defsym", "alias=_other+4"}, all_but({".text$other"})},
      {"a partial link keeps every external", {"-r"}, {".text$local"}},
      {"a DLL that names no export exports all", {"--shared"}, {".text$local"}},
      {"a DLL that excludes all", {"--shared", "--exclude-all-symbols"}, all},
      {"--export-all-symbols", {"--export-all-symbols"}, {".text$local"}},
  };
  for (const root_case& c : cases) {
    SCOPED_TRACE(c.name);
    link_fixture f;
    f.object("a.o", source);
    ASSERT_TRUE(f.analyse(c.args)) << f.why;
    names unused = f.unused(0);
    // Taken out so that a wrongly dropped DllMain shows up once, in its own check below, and does
    // not disturb the comparison of the other sections.
    unused.erase(std::remove(unused.begin(), unused.end(), ".text$dllmain"), unused.end());
    EXPECT_EQ(unused, c.unused);
    EXPECT_TRUE(has(f.used(0), ".text$dllmain"));  // DllMain is an entry point
  }
}

TEST(Roots, ExportsOfDirectivesAndModuleDefinitionFiles) {
  SKIP_WITHOUT_TARGET("i686");
  // After the C and assembler escapes the section holds -export:"exported" -export:stdf@8,data.
  // The names lack the underscore of i686 symbols, so they have to be matched to _exported and
  // _stdf@8.
  std::string directives = "\t.section .drectve\n\t.ascii \" -export:\\\"exported\\\" -export:stdf@8,data\"\n";
  link_fixture f;
  f.object("a.o", directives + item(".text$exported", "_exported") + item(".text$stdf", "_stdf@8") +
                      item(".text$by_def", "_by_def") + item(".text$spare", "_spare"));
  // For public_name=by_def the name after the equals sign is the symbol in the object, so
  // .text$by_def is what stays. SECTIONS ends the list of exports.
  write_file(f.dir / "x.def", "LIBRARY x\nEXPORTS\n  public_name=by_def @3\n  other.dll.fn\nSECTIONS\n  x READ\n");
  ASSERT_TRUE(f.analyse({"--shared", f.dir / "x.def"})) << f.why;
  // Since exports are named, --shared no longer keeps every external definition, and .text$spare
  // goes.
  EXPECT_EQ(f.unused(0), names{".text$spare"});
  // Without the .def file, the directives alone.
  ASSERT_TRUE(f.analyse({"--shared"})) << f.why;
  // The directives still name exports, so the rule that a DLL without any exports everything does
  // not come into force here either.
  EXPECT_EQ(f.unused(0), (names{".text$by_def", ".text$spare"}));
}

// --wrap: a reference to a symbol that its object does not define leads to
// the wrapper too, the wrapper's to the real one.
TEST(Roots, WrappedSymbols) {
  SKIP_WITHOUT_TARGET("i686");
  link_fixture f;
  // The reference sits in an object that does not define _malloc, as --wrap requires. It then
  // leads from main to ___wrap_malloc and on through ___real_malloc to _malloc, so just
  // .text$spare is left over.
  f.object("a.o", MAIN_REFERS + "\t.long _malloc\n");
  f.object("b.o", item(".text$wrap", "___wrap_malloc", {"___real_malloc"}) + item(".text$malloc", "_malloc") +
                      item(".text$spare", "_spare"));
  ASSERT_TRUE(f.analyse({"--wrap=malloc"})) << f.why;
  EXPECT_EQ(f.unused(1), names{".text$spare"});
  ASSERT_TRUE(f.analyse({"--wrap", "malloc"})) << f.why;
  EXPECT_EQ(f.unused(1), names{".text$spare"});
  ASSERT_TRUE(f.analyse()) << f.why;
  // Without --wrap main's reference goes straight to _malloc and nothing leads to the wrapper.
  EXPECT_EQ(f.unused(1), (names{".text$wrap", ".text$spare"}));
}

// --rems removes a section named in full or by its key from every object,
// and what it refers to is not kept for it.
TEST(Roots, RemovedSectionsReferToNothing) {
  SKIP_WITHOUT_TARGET("i686");
  link_fixture f;
  // .comment is not an item section and would normally stay, along with the _other it refers to.
  // Removing it is what lets .text$other go.
  f.object("a.o", MAIN_REFERS + "\t.long _helper\n" + item(".text$helper", "_helper", {"_deep"}) +
                      item(".text$deep", "_deep") + item(".comment", "", {"_other"}, "dr") + item(".text$other", "_other"));
  // Removal wins over use: main refers to _helper, yet .text$helper goes, and .text$deep follows
  // because nothing else needs it.
  ASSERT_TRUE(f.analyse({"--rems", "helper", "--rems", ".comment"})) << f.why;
  EXPECT_EQ(f.unused(0), (names{".text$helper", ".text$deep", ".comment", ".text$other"}));
}

// What cannot be read whole as a COFF object of a known machine ends the
// analysis with the reason.
TEST(Inputs, ThatCannotBeReadAreRefused) {
  SKIP_WITHOUT_TARGET("i686");
  struct input_case {
    const char* name;
    // Fills the fixture with the input to refuse. Some cases push a path directly, as the
    // assembler could not make such a file.
    std::function<void(link_fixture&)> make;
    const char* reason;
  };
  // The cut of 30 bytes takes the end of the file, where the symbol and string tables lie, and
  // leaves the headers at the front intact. For the linker script, "-T" and its file travel in
  // `paths`, because analyse() puts those entries on the command line unchanged.
  const input_case cases[] = {
      {"a missing file", [](link_fixture& f) { f.paths.push_back(f.dir / "missing.o"); }, "could not read "},
      {"a text file", [](link_fixture& f) {
         write_file(f.dir / "text.o", "INPUT(x.o)\n");
         f.paths.push_back(f.dir / "text.o");
       },
       "cannot be read as a COFF object"},
      {"an object cut short", [](link_fixture& f) {
         std::string path = f.object("a.o", MAIN_REFERS);
         std::string bytes = read_file(path);
         write_file(path, bytes.substr(0, bytes.size() - 30));
       },
       "cannot be read as a COFF object"},
      {"an LTO object", [](link_fixture& f) {
         f.object("lto.o", "\t.section .gnu.lto_.symtab.0,\"dr\"\n\t.long 0\n" + MAIN_REFERS);
       },
       "LTO"},
      {"a linker script", [](link_fixture& f) {
         f.object("a.o", MAIN_REFERS);
         f.paths.insert(f.paths.end(), {"-T", f.dir / "script.ld"});
       },
       "linker script"},
  };
  for (const input_case& c : cases) {
    SCOPED_TRACE(c.name);
    link_fixture f;
    c.make(f);
    EXPECT_FALSE(f.analyse());
    // Compares a part of the message, so the rest of its wording may vary.
    EXPECT_NE(f.why.find(c.reason), std::string::npos) << f.why;
  }
}

}  // namespace
