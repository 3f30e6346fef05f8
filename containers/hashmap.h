// A map from byte-string keys to typed values: open addressing in a
// power-of-two table, probed by double hashing with an odd step, so a probe
// visits every slot; the table doubles before it is three quarters full. Keys
// are borrowed: their bytes must outlive the map (the run's string pool holds
// them). There is no removal.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

constexpr int HASHMAP_REJECTED = 0;
constexpr int HASHMAP_ADDED = 1;
constexpr int HASHMAP_REPLACED = 2;

// 64 bits of FNV-1a: the low half chooses the home slot, the high half the
// step.
inline uint64_t hashmap_hash(std::string_view key) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : key) h = (h ^ c) * 1099511628211ull;
  return h;
}

template <class V>
class string_map {
 public:
  explicit string_map(uint32_t capacity = 8) {
    uint32_t size = 8;
    while (size < capacity) size *= 2;
    slots_.resize(size);
  }

  // The value stored under `key`, or null.
  const V* find(std::string_view key) const {
    if (key.empty()) return nullptr;
    const slot& s = slots_[probe(key, hashmap_hash(key))];
    return s.key ? &s.value : nullptr;
  }
  V* find(std::string_view key) { return const_cast<V*>(static_cast<const string_map*>(this)->find(key)); }

  // Stores `value` under `key`, whose bytes the map borrows. An empty key is
  // rejected; a present key keeps its first bytes and gets the new value.
  int insert(std::string_view key, V value) {
    if (key.empty()) return HASHMAP_REJECTED;
    if ((count_ + 1) * 4 > capacity() * 3) grow();
    uint64_t hash = hashmap_hash(key);
    slot& s = slots_[probe(key, hash)];
    s.value = std::move(value);
    if (s.key) return HASHMAP_REPLACED;
    s.key = key.data();
    s.size = static_cast<uint32_t>(key.size());
    s.hash = static_cast<uint32_t>(hash);
    ++count_;
    return HASHMAP_ADDED;
  }

  uint32_t count() const { return count_; }
  uint32_t capacity() const { return static_cast<uint32_t>(slots_.size()); }

 private:
  struct slot {
    const char* key = nullptr;  // null: empty
    uint32_t size = 0;
    uint32_t hash = 0;  // low half of the key's hash: most mismatches end here
    V value{};
  };

  // The slot that holds `key`, or the empty slot where it would go. The
  // table always has an empty slot, and an odd step reaches every slot.
  size_t probe(std::string_view key, uint64_t hash) const {
    size_t mask = slots_.size() - 1;
    size_t index = static_cast<uint32_t>(hash) & mask;
    size_t step = (static_cast<size_t>(hash >> 32) | 1) & mask;
    for (;;) {
      const slot& s = slots_[index];
      if (!s.key || (s.hash == static_cast<uint32_t>(hash) && s.size == key.size() &&
                     std::memcmp(s.key, key.data(), key.size()) == 0))
        return index;
      index = (index + step) & mask;
    }
  }

  void grow() {
    std::vector<slot> old(slots_.size() * 2);
    old.swap(slots_);
    for (slot& s : old) {
      if (!s.key) continue;
      std::string_view key(s.key, s.size);
      slots_[probe(key, hashmap_hash(key))] = std::move(s);
    }
  }

  std::vector<slot> slots_;
  uint32_t count_ = 0;
};
