// The 64-bit target: unwind data that goes with its function, symbols looked
// up by object format, exports and --save names.
#include <gtest/gtest.h>

#include "sectrim/decision.h"
#include "sectrim/exports.h"
#include "sectrim/report.h"
#include "tests/sectrim/dump_fixture.h"

namespace {

std::vector<std::string> names_of(const cursor_list<const char*>& l) { return {l.begin(), l.end()}; }

// Real output of the compilers with their default unwind tables.
struct x86_64_dump : testing::Test {
  dump_fixture f{fixture("x86_64.dump"), {"unwind.o", "shapes.o"}};
  const object_file& c() { return *f.objects[0]; }
  const object_file& cpp() { return *f.objects[1]; }
  void SetUp() override { ASSERT_TRUE(f.read_all()) << f.error; }
};

TEST_F(x86_64_dump, UnwindDataBelongsToItsFunction) {
  EXPECT_EQ(c().format, "pe-x86-64");
  // Each .pdata/.xdata entry has the node of its function, the cold part
  // (.text.unlikely.work) that of the function it was split from.
  std::map<std::string, std::string> owner;
  for (const object_section& s : c().sections) owner[s.name] = f.run.graph[s.node].name;
  EXPECT_EQ(owner[".xdata$work"], ".text.unlikely.work");  // the first section met with the key
  EXPECT_EQ(owner[".pdata$work"], ".text.unlikely.work");
  EXPECT_EQ(owner[".text$work"], ".text.unlikely.work");
  EXPECT_EQ(owner[".pdata.unlikely.fail"], ".text.unlikely.fail");
  EXPECT_EQ(owner[".pdata.startup.main"], ".text.startup.main");
  EXPECT_EQ(owner[".xdata$_twin"], ".text$_twin");
  for (const object_section& s : c().sections)
    EXPECT_EQ(s.unwind_data, std::string(s.name).rfind(".text", 0) != 0 && std::string(s.name).rfind(".rdata", 0) != 0)
        << s.name;
  // Unwind data pins nothing: only .ctors of the C++ object does.
  EXPECT_EQ(f.pinned(), (std::vector<std::string>{".text.startup._GLOBAL__sub_I__Z15unused_functioni"}));
  // The cold part's and the unwind data's references belong to the function.
  EXPECT_NE(f.depends("work").size(), 0u);
  std::vector<std::string> fail = f.depends("fail");
  EXPECT_NE(std::find(fail.begin(), fail.end(), ".text.unlikely.fprintf.constprop.0"), fail.end());
}

TEST_F(x86_64_dump, UnusedFunctionsGoWithTheirUnwindData) {
  mark_item(f.run, "main", MARK_ROOT);
  object_decision d = decide_object(f.run, c());
  EXPECT_EQ(d.state, OBJ_STRIPPED);
  EXPECT_EQ(d.removed, (std::vector<std::string>{".text$spare", ".xdata$spare", ".pdata$spare", ".text$_twin",
                                                 ".xdata$_twin", ".pdata$_twin", ".text$exported", ".xdata$exported",
                                                 ".pdata$exported", ".rdata$zzz"}));
  EXPECT_EQ(names_of(object_unused_sections(f.run, c())),
            (std::vector<std::string>{".text$spare", ".xdata$spare", ".pdata$spare", ".text$_twin", ".xdata$_twin",
                                      ".pdata$_twin", ".text$exported", ".xdata$exported", ".pdata$exported",
                                      ".rdata$zzz"}));
  object_decision cpp_decision = decide_object(f.run, cpp());
  EXPECT_EQ(cpp_decision.state, OBJ_STRIPPED);
  EXPECT_EQ(std::count(cpp_decision.removed.begin(), cpp_decision.removed.end(), ".text$_Z15unused_functioni"), 1);
  EXPECT_EQ(std::count(cpp_decision.removed.begin(), cpp_decision.removed.end(), ".pdata$_Z15unused_functioni"), 1);
  // risky is reached, and so is what its exception data needs.
  EXPECT_NE(find_section(f.run, "_Z5riskyi")->color, 0u);
  EXPECT_NE(find_section(f.run, "_ZNK6Square4areaEv")->color, 0u);
}

TEST_F(x86_64_dump, ExportsAreRoots) {
  std::string directives;
  std::string why;
  object_file with_path = c();
  ASSERT_EQ(c().directives_size, 0x14u);
  ASSERT_EQ(c().directives_offset, 0x768u);
  write_file(f.dir.path() + "/unwind.o", std::string(0x768, 'x') + " -export:\"exported\"" + std::string(1, '\0'));
  with_path.path = f.dir.path() + "/unwind.o";
  ASSERT_TRUE(read_directives(with_path, directives, why)) << why;
  EXPECT_EQ(exported_names(directives), std::vector<std::string>{"exported"});
  mark_export(f.run, "exported", false, MARK_ROOT);
  EXPECT_EQ(find_section(f.run, "exported")->color, MARK_ROOT);

  with_path.directives_size = 0x100;  // past the end of the file
  EXPECT_FALSE(read_directives(with_path, directives, why));
  EXPECT_NE(why.find("could not read the linker directives of "), std::string::npos);
}

TEST(Exports, DirectiveForms) {
  EXPECT_EQ(exported_names(" -export:\"exported\" -export:\"data_x\",data /EXPORT:Alias=internal "
                           "-EXPORT:\"a b\" -aligncomm:\"x\",4 -export:f@8 -export: -exportx:y"),
            (std::vector<std::string>{"exported", "data_x", "internal", "a b", "f@8"}));
}

// The symbol forms of both formats, and how each finds its section's node.
TEST(Symbols, KeysByObjectFormat) {
  cursor_list<std::string_view> removals;
  analysis run(removals);
  for (const char* name : {".text$foo", ".text$twin", ".text$_twin", ".text$WinMain", ".text$fast", ".rdata$$table",
                           ".rdata$$_table",
                           ".rdata$.refptr.x", ".text.startup.main", ".text.unlikely.cold", ".rdata$$file.c$$LC0"})
    add_section(run, name, item_prefix_length(name));
  const struct {
    const char* symbol;
    const char* i386;    // the key found for a 32-bit object, or "" for none
    const char* x86_64;  // for a 64-bit object
  } cases[] = {
      {"_foo", "foo", ""},
      {"foo", "foo", "foo"},
      {"_twin", "twin", "_twin"},
      {"__twin", "_twin", ""},
      {"twin", "twin", "twin"},
      {"_WinMain@16", "WinMain", ""},
      {"WinMain@16", "WinMain", ""},
      {"@fast@8", "fast", ""},
      {".text$foo", "foo", "foo"},
      {".pdata$foo", "foo", "foo"},
      {".xdata.startup.main", "main", "main"},
      {".pdata.unlikely.cold", "cold", "cold"},
      {"_main", "main", ""},
      {"table", "$table", "$table"},
      {"_table", "$_table", "$_table"},
      {".refptr.x", ".refptr.x", ".refptr.x"},
      {".rdata$$file.c$$LC0", "$file.c$$LC0", "$file.c$$LC0"},
      {"__imp__puts", "", ""},
      {".text", "", ""},
      {".pdata", "", ""},
  };
  std::string scratch;
  for (const auto& c : cases) {
    for (bool decorated : {true, false}) {
      const node_id* node = find_symbol(run, c.symbol, decorated, scratch);
      std::string key = node ? std::string(run.graph[*node].name + item_prefix_length(run.graph[*node].name)) : "";
      EXPECT_EQ(key, decorated ? c.i386 : c.x86_64) << c.symbol << (decorated ? " (i386)" : " (x86-64)");
    }
  }
  EXPECT_TRUE(decorates_symbols("pe-i386"));
  EXPECT_TRUE(decorates_symbols("pe-bigobj-i386"));
  EXPECT_FALSE(decorates_symbols("pe-x86-64"));
  EXPECT_FALSE(decorates_symbols("pe-bigobj-x86-64"));
}

TEST(Symbols, SaveAndExportNames) {
  cursor_list<std::string_view> removals;
  analysis run(removals);
  for (const char* name : {".text$foo", ".text$bar", ".text$baz", ".rdata$$table", ".text$f@x", ".text$qux"})
    add_section(run, name, item_prefix_length(name));
  // --save: the key, the symbol as written, the decorated symbol.
  mark_root(run, "foo", 1);
  mark_root(run, "_bar", 2);
  mark_root(run, "_baz@8", 4);
  mark_root(run, "table", 8);
  EXPECT_EQ(find_section(run, "foo")->color, 1u);
  EXPECT_EQ(find_section(run, "bar")->color, 2u);
  EXPECT_EQ(find_section(run, "baz")->color, 4u);
  EXPECT_EQ(find_section(run, "$table")->color, 8u);
  // Exports: stdcall and fastcall names lose their decoration on i386 only.
  mark_export(run, "qux@12", true, 16);
  mark_export(run, "@foo@4", true, 32);
  mark_export(run, "qux@12", false, 64);
  EXPECT_EQ(find_section(run, "qux")->color, 16u);
  EXPECT_EQ(find_section(run, "foo")->color, 33u);
}

// Unwind data is listed with its item's object, under its own name.
TEST(Reports, UnwindDataUnderItsOwnName) {
  dump_fixture f(object_head("a.o") + table_line(0, ".text$main") + table_line(1, ".xdata$main") +
                     table_line(2, ".pdata$main") + table_line(3, ".text$spare") + table_line(4, ".pdata$spare") +
                     table_line(5, ".pdata$none") + table_line(6, ".pdata") + block(".pdata$spare", {".text$spare", ".xdata$main"}) +
                     block(".pdata$none", {".text$spare"}) + "\n",
                 {"a.o"});
  ASSERT_TRUE(f.read_all()) << f.error;
  mark_item(f.run, "main", MARK_ROOT);
  // .pdata$none has no item in the object: it is plain data, and pins; what
  // .pdata$spare refers to, spare does.
  EXPECT_TRUE(f.objects[0]->has_other_content);
  EXPECT_EQ(f.pinned(), (std::vector<std::string>{".text$spare"}));
  EXPECT_EQ(f.depends("spare"), (std::vector<std::string>{".text$spare", ".text$main"}));
  testing::internal::CaptureStdout();
  dump_dependency_map(f.run, f.object_list);
  dump_used_sections(f.run, f.object_list);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\n<MAP>\n\t<FILE name=\"a.o\">\n"
            "\t\t<SECTION name=\".text$main\" color=2147483649>\n\t\t</SECTION>\n"
            "\t\t<SECTION name=\".xdata$main\" color=2147483649>\n\t\t</SECTION>\n"
            "\t\t<SECTION name=\".pdata$main\" color=2147483649>\n\t\t</SECTION>\n"
            "\t\t<SECTION name=\".text$spare\" color=2147483648>\n"
            "\t\t\t<DEPENDS>.text$spare</DEPENDS>\n\t\t\t<DEPENDS>.text$main</DEPENDS>\n\t\t</SECTION>\n"
            "\t\t<SECTION name=\".pdata$spare\" color=2147483648>\n\t\t</SECTION>\n"
            "\t</FILE>\n\n</MAP>\n"
            "\n<USED>\n\t<FILE name=\"a.o\">\n"
            "\t\t<SECTION>.text$main</SECTION>\n\t\t<SECTION>.xdata$main</SECTION>\n"
            "\t\t<SECTION>.pdata$main</SECTION>\n\t\t<SECTION>.text$spare</SECTION>\n"
            "\t\t<SECTION>.pdata$spare</SECTION>\n\t</FILE>\n</USED>\n");
}

}  // namespace
