// The library reader on libraries that the target's own archiver writes,
// on hand-made ones with import members, and on spoilt ones; the search for
// -l; the members that a link pulls in.
#include "sectrim/format/archive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>

#include "sectrim/format/archive_writer.h"
#include "sectrim/format/coff_writer.h"
#include "sectrim/model/decision.h"
#include "sectrim/model/libraries.h"
#include "sectrim/model/pull_check.h"
#include "tests/sectrim/link_fixture.h"
#include "tests/support/run_program.h"

namespace {

namespace fs = std::filesystem;
using names = std::vector<std::string>;

// An archive in the GNU format, written by hand: its members, and an index
// that names for each symbol the member (by position) that defines it.
std::string hand_made_archive(const std::vector<std::pair<std::string, std::string>>& members,
                              const std::vector<std::pair<std::string, size_t>>& index) {
  auto header = [](const std::string& name, size_t size) {
    char text[61];
    std::snprintf(text, sizeof text, "%-16s%-12s%-6s%-6s%-8s%-10zu`\n", name.c_str(), "0", "0", "0", "644", size);
    return std::string(text, 60);
  };
  std::string strings;
  for (const auto& [symbol, member] : index) strings += symbol + '\0';
  size_t index_size = 4 + 4 * index.size() + strings.size();
  std::vector<uint32_t> offsets;
  size_t at = 8 + 60 + index_size + (index_size & 1);
  for (const auto& [name, bytes] : members) {
    offsets.push_back(static_cast<uint32_t>(at));
    at += 60 + bytes.size() + (bytes.size() & 1);
  }
  auto big_endian = [](uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  std::string out = "!<arch>\n" + header("/", index_size) + big_endian(static_cast<uint32_t>(index.size()));
  for (const auto& [symbol, member] : index) out += big_endian(offsets.at(member));
  out += strings;
  if (index_size & 1) out += '\n';
  for (const auto& [name, bytes] : members) {
    out += header(name + "/", bytes.size()) + bytes;
    if (bytes.size() & 1) out += '\n';
  }
  return out;
}

// A short import header for `symbol` of `dll`.
std::string import_member(const std::string& symbol, const std::string& dll) {
  std::string data = symbol + '\0' + dll + '\0';
  std::string h(20, '\0');
  h[2] = h[3] = '\xff';
  h[6] = '\x64';
  h[7] = '\x86';
  h[12] = static_cast<char>(data.size());
  return h + data;
}

struct archiver : testing::Test {
  temp_dir dir;
  void SetUp() override {
    SKIP_WITHOUT_TARGET("x86_64");
    if (!have_target("x86_64", "ar")) GTEST_SKIP() << "x86_64 ar missing";
  }
  std::string object(const std::string& name, const std::string& source) {
    std::string path = dir / name, error;
    EXPECT_TRUE(assemble("x86_64", source, path, error)) << error;
    return path;
  }
  void ar(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"x86_64-w64-mingw32-ar"};
    argv.insert(argv.end(), args.begin(), args.end());
    program_result r = run_program(argv, {dir.path(), "", {}, ""});
    ASSERT_EQ(r.status, 0) << r.err;
  }
};

TEST_F(archiver, RealLibrariesReadWhole) {
  object("a.o", item(".text$f", "f"));
  object("a_member_with_a_long_name.o", item(".text$g", "g") + item(".text$h", "h"));
  ar({"rcs", "libx.a", "a.o", "a_member_with_a_long_name.o"});
  // A second member of an existing name, as libmingwex has two strtof.o.
  fs::create_directories(dir / "other");
  object("other/a.o", item(".text$k", "k"));
  ar({"q", "libx.a", "other/a.o"});
  ar({"s", "libx.a"});
  std::string bytes = read_file(dir / "libx.a");
  ar::archive lib;
  std::string error;
  ASSERT_TRUE(lib.parse(bytes, error)) << error;
  ASSERT_EQ(lib.members().size(), 3u);
  EXPECT_EQ(lib.members()[0].name, "a.o");
  EXPECT_EQ(lib.members()[1].name, "a_member_with_a_long_name.o");
  EXPECT_EQ(lib.members()[2].name, "a.o");
  std::map<std::string, uint32_t> defines;
  for (const ar::index_entry& e : lib.index()) defines[std::string(e.name)] = e.member;
  EXPECT_EQ(defines, (std::map<std::string, uint32_t>{{"f", 0}, {"g", 1}, {"h", 1}, {"k", 2}}));
  coff::object member;
  ASSERT_TRUE(member.parse(lib.member_bytes(2), error)) << error;
  EXPECT_EQ(member.symbol_at(member.record_count() - 1).name.empty(), false);
}

// A thin library names its members' files, relative to its own folder;
// its index leads to them as a whole library's does.
TEST_F(archiver, ThinLibrariesNameTheirMembers) {
  object("a.o", item(".text$f", "f"));
  fs::create_directories(dir / "sub dir");
  object("sub dir/a_member_with_a_long_name.o", item(".text$g", "g"));
  ar({"rcT", "libthin.a", "a.o", "sub dir/a_member_with_a_long_name.o"});
  ar::archive lib;
  std::string error;
  std::string bytes = read_file(dir / "libthin.a");
  ASSERT_TRUE(lib.parse(bytes, error)) << error;
  EXPECT_TRUE(lib.thin());
  ASSERT_EQ(lib.members().size(), 2u);
  EXPECT_EQ(lib.members()[0].name, "a.o");
  EXPECT_EQ(lib.members()[1].name, "sub dir/a_member_with_a_long_name.o");
  EXPECT_EQ(lib.member_bytes(1), "");
  std::map<std::string, uint32_t> defines;
  for (const ar::index_entry& e : lib.index()) defines[std::string(e.name)] = e.member;
  EXPECT_EQ(defines, (std::map<std::string, uint32_t>{{"f", 0}, {"g", 1}}));
}

void put(std::string& bytes, size_t at, const std::string& text) { bytes.replace(at, text.size(), text); }

std::string laid_out(const ar::archive_builder& builder) {
  std::string bytes;
  for (std::string_view piece : builder.pieces()) bytes += piece;
  return bytes;
}

// A copy of `lib` with `replaced` members, every index entry kept.
std::string copy_of(ar::archive& lib, const std::vector<std::pair<uint32_t, std::string_view>>& replaced) {
  ar::archive_builder builder;
  builder.keep_long_names(lib.long_names());
  std::vector<uint32_t> numbers;
  std::string error;
  EXPECT_TRUE(ar::copy_members(lib, replaced, builder, numbers, error)) << error;
  for (const ar::index_entry& e : lib.index()) builder.add_index(e.name, numbers[e.member]);
  EXPECT_TRUE(builder.finish(error)) << error;
  return laid_out(builder);
}

// Read by its index, a library is the members that the index names, each
// read when asked for; a copy of it carries the rest over unread, and is
// byte for byte the copy made from a library read whole.
TEST_F(archiver, LibrariesReadByTheirIndex) {
  object("a.o", item(".text$f", "f"));
  object("a_member_with_a_long_name.o", item(".text$g", "g") + item(".text$h", "h"));
  object("nothing.o", "\t.text\nlocal_only:\n\tret\n");  // no name for the index
  object("b.o", item(".text$k", "k"));
  object("new.o", item(".text$g", "g"));
  ar({"rcs", "libx.a", "a.o", "a_member_with_a_long_name.o", "nothing.o", "b.o"});
  std::string bytes = read_file(dir / "libx.a"), error;
  ar::archive whole, lazy;
  ASSERT_TRUE(whole.parse(bytes, error)) << error;
  ASSERT_TRUE(lazy.parse(bytes, error, ar::scan::indexed_members)) << error;
  ASSERT_EQ(whole.members().size(), 4u);
  ASSERT_EQ(lazy.members().size(), 3u);
  const uint32_t in_whole[] = {0, 1, 3};  // where each of lazy's members is in whole's
  for (uint32_t m = 0; m < 3; ++m) {
    EXPECT_FALSE(lazy.members()[m].read) << m;
    EXPECT_EQ(lazy.member_name(m), whole.members()[in_whole[m]].name) << m;
  }
  ASSERT_EQ(lazy.index().size(), whole.index().size());
  for (size_t k = 0; k < lazy.index().size(); ++k) {
    EXPECT_EQ(lazy.index()[k].name, whole.index()[k].name);
    EXPECT_EQ(in_whole[lazy.index()[k].member], whole.index()[k].member) << lazy.index()[k].name;
  }
  // A copy with the long-named member replaced: only that one is read.
  std::string replacement = read_file(dir / "new.o");
  std::string from_lazy = copy_of(lazy, {{1, replacement}});
  EXPECT_FALSE(lazy.members()[0].read);
  EXPECT_FALSE(lazy.members()[2].read);
  EXPECT_EQ(from_lazy, copy_of(whole, {{1, replacement}}));
  ar::archive copy;
  ASSERT_TRUE(copy.parse(from_lazy, error)) << error;
  ASSERT_EQ(copy.members().size(), 4u);
  for (uint32_t m = 0; m < 4; ++m) {
    EXPECT_EQ(copy.members()[m].name, whole.members()[m].name) << m;
    EXPECT_EQ(copy.member_bytes(m), m == 1 ? std::string_view(replacement) : whole.member_bytes(m)) << m;
  }
  for (size_t k = 0; k < copy.index().size(); ++k)
    EXPECT_EQ(copy.members()[copy.index()[k].member].name, whole.members()[whole.index()[k].member].name);
  // Read at last, each member is what the whole reading found.
  for (uint32_t m = 0; m < 3; ++m) {
    ASSERT_TRUE(lazy.read_member(m, error)) << error;
    EXPECT_EQ(lazy.member_bytes(m), whole.member_bytes(in_whole[m])) << m;
    EXPECT_EQ(lazy.member_header(m), whole.member_header(in_whole[m])) << m;
  }
  // An index out of the members' order: each entry still leads to the
  // member at its offset, in both readings.
  std::string shuffled = bytes;
  size_t entries = 8 + 60 + 4, last = entries + 4 * (whole.index().size() - 1);
  std::string first_offset = shuffled.substr(entries, 4);
  shuffled.replace(entries, 4, shuffled.substr(last, 4));
  shuffled.replace(last, 4, first_offset);
  ar::archive whole_shuffled, lazy_shuffled;
  ASSERT_TRUE(whole_shuffled.parse(shuffled, error)) << error;
  ASSERT_TRUE(lazy_shuffled.parse(shuffled, error, ar::scan::indexed_members)) << error;
  std::vector<uint32_t> members;
  for (const ar::index_entry& e : whole.index()) members.push_back(e.member);
  std::swap(members.front(), members.back());
  for (size_t k = 0; k < members.size(); ++k) {
    EXPECT_EQ(whole_shuffled.index()[k].member, members[k]) << k;
    EXPECT_EQ(lazy_shuffled.member_name(lazy_shuffled.index()[k].member), whole.members()[members[k]].name) << k;
  }
}

// Read by the index, a spoilt member is found when it is read, and an index
// that leads into the tables or between headers is refused at once.
TEST_F(archiver, SpoiltLibrariesReadByTheirIndex) {
  object("a.o", item(".text$f", "f"));
  object("b.o", item(".text$g", "g"));
  ar({"rcs", "libx.a", "a.o", "b.o"});
  const std::string good = read_file(dir / "libx.a");
  ar::archive lib;
  std::string error;
  ASSERT_TRUE(lib.parse(good, error)) << error;
  size_t first = lib.members()[0].header_offset, second = lib.members()[1].header_offset;
  auto first_size = [&](size_t size) { std::string b = good; put(b, first + 48, std::to_string(size) + "    "); return b; };
  struct spoilt {
    const char* name;
    std::string bytes;
    uint32_t bad_member;  // 2: the parse itself fails
  };
  const spoilt cases[] = {
      {"a header without its end mark", [&] { std::string b = good; put(b, second + 58, "xx"); return b; }(), 1},
      {"a member cut short", good.substr(0, good.size() - 10), 1},
      {"a member that runs into the next", first_size(second - first), 0},
      {"an index entry into the index", [&] { std::string b = good; put(b, 8 + 60 + 4, std::string("\0\0\0\x08", 4)); return b; }(), 2},
      {"an index entry between headers", [&] { std::string b = good; put(b, 8 + 60 + 4, std::string("\0\0\x01\x01", 4)); return b; }(), 2},
      {"an index entry past the end", [&] { std::string b = good; put(b, 8 + 60 + 4, "\x7f\0\0\0"); return b; }(), 2},
  };
  for (const spoilt& c : cases) {
    ar::archive spoilt_lib;
    std::string why;
    if (c.bad_member == 2) {
      EXPECT_FALSE(spoilt_lib.parse(c.bytes, why, ar::scan::indexed_members)) << c.name;
      EXPECT_FALSE(why.empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(spoilt_lib.parse(c.bytes, why, ar::scan::indexed_members)) << c.name << ": " << why;
    EXPECT_TRUE(spoilt_lib.read_member(1 - c.bad_member, why)) << c.name << ": " << why;
    EXPECT_FALSE(spoilt_lib.read_member(c.bad_member, why)) << c.name;
    EXPECT_FALSE(why.empty()) << c.name;
  }
}

TEST_F(archiver, SpoiltLibrariesAreRefused) {
  object("a.o", item(".text$f", "f"));
  object("b.o", item(".text$g", "g"));
  ar({"rcs", "libx.a", "a.o", "b.o"});
  ar({"rcS", "libnoindex.a", "a.o"});
  const std::string good = read_file(dir / "libx.a");
  ar::archive lib;
  std::string error;
  ASSERT_TRUE(lib.parse(good, error)) << error;
  size_t second = lib.members()[1].header_offset;
  const std::pair<const char*, std::function<std::string()>> cases[] = {
      {"no symbol index", [&] { return read_file(dir / "libnoindex.a"); }},
      {"not an archive", [] { return std::string("!<arch\n"); }},
      {"a header cut short", [&] { return good.substr(0, second + 30); }},
      {"a member cut short", [&] { return good.substr(0, good.size() - 10); }},
      {"a header without its end mark", [&] { std::string b = good; put(b, second + 58, "xx"); return b; }},
      {"a size of no number", [&] { std::string b = good; put(b, second + 48, "12a4      "); return b; }},
      {"a size past the end", [&] { std::string b = good; put(b, second + 48, "9999999   "); return b; }},
      {"an index entry that names no member", [&] { std::string b = good; put(b, 8 + 60 + 4, "\x7f\0\0\0"); return b; }},
      {"an index that counts more than it holds", [&] { std::string b = good; put(b, 8 + 60, "\x10\0\0\0"); return b; }},
      {"a long name outside the table", [&] {
         return hand_made_archive({{"x", std::string(4, 'o')}}, {}).replace(8 + 60 + 4, 16, "/999            ");
       }},
  };
  for (const auto& [name, make] : cases) {
    ar::archive spoilt;
    std::string why;
    std::string bytes = make();
    EXPECT_FALSE(spoilt.parse(bytes, why)) << name;
    EXPECT_FALSE(why.empty()) << name;
  }
}

TEST(LibrarySearch, AsTheLinkerSearches) {
  temp_dir dir;
  for (const char* folder : {"one", "two", "three"}) fs::create_directories(dir / folder);
  for (const char* file : {"one/libm.a", "two/libm.dll.a", "two/libz.a", "one/z.lib", "two/odd name.a", "three/libq.lib",
                           "three/q.dll"})
    write_file(dir / file, "x");
  std::vector<std::string> folders{dir / "one", dir / "two", dir / "three"};
  const uint16_t amd64 = 0x8664;
  EXPECT_EQ(find_library("m", false, folders, amd64), dir / "one/libm.a");  // the first folder first
  EXPECT_EQ(find_library("m", false, {dir / "two", dir / "one"}, amd64), dir / "two/libm.dll.a");
  EXPECT_EQ(find_library("z", false, folders, amd64), dir / "one/z.lib");
  EXPECT_EQ(find_library("z", true, folders, amd64), dir / "two/libz.a");  // -Bstatic: lib<name>.a alone
  EXPECT_EQ(find_library("q", false, folders, amd64), dir / "three/libq.lib");  // before the DLL
  EXPECT_EQ(find_library(":odd name.a", true, folders, amd64), dir / "two/odd name.a");
  EXPECT_EQ(find_library("none", false, folders, amd64), "");
  // A library of the other machine is passed over, as the linker passes it
  // over, for the next candidate.
  std::string i386_member = import_member("f", "f.dll");
  i386_member[6] = '\x4c';
  i386_member[7] = '\x01';
  write_file(dir / "one/libw.a", hand_made_archive({{"f.o", i386_member}}, {{"f", 0}}));
  write_file(dir / "two/libw.a", hand_made_archive({{"f.o", import_member("f", "f.dll")}}, {{"f", 0}}));
  EXPECT_EQ(find_library("w", false, folders, amd64), dir / "two/libw.a");
  EXPECT_EQ(find_library("w", false, folders, 0x14c), dir / "one/libw.a");
  // lld's names and order: no lib<name>.lib, <name>.lib under -Bstatic too,
  // any machine.
  const linker_flavor lld = linker_flavor::lld;
  EXPECT_EQ(find_library("m", false, folders, amd64, lld), dir / "one/libm.a");
  EXPECT_EQ(find_library("z", true, folders, amd64, lld), dir / "one/z.lib");
  EXPECT_EQ(find_library("q", false, folders, amd64, lld), dir / "three/q.dll");
  EXPECT_EQ(find_library("q", true, folders, amd64, lld), "");
  EXPECT_EQ(find_library("w", false, folders, amd64, lld), dir / "one/libw.a");
  EXPECT_EQ(linker_search_folders("SEARCH_DIR(\"=/usr/x86_64-w64-mingw32/lib\"); SEARCH_DIR(\"/opt/lib\");", "/root"),
            (names{"/root/usr/x86_64-w64-mingw32/lib", "/opt/lib"}));
}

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
  std::vector<object_decision> decisions;
  std::string why;
  ASSERT_TRUE(settle_pulls(f.cmd->link, *f.run, decisions, why)) << why;
  EXPECT_EQ(f.run->objects[0]->anchors, names{"needs_ctor"});
  EXPECT_EQ(decisions[0].unneeded_symbols, names{"plain_dead"});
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
  std::vector<object_decision> decisions;
  std::string why;
  ASSERT_TRUE(settle_pulls(f.cmd->link, *f.run, decisions, why)) << why;
  EXPECT_NE(decisions[2].state, object_state::dropped);  // helper.o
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
      std::vector<object_decision> decisions;
      std::string why;
      ASSERT_TRUE(settle_pulls(f.cmd->link, *f.run, decisions, why)) << why;
      const object_decision& ctor = decisions[1];
      ASSERT_EQ(ctor.state, object_state::stripped);
      int32_t section = 0;
      for (const coff::section& s : f.obj(1).coff.sections())
        if (s.name == ".text$needs_ctor") section = static_cast<int32_t>(&s - &f.obj(1).coff.sections()[0] + 1);
      bool bare = std::any_of(ctor.edits.begin(), ctor.edits.end(),
                              [&](const section_edit& e) { return e.bare && e.section == section; });
      EXPECT_EQ(bare, c.husk);
      EXPECT_EQ(decisions[3].state == object_state::dropped, c.husk);  // helper.o
      // The copy holds the husk's bytes, no relocation, and its symbol.
      std::string copy, error;
      ASSERT_TRUE(write_copy(f.obj(1).coff, plan_of(ctor), copy, error)) << error;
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
