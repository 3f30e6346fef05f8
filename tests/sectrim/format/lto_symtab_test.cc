// The reader of GCC's LTO symbol tables, against what the compiler's own
// tools read from the same objects (gcc-nm, through the linker's plugin),
// and on tables spoilt by hand.
#include "sectrim/format/lto_symtab.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "tests/support/objects.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

const char* const LTO_C =
    "#include <stdio.h>\n"
    "static int helper(int x) { return x * 3; }\n"
    "int shared_counter = 5;\n"
    "int zeroed[64];\n"
    "extern int other(int);\n"
    "extern int maybe(void) __attribute__((weak));\n"
    "__attribute__((weak)) int weakly(void) { return 1; }\n"
    "int __attribute__((stdcall)) callback(int a, int b) { return a - b; }\n"
    "int used(int x) { return helper(x) + other(x) + shared_counter + zeroed[x] + (maybe ? maybe() : 0); }\n"
    "int main(void) { printf(\"%d\\n\", used(2) + callback(1, 2)); return 0; }\n";

// nm's letter for what a symbol is, as the table has it.
char kind_letter(const lto::symbol& s) {
  switch (s.kind) {
    case lto::symbol_kind::undef:
      return 'U';
    case lto::symbol_kind::weak_undef:
      return 'w';
    case lto::symbol_kind::weak_def:
      return 'W';
    case lto::symbol_kind::common:
      return 'C';
    case lto::symbol_kind::def:
      break;
  }
  return s.type == 2 ? 'D' : 'T';
}

TEST(LtoSymtab, ReadsWhatTheCompilersToolsRead) {
  for (const char* target : {"i686", "x86_64"}) {
    SCOPED_TRACE(target);
    if (!have_target(target, "gcc")) GTEST_SKIP() << target << " gcc missing";
    temp_dir dir;
    std::string error;
    ASSERT_TRUE(compile(target, "lto.c", LTO_C, dir / "lto.o", error, {"-flto", "-fcommon"})) << error;
    std::string bytes = read_file(dir / "lto.o");
    coff::object c;
    ASSERT_TRUE(c.parse(bytes, error)) << error;
    ASSERT_TRUE(lto::holds_lto(c));
    lto::symbol_table table;
    ASSERT_TRUE(lto::read_symbol_table(c, table, error)) << error;
    EXPECT_NE(table.id, 0u);
    std::map<std::string, char> ours, theirs;
    bool decorated = std::string(target) == "i686";
    for (const lto::symbol& s : table.symbols) ours[std::string(s.name)] = kind_letter(s);
    program_result nm = run_program({std::string(target) + "-w64-mingw32-gcc-nm", dir / "lto.o"});
    ASSERT_EQ(nm.status, 0) << nm.err;
    std::istringstream lines(nm.out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line.substr(line.find_first_not_of("0123456789abcdef ")));
      char letter = 0;
      std::string name;
      words >> letter >> name;
      // nm tells data from code by where it lies: a definition is a definition.
      if (letter == 'B' || letter == 'R') letter = 'D';
      theirs[name] = letter;
    }
    EXPECT_EQ(ours, theirs);
    EXPECT_EQ(ours.count(decorated ? "_callback@8" : "callback"), 1u);
  }
}

// A table that does not hold together is refused with its reason, never
// read past its end.
TEST(LtoSymtab, RefusesTablesThatDoNotHoldTogether) {
  if (!have_target("x86_64", "as")) GTEST_SKIP() << "x86_64 as missing";
  auto table_of = [](const std::string& section, const std::string& data) { 
    return "\t.section " + section + ",\"n\"\n" + data;
  };
  const struct {
    const char* what;
    std::string source;
    const char* error;
  } cases[] = {
      {"cut short", table_of(".gnu.lto_.symtab.1a", "\t.asciz \"f\"\n\t.asciz \"\"\n\t.byte 0, 0\n"),
       "its LTO symbol table is cut short"},
      {"unknown kind", table_of(".gnu.lto_.symtab.1a", "\t.asciz \"f\"\n\t.asciz \"\"\n\t.byte 7, 0\n\t.quad 0\n\t.long 1\n"),
       "its LTO symbol table names a symbol kind or visibility of no known meaning"},
      {"no id", table_of(".gnu.lto_.symtab.xyz", ""), "its LTO symbol table's name ends in no id"},
      {"two tables", table_of(".gnu.lto_.symtab.1", "") + table_of(".gnu.lto_.symtab.2", ""),
       "it holds more than one LTO symbol table"},
      {"none", table_of(".gnu.lto_.inline.1", ""), "it holds no LTO symbol table"},
      {"extension of another",
       table_of(".gnu.lto_.symtab.1", "") + table_of(".gnu.lto_.ext_symtab.2", "\t.byte 1\n"),
       "its LTO symbol table's extension belongs to another table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    std::string error;
    ASSERT_TRUE(assemble("x86_64", c.source, dir / "t.o", error)) << error;
    std::string bytes = read_file(dir / "t.o");
    coff::object o;
    ASSERT_TRUE(o.parse(bytes, error)) << error;
    lto::symbol_table table;
    EXPECT_FALSE(lto::read_symbol_table(o, table, error));
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
