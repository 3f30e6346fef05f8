// The COFF reader on real objects of both targets and the big-object format,
// and on real objects spoilt one field at a time.
#include "sectrim/format/coff.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "sectrim/format/coff_writer.h"
#include "tests/support/objects.h"
#include "tests/support/temp_dir.h"

namespace {

// Each function is here for something the tests look up: the cold fail lands in
// .text.unlikely.fail, noinline keeps the call from spare to work as a relocation, hook gives a
// weak external, and dllexport puts an -export: directive into .drectve. Changing one means
// changing the names the tests expect.
const char* const UNWIND_C =
    "#include <stdio.h>\n"
    "#include <stdlib.h>\n"
    "__attribute__((cold, noinline)) void fail(int x) { fprintf(stderr, \"failed %d\\n\", x); abort(); }\n"
    "__attribute__((noinline)) int work(int x) { if (x < 0) fail(x); return x * 2; }\n"
    "int spare(int x) { return work(x) + 1; }\n"
    "__attribute__((weak)) int hook(int x) { return x; }\n"
    "__declspec(dllexport) int exported(int x) { return hook(x); }\n"
    "int main(int argc, char** argv) { (void)argv; printf(\"%d\\n\", work(argc)); return 0; }\n";

// Compiles UNWIND_C for the target and returns the object's bytes. They are read into a string
// before the temporary directory goes out of scope, so callers need no file.
std::string object_bytes(const std::string& target, const std::vector<std::string>& flags = {}) {
  temp_dir dir;
  std::string error;
  // A fatal assertion can't be used in a function that returns a value, so a failed compile is
  // only recorded here and the caller goes on with whatever was read.
  if (!compile(target, "unwind.c", UNWIND_C, dir / "unwind.o", error, flags)) ADD_FAILURE() << error;
  return read_file(dir / "unwind.o");
}

// Holds what both object formats must agree on for a symbol. The name is an owned copy, so a list
// of these does not depend on the bytes it came from.
struct symbol_view {
  std::string name;
  int32_t section;
  uint8_t storage_class;
};

std::vector<symbol_view> symbols_of(const coff::object& c) {
  std::vector<symbol_view> out;
  // The index counts records, not symbols: auxiliary records share the table and follow their
  // symbol. A symbol at 4 with two of them sets i to 6, and the loop's own step then lands on 7,
  // the next symbol.
  for (uint32_t i = 0; i < c.record_count(); ++i) {
    if (!c.is_symbol(i)) continue;
    coff::symbol s = c.symbol_at(i);
    out.push_back({std::string(s.name), s.section, s.storage_class});
    i += s.aux_count;
  }
  return out;
}

// Relocations as "section -> symbol" lines.
std::multiset<std::string> references_of(const coff::object& c) {
  // A multiset, so that two calls from one section to the same symbol count twice and a lost
  // relocation shows when two objects are compared.
  std::multiset<std::string> out;
  for (const coff::section& s : c.sections())
    for (uint32_t r = 0; r < s.relocation_count; ++r)
      out.insert(std::string(s.name) + " -> " + std::string(c.symbol_at(c.relocation_at(s, r).symbol).name));
  return out;
}

TEST(CoffReader, RealObjectsOfBothTargets) {
  for (const char* target : {"i686", "x86_64"}) {
    if (!have_target(target, "gcc")) GTEST_SKIP() << target << " compiler missing";
    SCOPED_TRACE(target);
    std::string bytes = object_bytes(target);
    coff::object c;
    std::string error;
    ASSERT_TRUE(c.parse(bytes, error)) << error;
    bool i386 = std::string(target) == "i686";
    EXPECT_EQ(c.machine(), i386 ? coff::MACHINE_I386 : coff::MACHINE_AMD64);
    EXPECT_FALSE(c.big());
    std::set<std::string> names;
    for (const coff::section& s : c.sections()) names.insert(std::string(s.name));
    // Names longer than eight bytes come through the string table.
    for (const char* name : {".text$work", ".text$spare", ".text.unlikely.fail", ".text.startup.main", ".drectve"})
      EXPECT_TRUE(names.count(name)) << name;
    if (!i386) {
      EXPECT_TRUE(names.count(".pdata$work"));
      EXPECT_TRUE(names.count(".xdata.unlikely.fail"));
    }
    std::map<std::string, symbol_view> by_name;
    // Where names repeat, the last symbol wins.
    for (const symbol_view& s : symbols_of(c)) by_name[s.name] = s;
    // C names carry a leading underscore on 32-bit Windows targets and none on 64-bit ones.
    std::string lead = i386 ? "_" : "";
    // Looking up a missing name inserts a zeroed entry, so a missing main fails the checks below
    // instead of reading something invalid. The reference stays good through the later lookups,
    // since a map never moves its elements.
    const symbol_view& main = by_name[lead + "main"];
    EXPECT_EQ(main.storage_class, coff::CLASS_EXTERNAL);
    // Section numbers in symbols count from one, and zero or less stands for no real section, so
    // this must hold before section_at is called. The sections() list itself is indexed from zero.
    ASSERT_GT(main.section, 0);
    EXPECT_EQ(c.section_at(main.section).name, ".text.startup.main");
    EXPECT_EQ(by_name[lead + "hook"].storage_class, coff::CLASS_WEAK_EXTERNAL);
    EXPECT_EQ(by_name[lead + "printf"].section, coff::SYM_UNDEFINED);
    // A function of the same object is called through its section's
    // symbol, one of another object (or the library) through its own.
    std::multiset<std::string> refs = references_of(c);
    EXPECT_TRUE(refs.count(".text$spare -> .text$work")) << ::testing::PrintToString(refs);
    EXPECT_TRUE(refs.count(".text.unlikely.fail -> " + lead + "abort")) << ::testing::PrintToString(refs);
    std::string_view directives = c.section_data(c.sections()[0]);
    for (const coff::section& s : c.sections())
      if (s.name == ".drectve") directives = c.section_data(s);
    EXPECT_NE(directives.find("-export:"), std::string_view::npos);
  }
}

// The big-object format says the same in wider fields.
TEST(CoffReader, BigObjectsSayTheSame) {
  for (const char* target : {"i686", "x86_64"}) {
    if (!have_target(target, "gcc")) GTEST_SKIP() << target << " compiler missing";
    SCOPED_TRACE(target);
    // The same source is compiled twice. The second time the assembler is told to write the
    // big-object format, so any difference found below comes from the format alone.
    std::string small = object_bytes(target), big = object_bytes(target, {"-Wa,-mbig-obj"});
    coff::object a, b;
    std::string error;
    ASSERT_TRUE(a.parse(small, error)) << error;
    ASSERT_TRUE(b.parse(big, error)) << error;
    EXPECT_FALSE(a.big());
    EXPECT_TRUE(b.big());
    EXPECT_TRUE(coff::is_big_object(big));
    EXPECT_EQ(b.machine(), a.machine());
    // Fatal, because the loop below indexes both lists by the size of the first.
    ASSERT_EQ(b.sections().size(), a.sections().size());
    for (size_t i = 0; i < a.sections().size(); ++i) {
      EXPECT_EQ(b.sections()[i].name, a.sections()[i].name);
      EXPECT_EQ(b.sections()[i].relocation_count, a.sections()[i].relocation_count);
      EXPECT_EQ(b.sections()[i].associated, a.sections()[i].associated);
    }
    std::vector<symbol_view> sa = symbols_of(a), sb = symbols_of(b);
    ASSERT_EQ(sb.size(), sa.size());
    for (size_t i = 0; i < sa.size(); ++i) {
      EXPECT_EQ(sb[i].name, sa[i].name);
      EXPECT_EQ(sb[i].section, sa[i].section);
      EXPECT_EQ(sb[i].storage_class, sa[i].storage_class);
    }
    EXPECT_EQ(references_of(b), references_of(a));
  }
}

// More than 65535 relocations: the count stands in the first relocation.
TEST(CoffReader, RelocationCountOverflow) {
  SKIP_WITHOUT_TARGET("x86_64");
  temp_dir dir;
  std::string error;
  // 70000 eight-byte values, each needing one relocation, exceed what the header's 16-bit count
  // can hold.
  ASSERT_TRUE(assemble("x86_64", "\t.data\n\t.rept 70000\n\t.quad target\n\t.endr\n", dir / "many.o", error)) << error;
  std::string bytes = read_file(dir / "many.o");
  coff::object c;
  ASSERT_TRUE(c.parse(bytes, error)) << error;
  const coff::section* data = nullptr;
  for (const coff::section& s : c.sections())
    if (s.name == ".data") data = &s;
  ASSERT_NE(data, nullptr);
  EXPECT_TRUE(data->characteristics & coff::SCN_LNK_NRELOC_OVFL);
  EXPECT_EQ(data->relocation_count, 70000u);
  // The entry that carries the count is not handed out as a relocation: index 0 is the first real
  // one, so index 69999 is the last and lies at 69999 * 8 = 559992.
  EXPECT_EQ(c.symbol_at(c.relocation_at(*data, 69999).symbol).name, "target");
  EXPECT_EQ(c.relocation_at(*data, 69999).offset, 69999u * 8);
}

// Overwrites in place and never grows the string, so the whole field must already lie inside it.
// memcpy allows for fields that are not aligned, such as those in 18-byte symbol records.
void put32(std::string& bytes, size_t at, uint32_t value) { std::memcpy(&bytes[at], &value, 4); }
void put16(std::string& bytes, size_t at, uint16_t value) { std::memcpy(&bytes[at], &value, 2); }

// Every field that says where something is, or how much of it there is,
// spoilt: each is "cannot be read", never a crash or a read outside the
// bytes (the sanitizer build checks that).
TEST(CoffReader, SpoiltObjectsAreRefused) {
  SKIP_WITHOUT_TARGET("x86_64");
  if (!have_target("x86_64", "gcc")) GTEST_SKIP() << "compiler missing";
  const std::string good = object_bytes("x86_64");
  coff::object c;
  std::string error;
  ASSERT_TRUE(c.parse(good, error)) << error;
  uint32_t symtab = c.symbol_table_offset();
  uint32_t records = c.record_count();
  // Facts about the good object that the cases need.
  size_t long_section = 0, relocated = 0;
  // Zero doubles as "not found", which is why the assertions below ask for more than zero. A match
  // at index 0 is passed over and the search goes on to a later one.
  for (size_t i = 0; i < c.sections().size(); ++i) {
    if (c.sections()[i].name.size() > 8 && long_section == 0) long_section = i;
    if (c.sections()[i].relocation_count > 0 && relocated == 0) relocated = i;
  }
  uint32_t long_symbol = 0, weak = 0, aux_of = 0;
  for (uint32_t i = 0; i < records; ++i) {
    if (!c.is_symbol(i)) continue;
    coff::symbol s = c.symbol_at(i);
    if (s.name.size() > 8 && long_symbol == 0) long_symbol = i;
    if (s.storage_class == coff::CLASS_WEAK_EXTERNAL) weak = i;
    if (s.aux_count > 0 && aux_of == 0) aux_of = i;
    i += s.aux_count;
  }
  ASSERT_GT(long_section, 0u);
  ASSERT_GT(relocated, 0u);
  ASSERT_GT(long_symbol, 0u);
  ASSERT_GT(weak, 0u);
  auto section_header = [](size_t i) { return coff::FILE_HEADER_SIZE + i * coff::SECTION_HEADER_SIZE; };
  // Symbol records are 18 bytes here, so record(records) is the first byte after the table, where
  // the string table starts with its own size. Within a record the cases use the name's string
  // offset at 4, the section number at 12 and the auxiliary count at 17; offset 18 is already the
  // next record.
  auto record = [&](uint32_t i) { return symtab + static_cast<size_t>(i) * 18; };
  // Within a section header, 16 is the data size, 20 the data offset, 24 the relocation offset, 32
  // the relocation count and 36 the flags.
  uint32_t first_relocation = coff::read32(&good[section_header(relocated) + 24]);

  // The lambdas capture the offsets by reference but change only the string passed to them.
  const std::pair<const char*, std::function<void(std::string&)>> cases[] = {
      {"empty", [](std::string& b) { b.clear(); }},
      {"a header cut short", [](std::string& b) { b.resize(12); }},
      {"the section table cut short", [&](std::string& b) { b.resize(section_header(2) + 10); }},
      {"the symbol table past the end", [&](std::string& b) { put32(b, 8, static_cast<uint32_t>(b.size())); }},
      {"a symbol count past the end", [](std::string& b) { put32(b, 12, 0x10000000); }},
      {"the string table's size past the end", [&](std::string& b) { put32(b, record(records), 0x7fffffff); }},
      {"the string table's size below its own", [&](std::string& b) { put32(b, record(records), 2); }},
      {"a section name outside the string table",
       [&](std::string& b) { std::memcpy(&b[section_header(long_section)], "/9999999", 8); }},
      {"section data past the end", [&](std::string& b) { put32(b, section_header(relocated) + 20, 0xfffffff0); }},
      {"relocations past the end", [&](std::string& b) { put32(b, section_header(relocated) + 24, 0xfffffff0); }},
      {"a relocation count past the end", [&](std::string& b) { put16(b, section_header(relocated) + 32, 0xfff0); }},
      {"an overflow count past the end",
       [&](std::string& b) {
         // Three edits are needed together: the count at its maximum, the overflow flag added to
         // the flags already set, and the real count in the first relocation's leading field.
         // Without the first two the reader would have no cause to look at the third.
         put16(b, section_header(relocated) + 32, 0xffff);
         put32(b, section_header(relocated) + 36,
               coff::read32(&b[section_header(relocated) + 36]) | coff::SCN_LNK_NRELOC_OVFL);
         put32(b, first_relocation, 0x7fffffff);
       }},
      {"a relocation's symbol past the table", [&](std::string& b) { put32(b, first_relocation + 4, records + 5); }},
      {"a relocation's symbol an auxiliary record", [&](std::string& b) { put32(b, first_relocation + 4, aux_of + 1); }},
      {"a symbol name outside the string table", [&](std::string& b) { put32(b, record(long_symbol) + 4, 0x7ffffff0); }},
      {"a symbol's section number out of range", [&](std::string& b) { put16(b, record(long_symbol) + 12, 0x7000); }},
      {"auxiliary records past the table", [&](std::string& b) { b[record(records - 1) + 17] = 5; }},
      {"a weak external's default past the table", [&](std::string& b) { put32(b, record(weak) + 18, records + 1); }},
      {"a weak external's default an auxiliary record", [&](std::string& b) { put32(b, record(weak) + 18, aux_of + 1); }},
      {"a machine of no known kind", [](std::string& b) { put16(b, 0, 0x1c0); }},
      {"an import header", [](std::string& b) { put16(b, 0, 0); put16(b, 2, 0xffff); put16(b, 4, 0); }},
  };
  // Each case starts from a fresh copy of the good bytes, so a refusal is due to that one spoilt
  // field, and the reader must also give a reason.
  for (const auto& [name, spoil] : cases) {
    std::string bytes = good;
    spoil(bytes);
    coff::object spoilt;
    std::string why;
    EXPECT_FALSE(spoilt.parse(bytes, why)) << name;
    EXPECT_FALSE(why.empty()) << name;
  }
  // A section without data may say anything of where its data is.
  std::string bytes = good;
  // With a size of zero the far offset must neither fail the parse nor be followed: the section's
  // data comes back empty.
  put32(bytes, section_header(relocated) + 16, 0);
  put32(bytes, section_header(relocated) + 20, 0xff000000);
  coff::object empty;
  ASSERT_TRUE(empty.parse(bytes, error)) << error;
  EXPECT_EQ(empty.section_data(empty.sections()[relocated]), "");
}

}  // namespace

namespace {

// An object without symbols whose section has a long name: only the string
// table, where the symbol table would stand, names it.
std::string symbolless_object() {
  // The terminator is added by hand because a string built from a literal stops before it. That
  // makes 20 bytes, and the table's size counts its own four-byte field too: 24.
  std::string names = std::string("a_long_section_name") + '\0';
  uint32_t table = static_cast<uint32_t>(4 + names.size());
  // A 20-byte file header, one 40-byte section header and 4 bytes of data. The zero fill leaves
  // the symbol count at zero and pads the short section name.
  std::string bytes(20 + 40 + 4, '\0');
  auto put16 = [&](size_t at, uint16_t v) { std::memcpy(&bytes[at], &v, 2); };
  auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&bytes[at], &v, 4); };
  put16(0, coff::MACHINE_AMD64);
  put16(2, 1);         // one section
  put32(8, 20 + 40 + 4);  // the symbol table's place: no symbol, then the strings
  // A slash and a decimal offset into the string table: 4 is the first byte after the table's size
  // field.
  std::memcpy(&bytes[20], "/4", 2);
  put32(20 + 16, 4);   // raw size
  put32(20 + 20, 60);  // raw data
  put32(20 + 36, 0x40000040);
  bytes.replace(60, 4, "data");
  bytes.append(reinterpret_cast<const char*>(&table), 4);
  return bytes + names;
}

}  // namespace

// A symbol's long name is found as GNU ld finds it: by the first byte of
// its name field alone. Other bytes there (lld would read a short name) are
// told apart, for the analysis to refuse under lld.
TEST(CoffReader, LongSymbolNamesAsTheLinkerReadsThem) {
  SKIP_WITHOUT_TARGET("x86_64");
  std::string bytes = object_bytes("x86_64");
  coff::object c;
  std::string error;
  ASSERT_TRUE(c.parse(bytes, error)) << error;
  EXPECT_FALSE(c.names_read_differently());
  // The record of a name too long for its field.
  uint32_t index = c.record_count();
  for (uint32_t i = 0; i < c.record_count() && index == c.record_count(); ++i)
    if (c.is_symbol(i) && c.symbol_at(i).name.size() > 8) index = i;
  ASSERT_LT(index, c.record_count());
  std::string name(c.symbol_at(index).name);
  size_t at = c.symbol_table_offset() + static_cast<size_t>(index) * c.record_size();
  ASSERT_EQ(bytes.substr(at, 4), std::string(4, '\0'));
  bytes[at + 2] = 'x';
  ASSERT_TRUE(c.parse(bytes, error)) << error;
  EXPECT_EQ(c.symbol_at(index).name, name);
  EXPECT_TRUE(c.names_read_differently());
}

// The copy is parsed again rather than compared byte for byte, so the writer may lay it out
// differently as long as the long name can still be looked up and the data is intact.
TEST(CoffWriter, ACopyWithoutSymbolsKeepsItsLongSectionNames) {
  std::string bytes = symbolless_object(), error, copy;
  coff::object in;
  ASSERT_TRUE(in.parse(bytes, error)) << error;
  ASSERT_EQ(in.sections().at(0).name, "a_long_section_name");
  copy_plan plan;
  // One entry for the object's single section, which stays.
  plan.gone = {false};
  ASSERT_TRUE(write_copy(in, plan, copy, error)) << error;
  coff::object out;
  ASSERT_TRUE(out.parse(copy, error)) << error;
  EXPECT_EQ(out.sections().at(0).name, "a_long_section_name");
  EXPECT_EQ(out.section_data(out.sections()[0]), "data");
}
