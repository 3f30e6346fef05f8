// Copies kept between links: what names a copy, and which copies go when
// the kept ones grow too large.
#include "sectrim/driver/copy_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "common/platform.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// A copy's name changes with everything its bytes come from.
TEST(copy_cache, NamesTellCopiesApart) {
  temp_dir dir;
  file_stamp program{{1, 2}, 100, 3, 4};
  file_stamp library{{5, 6}, copy_cache::SMALLEST, 7, 8};
  copy_plan plan;
  plan.gone = {false, true, false};
  plan.unneeded = {"a", "b"};
  section_edit edit;
  edit.section = 1;
  edit.stays = {true, false, true};
  edit.patches = {{4, 9}};
  plan.edits = {edit};
  plan.undefined = {12};
  auto name = [&](const file_stamp& prog, const file_stamp& lib, std::string_view tables, uint32_t member,
                  const copy_plan& p) {
    std::optional<copy_key> key = copy_cache(dir.path(), prog).key_for(lib, tables);
    EXPECT_TRUE(key);
    if (!key) return std::string();
    key->member(member, p);
    return key->name();
  };
  std::string first = name(program, library, "tables", 3, plan);
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(first, name(program, library, "tables", 3, plan));
  file_stamp rebuilt = program, changed = library;
  rebuilt.modified_ns = 5;
  changed.changed_ns = 9;
  std::vector<copy_plan> plans(6, plan);
  plans[0].gone[2] = true;
  plans[1].unneeded[1] = "c";
  plans[2].edits[0].stays[1] = true;
  plans[3].edits[0].patches[0].second = 10;
  plans[4].edits[0].bare = true;
  plans[5].undefined[0] = 13;
  std::vector<std::string> others = {name(rebuilt, library, "tables", 3, plan), name(program, changed, "tables", 3, plan),
                                     name(program, library, "tablez", 3, plan), name(program, library, "tables", 4, plan)};
  for (const copy_plan& p : plans) others.push_back(name(program, library, "tables", 3, p));
  for (const std::string& other : others) EXPECT_NE(other, first);
  // Too small to keep, or no cache.
  file_stamp small = library;
  small.size = copy_cache::SMALLEST - 1;
  EXPECT_FALSE(copy_cache(dir.path(), program).key_for(small, "tables"));
  EXPECT_FALSE(copy_cache().key_for(library, "tables"));
}

// The trim removes sectrim's own entries alone, the least recently used
// first, each with its digest; whatever else the folder holds stays, however
// large, and so does what a run is keeping now.
TEST(copy_cache, TheLeastRecentlyUsedGoFirstAndNothingElse) {
  temp_dir dir;
  auto now = fs::file_time_type::clock::now();
  auto entry = [](size_t i) { return std::string(31, '0') + std::to_string(i); };
  // Sizes in units of 100 bytes, and how many hours ago each was used.
  const std::pair<int, int> files[] = {{3, 1}, {3, 5}, {2, 3}, {2, 0}};
  for (size_t i = 0; i < 4; ++i) {
    std::string path = dir / (entry(i) + ".a");
    std::ofstream(path) << std::string(static_cast<size_t>(files[i].first) * 100, 'x');
    std::ofstream(dir / (entry(i) + ".sum")) << "sum";
    fs::last_write_time(path, now - std::chrono::hours(files[i].second));
  }
  // Not sectrim's: the user's library, a file of a similar name, a large one.
  for (const char* other : {"libgtest.a", "0123456789abcdef0123456789abcdeX.a", "big.bin"})
    std::ofstream(dir / other) << std::string(5000, 'y');
  std::ofstream(dir / (entry(7) + ".a.42-1.tmp")) << "being kept";
  copy_cache cache(dir.path(), file_stamp{});
  cache.trim(1100);  // 1022 bytes of entries in all: nothing goes
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 12);
  cache.trim(800);  // down to 600: the two used longest ago go, with their digests
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected{entry(0) + ".a", entry(0) + ".sum", entry(3) + ".a", entry(3) + ".sum",
                                    entry(7) + ".a.42-1.tmp", "0123456789abcdef0123456789abcdeX.a", "big.bin",
                                    "libgtest.a"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
}

// A copy is kept with the digest of its bytes and given back only while its
// bytes are those: a changed one is removed, not linked.
TEST(copy_cache, KeptCopiesAreCheckedBeforeUse) {
  temp_dir dir;
  std::string folder = dir / "kept";
  fs::create_directories(folder);
  copy_cache cache(folder, file_stamp{{1, 2}, 3, 4, 5});
  std::optional<copy_key> key = cache.key_for(file_stamp{{6, 7}, copy_cache::SMALLEST, 8, 9}, "tables");
  ASSERT_TRUE(key);
  std::string bytes(300000, 'z');
  for (size_t i = 0; i < bytes.size(); i += 7) bytes[i] = static_cast<char>(i);
  std::string made = dir / "made.a";
  write_file(made, bytes);
  // Its bytes in pieces, as the writer has them.
  std::string_view all(bytes);
  ASSERT_TRUE(cache.keep(*key, made, {all.substr(0, 11), all.substr(11, 70000), all.substr(70011)}));
  std::string error;
  ASSERT_TRUE(claim_temp_path(dir / "got.a", error)) << error;
  ASSERT_TRUE(cache.fetch(*key, dir / "got.a"));
  EXPECT_EQ(read_file(dir / "got.a"), bytes);
  remove_temp_file(dir / "got.a");
  std::string kept = folder + "/" + key->name() + ".a";
  fs::remove(made);
  std::string flipped = bytes;
  flipped[123] ^= 4;
  write_file(kept, flipped);
  EXPECT_FALSE(cache.fetch(*key, dir / "got.a"));
  EXPECT_FALSE(fs::exists(dir / "got.a"));
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_FALSE(fs::exists(folder + "/" + key->name() + ".sum"));
}

}  // namespace
