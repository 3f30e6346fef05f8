#include "containers/hashmap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct map_deleter {
  void operator()(string_map* m) const { hashmap_destroy(m); }
};
using map_ptr = std::unique_ptr<string_map, map_deleter>;

int v1 = 1, v2 = 2, v3 = 3;

// A short key whose home index in a map of `capacity` is `index`.
std::string key_with_home(uint32_t index, uint32_t capacity, const std::string& avoid = "") {
  for (int i = 0;; ++i) {
    std::string key = "k" + std::to_string(i);
    if ((hashmap_home_hash(key) & (capacity - 1)) == index && key != avoid) return key;
  }
}

TEST(StringMap, CapacityRounding) {
  const std::pair<uint32_t, uint32_t> cases[] = {{0, 4}, {1, 4}, {3, 4}, {4, 4},    {5, 8},
                                                 {8, 8}, {9, 16}, {1000, 1024}, {1u << 20, 1u << 20}};
  for (auto [request, capacity] : cases) {
    map_ptr m(hashmap_create(request));
    EXPECT_EQ(hashmap_capacity(m.get()), capacity) << request;
    EXPECT_EQ(m->count, 0);
  }
}

TEST(StringMap, HashValues) {
  EXPECT_EQ(hashmap_home_hash("main"), 4287880057u);
  EXPECT_EQ(hashmap_step_hash("main"), 1044032525u);
  EXPECT_EQ(hashmap_home_hash(""), 0u);
  // Bytes count as unsigned values.
  EXPECT_EQ(hashmap_home_hash("\xff"), 255u);
  EXPECT_EQ(hashmap_step_hash("\xff"), (0u ^ 255u) * 16777619u);
}

// "main" in a map of 8 has home 1 and step 5: its path is 1, 6, 3, 0, 5, 2, 7, 4.
TEST(StringMap, ProbeFollowsTheDoubleHashPath) {
  map_ptr m(hashmap_create(8));
  const uint32_t path[] = {1, 6, 3, 0, 5, 2};
  // Fill the first five slots of main's path with other keys, each placed
  // at its home (inserted in path order, each home slot is still empty).
  for (int i = 0; i < 5; ++i) {
    std::string key = key_with_home(path[i], 8, "main");
    ASSERT_EQ(hashmap_insert(m.get(), &v1, key), HASHMAP_ADDED);
    ASSERT_EQ(hashmap_slot_index(m.get(), key), path[i]);
  }
  ASSERT_EQ(hashmap_insert(m.get(), &v2, "main"), HASHMAP_ADDED);
  EXPECT_EQ(hashmap_slot_index(m.get(), "main"), path[5]);
  EXPECT_EQ(hashmap_find(m.get(), "main"), &v2);
}

// "ab" in a map of 8 has home 1 and step 6: its path 1, 7, 5, 3 never meets
// the even slots, so with those four slots taken the map must grow.
TEST(StringMap, PathWithoutAFreeSlotGrowsTheMap) {
  EXPECT_EQ(hashmap_home_hash("ab") & 7, 1u);
  EXPECT_EQ(hashmap_step_hash("ab") % 7 + 1, 6u);
  map_ptr m(hashmap_create(8));
  std::vector<std::string> keys;
  for (uint32_t index : {1u, 7u, 5u, 3u}) {
    keys.push_back(key_with_home(index, 8, "ab"));
    ASSERT_EQ(hashmap_insert(m.get(), &v1, keys.back()), HASHMAP_ADDED);
    ASSERT_EQ(hashmap_slot_index(m.get(), keys.back()), index);
  }
  // Remove nothing: the path holds four other keys and no tombstone.
  ASSERT_EQ(hashmap_capacity(m.get()), 8u);
  EXPECT_EQ(hashmap_find(m.get(), "ab"), nullptr);
  ASSERT_EQ(hashmap_insert(m.get(), &v2, "ab"), HASHMAP_ADDED);
  EXPECT_EQ(hashmap_capacity(m.get()), 16u);
  EXPECT_EQ(hashmap_find(m.get(), "ab"), &v2);
  for (const std::string& key : keys) EXPECT_EQ(hashmap_find(m.get(), key), &v1);
  EXPECT_EQ(m->count, 5);
}

TEST(StringMap, GrowsBeforeTheProbeWhenFullEvenForAReplacement) {
  map_ptr m(hashmap_create(8));
  for (int i = 0; i < 7; ++i) ASSERT_EQ(hashmap_insert(m.get(), &v1, "key" + std::to_string(i)), HASHMAP_ADDED);
  EXPECT_EQ(hashmap_capacity(m.get()), 8u);
  EXPECT_EQ(hashmap_insert(m.get(), &v2, "key3"), HASHMAP_REPLACED);
  EXPECT_EQ(hashmap_capacity(m.get()), 16u);
  EXPECT_EQ(m->count, 7);
  EXPECT_EQ(hashmap_find(m.get(), "key3"), &v2);
  for (int i = 0; i < 7; ++i) EXPECT_NE(hashmap_find(m.get(), "key" + std::to_string(i)), nullptr);
}

TEST(StringMap, ReplacementKeepsTheFirstKeyString) {
  map_ptr m(hashmap_create(4));
  std::string key = "name";
  ASSERT_EQ(hashmap_insert(m.get(), &v1, key), HASHMAP_ADDED);
  long slot = hashmap_slot_index(m.get(), "name");
  const char* stored = m->slots[slot].key;
  EXPECT_NE(stored, key.c_str());  // a copy
  EXPECT_EQ(hashmap_insert(m.get(), &v2, "name"), HASHMAP_REPLACED);
  EXPECT_EQ(m->slots[slot].key, stored);
  EXPECT_EQ(m->count, 1);
}

TEST(StringMap, RejectedKeys) {
  map_ptr m(hashmap_create(4));
  EXPECT_EQ(hashmap_insert(m.get(), &v1, ""), HASHMAP_REJECTED);
  EXPECT_EQ(hashmap_insert(m.get(), &v1, std::string("a\0b", 3)), HASHMAP_REJECTED);
  EXPECT_EQ(hashmap_insert(nullptr, &v1, "a"), HASHMAP_REJECTED);
  EXPECT_EQ(m->count, 0);
}

TEST(StringMap, KeysAreBytesAndCaseMatters) {
  map_ptr m(hashmap_create(4));
  hashmap_insert(m.get(), &v1, "Foo");
  hashmap_insert(m.get(), &v2, "foo");
  hashmap_insert(m.get(), &v3, "fo");
  EXPECT_EQ(hashmap_find(m.get(), "Foo"), &v1);
  EXPECT_EQ(hashmap_find(m.get(), "foo"), &v2);
  EXPECT_EQ(hashmap_find(m.get(), "fo"), &v3);
  EXPECT_EQ(hashmap_find(m.get(), "f"), nullptr);
  EXPECT_EQ(hashmap_find(m.get(), "fooo"), nullptr);
}

TEST(StringMap, RemoveLeavesATombstoneThatTheNextInsertOnItsPathTakes) {
  map_ptr m(hashmap_create(8));
  // main's path starts 1, 6, 3: put keys at 1 and 6, remove the one at 1.
  std::string at1 = key_with_home(1, 8, "main"), at6 = key_with_home(6, 8, "main");
  hashmap_insert(m.get(), &v1, at1);
  hashmap_insert(m.get(), &v1, at6);
  EXPECT_EQ(hashmap_remove(m.get(), at1), &v1);
  EXPECT_EQ(hashmap_find(m.get(), at1), nullptr);
  EXPECT_EQ(hashmap_remove(m.get(), at1), nullptr);
  EXPECT_EQ(m->count, 1);
  // The tombstone at the home slot wins over the empty slot 3 further on.
  hashmap_insert(m.get(), &v2, "main");
  EXPECT_EQ(hashmap_slot_index(m.get(), "main"), 1);
  EXPECT_EQ(hashmap_find(m.get(), at6), &v1);

  // A tombstone further along the path is taken too, when the key is absent.
  map_ptr n(hashmap_create(8));
  std::string home = key_with_home(1, 8, "main");
  hashmap_insert(n.get(), &v1, home);
  hashmap_insert(n.get(), &v1, at6);
  hashmap_remove(n.get(), at6);
  hashmap_insert(n.get(), &v2, "main");
  EXPECT_EQ(hashmap_slot_index(n.get(), "main"), 6);
}

TEST(StringMap, SortedVisitSkipsRemovedKeys) {
  for (auto order : {std::vector<std::string>{"b", "a", "c", "d"}, std::vector<std::string>{"c", "d", "b", "a"}}) {
    map_ptr m(hashmap_create(4));
    for (const std::string& key : order) hashmap_insert(m.get(), &v1, key);
    hashmap_remove(m.get(), "d");
    hashmap_insert(m.get(), &v2, "ab");
    std::vector<std::string> seen;
    hashmap_visit_sorted(m.get(), [&](const char* key, void* value) {
      seen.emplace_back(key);
      EXPECT_EQ(value, seen.back() == "ab" ? &v2 : &v1);
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "ab", "b", "c"}));
  }
}

TEST(StringMap, ManyKeysSurviveGrowth) {
  map_ptr m(hashmap_create(8));
  std::vector<int> storage(5000);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(hashmap_insert(m.get(), &storage[i], ".text$f" + std::to_string(i)), HASHMAP_ADDED);
  for (int i = 0; i < 5000; i += 2) ASSERT_EQ(hashmap_remove(m.get(), ".text$f" + std::to_string(i)), &storage[i]);
  for (int i = 0; i < 5000; ++i)
    EXPECT_EQ(hashmap_find(m.get(), ".text$f" + std::to_string(i)), i % 2 ? &storage[i] : nullptr);
  EXPECT_EQ(m->count, 2500);
}

TEST(StringMapDeathTest, Assertions) {
  EXPECT_DEATH(hashmap_find(nullptr, "a"), "Assertion failed: map && !key.empty\\(\\), file .*hashmap.cc");
  map_ptr m(hashmap_create(4));
  EXPECT_DEATH(hashmap_find(m.get(), ""), "Assertion failed: map && !key.empty");
  EXPECT_DEATH(hashmap_remove(m.get(), ""), "Assertion failed: map && !key.empty");
  EXPECT_DEATH(hashmap_destroy(nullptr), "Assertion failed: map,");
  EXPECT_DEATH(hashmap_visit_sorted(nullptr, [](const char*, void*) {}), "Assertion failed: map,");
}

}  // namespace
