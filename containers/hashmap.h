// A map from byte-string keys to untyped value pointers: open addressing with
// double hashing in a power-of-two table, tombstones on removal, doubling when
// nearly full. The map owns copies of its keys, never the values.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

constexpr int HASHMAP_REJECTED = 0;
constexpr int HASHMAP_ADDED = 1;
constexpr int HASHMAP_REPLACED = 2;

struct map_slot {
  char* key;      // null for an empty slot or a tombstone
  void* value;    // the tombstone marker for a removed entry
  uint32_t hash;  // the key's home hash, so that probes rarely read other keys
};

struct string_map {
  map_slot* slots;
  uint32_t mask;  // capacity - 1
  int32_t count;  // live entries
};

string_map* hashmap_create(uint32_t capacity);
void hashmap_destroy(string_map* map);
void* hashmap_find(string_map* map, std::string_view key);
// Rejects a null map, an empty key and a key holding a zero byte.
int hashmap_insert(string_map* map, void* value, std::string_view key);
void* hashmap_remove(string_map* map, std::string_view key);
void hashmap_visit_sorted(string_map* map,
                          const std::function<void(const char* key, void* value)>& visitor);

// Exposed for tests and benchmarks.
uint32_t hashmap_home_hash(std::string_view key);
uint32_t hashmap_step_hash(std::string_view key);
inline uint32_t hashmap_capacity(const string_map* map) { return map->mask + 1; }
// Index of the slot that holds `key`, or -1.
long hashmap_slot_index(string_map* map, std::string_view key);
