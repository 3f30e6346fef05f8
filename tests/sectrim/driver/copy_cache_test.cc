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

TEST(copy_cache, NamesTellCopiesApart) {
  temp_dir dir;
  copy_cache cache(dir.path());
  std::string source(copy_cache::SMALLEST, 's'), own(100, 'o');
  std::string_view whole(source);
  file_stamp stamp{{1, 2}, source.size(), 3, 4};
  auto name = [&](const file_stamp& s, std::string_view tables, std::vector<std::string_view> pieces) {
    return cache.name_of(s, whole, tables, pieces);
  };
  std::string first = name(stamp, "t", {whole.substr(0, 10), own, whole.substr(10)});
  EXPECT_EQ(first.size(), 34u);
  EXPECT_EQ(first, name(stamp, "t", {whole.substr(0, 10), own, whole.substr(10)}));
  file_stamp later = stamp;
  later.changed_ns = 5;
  const std::string others[] = {
      name(later, "t", {whole.substr(0, 10), own, whole.substr(10)}),
      name(stamp, "u", {whole.substr(0, 10), own, whole.substr(10)}),
      name(stamp, "t", {whole.substr(0, 11), own, whole.substr(11)}),
      name(stamp, "t", {whole.substr(0, 10), std::string_view(own).substr(1), whole.substr(10)}),
      // The same bytes, but the library's own rather than a range of it.
      name(stamp, "t", {std::string(source.substr(0, 10)), own, whole.substr(10)}),
  };
  for (const std::string& other : others) EXPECT_NE(other, first);
  // Too small to keep, or no cache.
  EXPECT_EQ(name(stamp, "t", {whole.substr(0, copy_cache::SMALLEST - 1)}), "");
  EXPECT_EQ(copy_cache().name_of(stamp, whole, "t", {whole}), "");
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
  copy_cache cache(dir.path());
  cache.trim(1000);  // 1000 bytes in all: nothing goes
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 4);
  cache.trim(800);  // down to 600: the two used longest ago go
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"0.a", "3.a"}));
}

}  // namespace
