/*
 * Implements a string-keyed hash table with open addressing and double hashing. Insertion, look-up
 * and removal all go through probe, which returns the key's slot or the best free one, and holds
 * tells the two apart. The table owns copies of its keys but not the values. Removal leaves a
 * tombstone so that longer probe paths stay intact, and growing rebuilds the table without
 * tombstones.
 */
#include "containers/hashmap.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/check.h"

namespace {

void* const TOMBSTONE = reinterpret_cast<void*>(1);

// A free slot has a null key; its value tells a tombstone from a slot that ends a search. A live
// entry may hold any value, since its key is set.
bool is_tombstone(const map_slot& slot) { return !slot.key && slot.value == TOMBSTONE; }

// Keys never hold a zero byte, so the walk stops at the stored key's end.
bool key_equals(const char* stored, std::string_view key) {
  for (size_t i = 0; i < key.size(); ++i)
    if (stored[i] == '\0' || stored[i] != key[i]) return false;
  return stored[key.size()] == '\0';
}

bool holds(const map_slot* slot, uint32_t hash, std::string_view key) {
  return slot && slot->key && slot->hash == hash && key_equals(slot->key, key);
}

uint32_t round_capacity(uint32_t r) {
  // The result is a power of two and at least 4, as masking with capacity - 1 requires: 5 has its
  // lower bits filled to 7, then gives 8.
  if (r <= 3) return 4;
  if ((r & (r - 1)) == 0) return r;
  r |= r >> 1;
  r |= r >> 2;
  r |= r >> 4;
  r |= r >> 8;
  r |= r >> 16;
  return r + 1;
}

// The slot for `key`, whose home hash is `hash`: the one holding it; failing
// that the first tombstone on its path; failing that the first empty slot;
// failing that null.
map_slot* probe(string_map* map, uint32_t hash, std::string_view key) {
  uint32_t home = hash & map->mask;
  map_slot* slot = &map->slots[home];
  if (slot->key ? holds(slot, hash, key) : !is_tombstone(*slot)) return slot;
  // A tombstone is only remembered, because the key may still stand further along the path.
  map_slot* candidate = slot->key ? nullptr : slot;
  // The step lies between 1 and mask, so the walk always moves. It may be even: in 8 slots a step
  // of 4 sees just two of them before it is home again.
  uint32_t step = hashmap_step_hash(key) % map->mask + 1;
  uint32_t index = home;
  for (;;) {
    index = (index + step) & map->mask;
    slot = &map->slots[index];
    if (slot->key) {
      if (holds(slot, hash, key)) return slot;
    } else if (!is_tombstone(*slot)) {
      return candidate ? candidate : slot;
    } else if (!candidate) {
      candidate = slot;
    }
    // Back at the start, the path is used up. The result is null if it held neither a tombstone
    // nor an empty slot, even when other slots are free.
    if (index == home) return candidate;
  }
}

void grow(string_map* map);

// Takes over `key`, a string allocated with new[], whose home hash is `hash`.
int insert_owned(string_map* map, void* value, char* key, uint32_t hash) {
  // At least one slot stays without a key: a table of 4 holds three keys and doubles before the
  // next insertion, even if that one only replaces a value.
  if (static_cast<uint32_t>(map->count) == map->mask) grow(map);
  std::string_view view(key);
  map_slot* slot;
  while (!(slot = probe(map, hash, view))) grow(map);
  slot->value = value;
  if (slot->key) {
    // The stored key stays and the equal new copy is freed, so pointers to the old key remain
    // good.
    delete[] key;
    return HASHMAP_REPLACED;
  }
  slot->key = key;
  slot->hash = hash;
  ++map->count;
  return HASHMAP_ADDED;
}

void grow(string_map* map) {
  map_slot* old = map->slots;
  uint32_t capacity = map->mask + 1;
  map->slots = new map_slot[2 * capacity]();
  map->mask = 2 * capacity - 1;
  // insert_owned counts each key again as it moves over. The key strings change slots without
  // being copied, and tombstones are left behind because their key is null.
  map->count = 0;
  for (uint32_t i = capacity; i-- > 0;)
    if (old[i].key) insert_owned(map, old[i].value, old[i].key, old[i].hash);
  delete[] old;
}

}  // namespace

uint32_t hashmap_home_hash(std::string_view key) {
  uint32_t h = 0;
  // Arithmetic wraps at 32 bits. "a" gives 97 and "ab" gives 97 * 65599 + 98 = 6363201; both have
  // home slot 1 in a table of 8.
  for (unsigned char b : key) h = h * 65599u + b;
  return h;
}

uint32_t hashmap_step_hash(std::string_view key) {
  uint32_t g = 0;
  for (unsigned char b : key) g = (g ^ b) * 16777619u;
  return g;
}

string_map* hashmap_create(uint32_t capacity) {
  capacity = round_capacity(capacity);
  return new string_map{new map_slot[capacity](), capacity - 1, 0};
}

void hashmap_destroy(string_map* map) {
  CHECK(map);
  // Free slots have a null key, which delete[] accepts. The values remain the caller's to release.
  for (uint32_t i = 0; i <= map->mask; ++i) delete[] map->slots[i].key;
  delete[] map->slots;
  delete map;
}

void* hashmap_find(string_map* map, std::string_view key) {
  CHECK(map && !key.empty());
  uint32_t hash = hashmap_home_hash(key);
  map_slot* slot = probe(map, hash, key);
  // probe may return null or a free slot, so holds must confirm the key. A stored null value looks
  // the same as a missing key.
  return holds(slot, hash, key) ? slot->value : nullptr;
}

int hashmap_insert(string_map* map, void* value, std::string_view key) {
  // A zero byte would cut the stored key short, since its length is found again from the
  // terminator.
  if (!map || key.empty() || std::memchr(key.data(), '\0', key.size())) return HASHMAP_REJECTED;
  char* copy = new char[key.size() + 1];
  std::memcpy(copy, key.data(), key.size());
  copy[key.size()] = '\0';
  return insert_owned(map, value, copy, hashmap_home_hash(key));
}

void* hashmap_remove(string_map* map, std::string_view key) {
  CHECK(map && !key.empty());
  uint32_t hash = hashmap_home_hash(key);
  map_slot* slot = probe(map, hash, key);
  if (!holds(slot, hash, key)) return nullptr;
  void* value = slot->value;
  --map->count;
  delete[] slot->key;
  slot->key = nullptr;
  // Marking the slot empty instead would end the search too early for keys that were placed beyond
  // it.
  slot->value = TOMBSTONE;
  return value;
}

void hashmap_visit_sorted(string_map* map,
                          const std::function<void(const char*, void*)>& visitor) {
  CHECK(map);
  // Sorting a copy leaves the probe order alone. The copy shares the key strings, and the loop
  // reads the live count, so the visitor must not add or remove keys.
  std::vector<map_slot> copy(map->slots, map->slots + map->mask + 1);
  std::sort(copy.begin(), copy.end(), [](const map_slot& a, const map_slot& b) {
    // Free slots sort last, so the first count entries are exactly the stored keys.
    if (!a.key || !b.key) return a.key && !b.key;
    return std::strcmp(a.key, b.key) < 0;
  });
  for (int32_t i = 0; i < map->count; ++i) visitor(copy[i].key, copy[i].value);
}

long hashmap_slot_index(string_map* map, std::string_view key) {
  CHECK(map && !key.empty());
  uint32_t hash = hashmap_home_hash(key);
  map_slot* slot = probe(map, hash, key);
  if (!holds(slot, hash, key)) return -1;
  // The index holds until the table grows, which places the keys anew.
  return static_cast<long>(slot - map->slots);
}
