// The library reader on libraries that the target's own archiver writes,
// on hand-made ones with import members, and on spoilt ones; the search for
// -l.
#include "sectrim/format/archive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>

#include "sectrim/format/archive_writer.h"
#include "sectrim/format/coff_writer.h"
#include "tests/support/objects.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using names = std::vector<std::string>;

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

}  // namespace
