// The shared .eh_frame of 32-bit objects: followed record by record, its
// FDEs no longer keep their functions alive, and a copy leaves out the FDEs
// of the functions that go; what cannot be followed is kept whole.
#include "sectrim/format/eh_frame.h"

#include <gtest/gtest.h>

#include <map>

#include "sectrim/format/coff_writer.h"
#include "sectrim/model/decision.h"
#include "tests/sectrim/link_fixture.h"
#include "tests/support/run_program.h"

namespace {

using names = std::vector<std::string>;

int32_t section_named(const coff::object& c, std::string_view name) {
  for (size_t k = 0; k < c.sections().size(); ++k)
    if (c.sections()[k].name == name) return static_cast<int32_t>(k + 1);
  return 0;
}

// Per function section: the bytes of its FDEs, the CIE pointer left out.
std::multimap<std::string, std::string> fdes_of(const coff::object& c, const frame_table& t) {
  std::multimap<std::string, std::string> out;
  std::string_view data = c.section_data(c.section_at(t.section));
  for (const frame_record& r : t.records) {
    if (r.cie == frame_record::NOT_FDE) continue;
    std::string bytes(data.substr(r.offset, r.size));
    bytes.replace(4, 4, "????");
    out.emplace(std::string(c.section_at(r.function).name), bytes);
  }
  return out;
}

// The C++ program of the tests: exceptions thrown across functions, some
// of which nothing calls.
const char* const THROWING_CPP =
    "#include <cstdio>\n"
    "#include <stdexcept>\n"
    "__attribute__((noinline)) int check(int x) { if (x > 3) throw std::runtime_error(\"big\"); return x; }\n"
    "__attribute__((noinline)) int spare(int x) { try { return check(x); } catch (...) { return -1; } }\n"
    "__attribute__((noinline)) int twice(int x) { return check(x) * 2; }\n"
    "int main(int argc, char**) {\n"
    "  try { std::printf(\"%d\\n\", twice(argc)); return twice(argc + 4); }\n"
    "  catch (const std::exception& e) { std::printf(\"caught %s\\n\", e.what()); return 0; }\n"
    "}\n";

// i686 objects compiled with the default unwind tables: the functions that
// nothing reaches go, and the copy's .eh_frame holds the FDEs of those that
// stay, byte for byte, and no CIE that none of them uses.
TEST(EhFrame, CopiesKeepTheFdesOfWhatStays) {
  if (!have_target("i686", "g++")) GTEST_SKIP() << "i686 g++ missing";
  struct program {
    const char* file;
    const char* source;
    names gone;  // item sections
  };
  const program programs[] = {
      {"unwind.c", UNWIND_C, {".text$spare"}},
      {"throwing.cpp", THROWING_CPP, {".text$_Z5sparei", ".text.unlikely._Z5sparei"}},
  };
  for (const program& p : programs) {
    SCOPED_TRACE(p.file);
    link_fixture f;
    f.compiled(p.file, p.source);
    ASSERT_TRUE(f.analyse()) << f.why;
    const object_file& obj = f.obj(0);
    ASSERT_EQ(obj.frames.size(), 1u);
    for (const std::string& name : p.gone) EXPECT_TRUE(has(f.unused(0), name)) << name;

    object_plan d = decide_object(*f.run, obj);
    ASSERT_EQ(d.state, object_state::stripped);
    ASSERT_EQ(d.copy.edits.size(), 1u);
    std::string bytes, error;
    ASSERT_TRUE(write_copy(obj.coff, d.copy, bytes, error)) << error;
    coff::object copy;
    ASSERT_TRUE(copy.parse(bytes, error)) << error;
    frame_table after;
    std::string why;
    ASSERT_TRUE(read_frame_table(copy, section_named(copy, ".eh_frame"), after, why)) << why;

    std::multimap<std::string, std::string> expected = fdes_of(obj.coff, obj.frames[0]);
    for (const std::string& name : p.gone) {
      EXPECT_EQ(expected.count(name), 1u) << name << " had an FDE";
      expected.erase(name);
    }
    EXPECT_EQ(fdes_of(copy, after), expected);
    std::vector<bool> cie_used(after.records.size(), false);
    for (const frame_record& r : after.records)
      if (r.cie != frame_record::NOT_FDE) cie_used[r.cie] = true;
    for (size_t k = 0; k < after.records.size(); ++k)
      EXPECT_TRUE(after.records[k].cie != frame_record::NOT_FDE || cie_used[k]) << "an unused CIE at " << k;

    // The target's own tools read the copy without a word.
    std::string path = f.dir / "copy.o";
    write_file(path, bytes);
    program_result r = run_program({"i686-w64-mingw32-objdump", "-rht", "--dwarf=frames", path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
  }
}

// A function refers to what its FDE refers to beyond pc_begin (its
// language-specific data) and to what its CIE refers to (the personality
// routine): a CIE goes when no FDE that uses it stays, and so does its
// personality routine.
TEST(EhFrame, FdeReferencesGoWithTheirFunction) {
  SKIP_WITHOUT_TARGET("i686");
  link_fixture f;
  std::string fn = "\t.section \".text$%\",\"x\"\n\t.globl _%\n_%:\n\t.cfi_startproc\n"
                   "\t.cfi_personality 0, _@\n\t.cfi_lsda 0, _lsda_%\n\tret\n\t.cfi_endproc\n";
  std::string source = "\t.section \".text.startup.main\",\"x\"\n\t.globl _main\n_main:\n\t.long _used\n";
  const std::pair<const char*, const char*> functions[] = {
      {"used", "personality"}, {"also_used", "personality"}, {"unused", "lonely_personality"}};
  for (const auto& [name, personality] : functions) {
    std::string text = fn;
    for (size_t at; (at = text.find('%')) != std::string::npos;) text.replace(at, 1, name);
    text.replace(text.find('@'), 1, personality);
    source += text + item(std::string(".rdata$lsda_") + name, std::string("_lsda_") + name, {}, "dr");
  }
  source += "\t.section \".text$used\",\"x\"\n\t.long _also_used\n";
  source += item(".text$personality", "_personality") + item(".text$lonely_personality", "_lonely_personality");
  f.object("lsda.o", source);
  ASSERT_TRUE(f.analyse()) << f.why;
  ASSERT_EQ(f.obj(0).frames.size(), 1u);
  EXPECT_EQ(f.unused(0), (names{".text$unused", ".rdata$lsda_unused", ".text$lonely_personality"}));
}

// Tables that cannot be followed record by record: kept whole, and the
// functions that they describe with them.
TEST(EhFrame, WhatCannotBeFollowedIsKeptWhole) {
  SKIP_WITHOUT_TARGET("i686");
  // A CIE of 16 bytes at 0; an FDE at 16 whose CIE pointer (at 20) is 20.
  const std::string cie = "\t.long 12, 0\n\t.byte 1, 0, 1, 0x7c, 8, 0, 0, 0\n";
  const std::pair<const char*, std::string> cases[] = {
      {"a length beyond the section", cie + "\t.long 100, 20, _spare, 4\n"},
      {"a CIE pointer that leads to no CIE", cie + "\t.long 12, 12, _spare, 4\n"},
      {"a relocation in an FDE's header", cie + "\t.long 12, _spare, _spare, 4\n"},
      {"an FDE without a relocation at pc_begin", cie + "\t.long 12, 20, 0, 4\n\t.long 12, 36, _spare, 4\n"},
      {"a terminator before the end", cie + "\t.long 0\n\t.long 12, 24, _spare, 4\n"},
      {"a pc_begin that names no section of the object", cie + "\t.long 12, 20, _spare, 4\n\t.long 12, 36, _elsewhere, 4\n"},
      {"a record cut short", cie + "\t.long 12, 20, _spare, 4\n\t.byte 1, 2\n"},
  };
  for (const auto& [what, table] : cases) {
    SCOPED_TRACE(what);
    link_fixture f;
    f.object("t.o", "\t.section \".text.startup.main\",\"x\"\n\t.globl _main\n_main:\n\tret\n" +
                        item(".text$spare", "_spare") + "\t.section .eh_frame,\"dr\"\n" + table);
    ASSERT_TRUE(f.analyse()) << f.why;
    frame_table t;
    std::string why;
    EXPECT_FALSE(read_frame_table(f.obj(0).coff, section_named(f.obj(0).coff, ".eh_frame"), t, why));
    EXPECT_NE(why, "");
    EXPECT_TRUE(f.obj(0).frames.empty());
    EXPECT_EQ(f.unused(0), names{});
  }
  // The same table, sound: the function goes, and with it its FDE.
  link_fixture f;
  f.object("t.o", "\t.section \".text.startup.main\",\"x\"\n\t.globl _main\n_main:\n\tret\n" +
                      item(".text$spare", "_spare") + "\t.section .eh_frame,\"dr\"\n" + cie +
                      "\t.long 12, 20, _spare, 4\n\t.long 12, 36, _main, 4\n");
  ASSERT_TRUE(f.analyse()) << f.why;
  ASSERT_EQ(f.obj(0).frames.size(), 1u);
  EXPECT_EQ(f.unused(0), names{".text$spare"});
  copy_plan d = decide_object(*f.run, f.obj(0)).copy;
  ASSERT_EQ(d.edits.size(), 1u);
  std::vector<bool> keep(48, true);
  std::fill(keep.begin() + 16, keep.begin() + 32, false);
  EXPECT_EQ(d.edits[0].stays, keep);
  // The FDE of main moved from 32 to 16: its CIE pointer is 20 now.
  EXPECT_EQ(d.edits[0].patches, (std::vector<std::pair<uint32_t, uint32_t>>{{20, 20}}));
}

// An object whose functions all go goes whole, .eh_frame and all; one
// whose FDEs all go keeps an empty .eh_frame.
TEST(EhFrame, NothingLeftToDescribe) {
  if (!have_target("i686", "gcc")) GTEST_SKIP() << "i686 gcc missing";
  link_fixture f;
  f.compiled("main.c", "int main(void) { return 0; }\n");
  f.compiled("unused.c", "int unused(int x) { return x * 3; }\nint unused2(int x) { return x + 3; }\n");
  f.object("data.o", "\t.data\n\t.long 1\n" + item(".text$f", "_f") +
                         "\t.section .eh_frame,\"dr\"\n\t.long 12, 0\n\t.byte 1, 0, 1, 0x7c, 8, 0, 0, 0\n"
                         "\t.long 12, 20, _f, 4\n");
  ASSERT_TRUE(f.analyse()) << f.why;
  EXPECT_EQ(decide_object(*f.run, f.obj(1)).state, object_state::dropped);
  object_plan d = decide_object(*f.run, f.obj(2));
  ASSERT_EQ(d.state, object_state::stripped);
  ASSERT_EQ(d.copy.edits.size(), 1u);
  EXPECT_EQ(d.copy.edits[0].stays, std::vector<bool>(32, false));
}

}  // namespace
