// --why on real objects: the chain from a root through three objects, a
// root itself, a section that goes, one that the linker keeps, a name that
// names nothing.
#include "sectrim/model/why.h"

#include <gtest/gtest.h>

#include "sectrim/model/decision.h"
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
  EXPECT_EQ(why("lex"), (names{"why lex: .text$lex (" + c + ")", "  root _main: called by the runtime's start-up code",
                               "  .text.startup.main (" + a + ")", "  .text$parse (" + b + ")", "  .text$lex (" + c + ")"}));
  // By the symbol as written, by its section's full name: the same chain.
  names chain = why("lex");
  chain[0] = "why _lex: .text$lex (" + c + ")";
  EXPECT_EQ(why("_lex"), chain);
  EXPECT_EQ(why(".text$parse").size(), 4u);
  EXPECT_EQ(why("main"), (names{"why main: .text.startup.main (" + a + ")", "  root _main: called by the runtime's start-up code",
                                "  .text.startup.main (" + a + ")"}));
  EXPECT_EQ(why("spare"), (names{"why spare: .text$spare (" + b + ")", "  removed: nothing reaches it"}));
  EXPECT_EQ(why(".ctors"), (names{"why .ctors: .ctors (" + c + ")", "  kept: a section the linker keeps"}));
  EXPECT_EQ(why("at_start"), (names{"why at_start: .text$at_start (" + c + ")", "  kept by the linker: .ctors (" + c + ")",
                                    "  .text$at_start (" + c + ")"}));
  EXPECT_EQ(why("nonesuch"), (names{"why nonesuch: nothing in the link is named so"}));
}

// --why tells what the plan does: the debug information of an object that
// is left out of the link goes with it, though debug information stays
// wherever its object does.
TEST(Why, AnObjectLeftOutTakesItsSectionsAlong) {
  SKIP_WITHOUT_TARGET("i686");
  link_fixture f;
  std::string a = f.object("a.o", std::string("\t.section \".text.startup.main\",\"x\"\n\t.globl _main\n_main:\n\tret\n") +
                                      "\t.section .debug_line,\"dr\"\n\t.long _main\n");
  std::string b = f.object("b.o", item(".text$lonely", "_lonely") + "\t.section .debug_info,\"dr\"\n\t.long _lonely\n");
  ASSERT_TRUE(f.analyse()) << f.why;
  link_plan plan;
  for (const object_file* obj : f.run->objects) plan.objects.push_back(decide_object(*f.run, *obj));
  ASSERT_EQ(plan.objects[1].state, object_state::dropped);
  EXPECT_EQ(explain(*f.run, ".debug_info", plan),
            (names{"why .debug_info: .debug_info (" + b + ")", "  removed: its object is left out of the link"}));
  // (The assembler gives b.o a line table of its own.)
  EXPECT_EQ(explain(*f.run, ".debug_line", plan),
            (names{"why .debug_line: .debug_line (" + a + ")", "  kept: debug information",
                   "why .debug_line: .debug_line (" + b + ")", "  removed: its object is left out of the link"}));
  // Without a plan (nothing removed, --dnrm), by the marks alone.
  EXPECT_EQ(explain(*f.run, ".debug_info"), (names{"why .debug_info: .debug_info (" + b + ")", "  kept: debug information"}));
  EXPECT_EQ(explain(*f.run, "lonely", plan), (names{"why lonely: .text$lonely (" + b + ")", "  removed: nothing reaches it"}));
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

namespace {

// Each root says why it is one.
TEST(Why, NamesEachRootsReason) {
  SKIP_WITHOUT_TARGET("i686");
  struct {
    std::vector<std::string> options;
    std::string line;
  } const cases[] = {
      {{"-e", "_f"}, "  root _f: the entry point (-e)"},
      {{"-u", "_f"}, "  root _f: named by -u"},
      {{"--require-defined", "_f"}, "  root _f: named by --require-defined"},
      {{"--defsym", "alias=_f"}, "  root _f: used by --defsym"},
      {{"--save", "f"}, "  root _f: named by --save"},
      {{"--export-all-symbols", "--shared"}, "  root _f: every external definition stays (exported all, or a partial link)"},
      {{"DEF"}, "  root _f: exported (.def file)"},
      {{"DRECTVE"}, "  root _f: exported (dllexport)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options[0]);
    link_fixture f;
    f.object("a.o", "\t.section \".text.startup.main\",\"x\"\n\t.globl _main\n_main:\n\tret\n" + item(".text$f", "_f"));
    std::vector<std::string> options = c.options;
    if (options[0] == "DEF") {
      write_file(f.dir / "exports.def", "EXPORTS\n  f\n");
      options = {"--shared", f.dir / "exports.def"};
    } else if (options[0] == "DRECTVE") {
      f.object("e.o", "\t.section .drectve\n\t.ascii \" -export:f\"\n");
      options = {"--shared"};
    }
    ASSERT_TRUE(f.analyse(options)) << f.why;
    std::vector<std::string> lines = explain(*f.run, "f");
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], c.line);
  }
}

// C++ names as the source writes them: in full, or without the parameters
// for every overload; i686 names carry the extra underscore.
TEST(Why, TakesCppNamesAsWritten) {
  for (const char* target : {"i686", "x86_64"}) {
    SKIP_WITHOUT_TARGET(target);
    SCOPED_TRACE(target);
    link_fixture f;
    f.target = target;
    std::string o = f.compiled("ini.cpp",
                               "namespace ns { int f(int x) { return x; } int f(double x) { return (int)x; } }\n"
                               "struct INIReader { bool GetBoolean(const char* s) const; };\n"
                               "bool INIReader::GetBoolean(const char* s) const { return *s; }\n"
                               "int main() { return ns::f(1); }\n",
                               {"-ffunction-sections"});
    ASSERT_TRUE(f.analyse()) << f.why;
    auto sections = [&](const std::string& name) {
      std::vector<std::string> found;
      for (const std::string& line : explain(*f.run, name))
        if (line.rfind("why ", 0) == 0) found.push_back(line.substr(line.find(": ") + 2));
      return found;
    };
    EXPECT_EQ(sections("ns::f(int)"), (names{".text$_ZN2ns1fEi (" + o + ")"}));
    EXPECT_EQ(sections("ns::f"), (names{".text$_ZN2ns1fEi (" + o + ")", ".text$_ZN2ns1fEd (" + o + ")"}));
    EXPECT_EQ(sections("INIReader::GetBoolean"), (names{".text$_ZNK9INIReader10GetBooleanEPKc (" + o + ")"}));
    EXPECT_EQ(sections("INIReader::GetBoolean(char const*) const").size(), 1u);
    EXPECT_EQ(sections("INIReader::Get"), names{"nothing in the link is named so"});
    EXPECT_EQ(sections("f"), names{"nothing in the link is named so"});
    // --save does not take C++ names as written: its warning must still say
    // that such a name keeps nothing.
    EXPECT_FALSE(names_anything(*f.run, "ns::f"));
  }
}

}  // namespace
