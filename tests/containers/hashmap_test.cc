#include "containers/hashmap.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include <deque>

namespace {

TEST(StringMap, AddReplaceFindAndRejected) {
  string_map<int> map;
  std::string a = "a", a_again = "a", b = "b";
  EXPECT_EQ(map.insert(a, 1), insert_result::added);
  EXPECT_EQ(map.insert(a_again, 2), insert_result::replaced);
  EXPECT_EQ(map.count(), 1u);
  ASSERT_NE(map.find("a"), nullptr);
  EXPECT_EQ(*map.find("a"), 2);
  EXPECT_EQ(map.find("b"), nullptr);
  EXPECT_EQ(map.insert("", 3), insert_result::rejected);
  EXPECT_EQ(map.find(""), nullptr);
  EXPECT_EQ(map.count(), 1u);
}

TEST(StringMap, KeysAreBytesAndCaseMatters) {
  string_map<int> map;
  std::string zero("a\0b", 3);
  map.insert("Foo", 1);
  map.insert("foo", 2);
  map.insert("\xff\x80", 5);
  map.insert("fo", 6);
  map.insert("fooo", 7);
  // Keys are bytes with their length: a zero byte is one of them, and a key
  // need not end with one.
  EXPECT_EQ(map.insert(zero, 3), insert_result::added);
  EXPECT_EQ(map.insert(std::string_view("abcdef", 2), 8), insert_result::added);
  EXPECT_EQ(*map.find("Foo"), 1);
  EXPECT_EQ(*map.find("foo"), 2);
  EXPECT_EQ(*map.find("\xff\x80"), 5);
  EXPECT_EQ(*map.find("fo"), 6);
  EXPECT_EQ(*map.find("fooo"), 7);
  EXPECT_EQ(*map.find(std::string("a\0b", 3)), 3);
  EXPECT_EQ(*map.find("ab"), 8);
  EXPECT_EQ(map.find("a"), nullptr);
  EXPECT_EQ(map.find("abc"), nullptr);
  EXPECT_EQ(map.find("FOO"), nullptr);
  EXPECT_EQ(map.insert("", 9), insert_result::rejected);
  EXPECT_EQ(map.count(), 7u);
}

// Random inserts and look-ups against a plain model, with keys that share
// long prefixes as section keys do, through many growths.
TEST(StringMap, AgreesWithAModel) {
  std::mt19937 random(7);
  std::deque<std::string> pool;  // the keys' bytes, which the map borrows
  string_map<uint32_t> map(1);
  std::map<std::string, uint32_t> model;
  for (int round = 0; round < 200000; ++round) {
    std::string key = "_ZN6detail" + std::to_string(random() % 50000) + (random() % 3 ? "Ev" : "");
    if (random() % 3) {
      uint32_t value = random();
      bool fresh = !model.count(key);
      insert_result result = map.insert(fresh ? pool.emplace_back(key) : key, value);
      EXPECT_EQ(result, fresh ? insert_result::added : insert_result::replaced);
      model[key] = value;
    } else {
      const uint32_t* found = map.find(key);
      auto it = model.find(key);
      ASSERT_EQ(found != nullptr, it != model.end()) << key;
      if (found) {
        EXPECT_EQ(*found, it->second) << key;
      }
    }
  }
  EXPECT_EQ(map.count(), model.size());
  for (const auto& [key, value] : model) {
    ASSERT_NE(map.find(key), nullptr) << key;
    EXPECT_EQ(*map.find(key), value);
  }
  // With a filter in use the answers stay the same.
  map.use_filter();
  for (const auto& [key, value] : model) EXPECT_EQ(*map.find(key), value);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(map.find("_ZN7missing" + std::to_string(i)), nullptr);
  // Never more than three quarters full, never more than twice what that needs.
  EXPECT_LE(map.count() * 4, map.capacity() * 3);
  EXPECT_GT(map.count() * 8, map.capacity() * 3 / 2);
}

// The probe reaches every slot: a table nearly full of keys that share the
// home slot still takes and finds one more.
TEST(StringMap, ProbeVisitsEverySlot) {
  std::deque<std::string> pool;
  string_map<int> map(8);
  std::vector<std::string> keys;
  for (int i = 0; keys.size() < 6 && i < 100000; ++i) {
    std::string key = "k" + std::to_string(i);
    if ((hashmap_hash(key) & 7) == 3) keys.push_back(key);
  }
  ASSERT_EQ(keys.size(), 6u);
  for (size_t i = 0; i < keys.size(); ++i) map.insert(pool.emplace_back(keys[i]), static_cast<int>(i));
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(*map.find(keys[i]), static_cast<int>(i));
}

}  // namespace
