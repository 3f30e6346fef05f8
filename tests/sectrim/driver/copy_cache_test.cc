// Copies kept between links: what names a copy, and which copies go when
// the kept ones grow too large.
#include "sectrim/driver/copy_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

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
  edit.keep = {true, false, true};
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
  plans[2].edits[0].keep[1] = true;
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

TEST(copy_cache, TheLeastRecentlyUsedGoFirst) {
  temp_dir dir;
  auto now = fs::file_time_type::clock::now();
  // Sizes in units of 100 bytes, and how many hours ago each was used.
  const std::pair<int, int> files[] = {{3, 1}, {3, 5}, {2, 3}, {2, 0}};
  for (size_t i = 0; i < 4; ++i) {
    std::string path = dir / (std::to_string(i) + ".a");
    std::ofstream(path) << std::string(static_cast<size_t>(files[i].first) * 100, 'x');
    fs::last_write_time(path, now - std::chrono::hours(files[i].second));
  }
  copy_cache cache(dir.path(), file_stamp{});
  cache.trim(1000);  // 1000 bytes in all: nothing goes
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 4);
  cache.trim(800);  // down to 600: the two used longest ago go
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"0.a", "3.a"}));
}

}  // namespace
