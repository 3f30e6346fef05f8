// A map from byte-string keys to typed values: open addressing in a
// power-of-two table, probed by double hashing with an odd step, so a probe
// visits every slot; the table doubles before it is three quarters full. Keys
// are borrowed: their bytes must outlive the map (the run's string pool holds
// them). There is no removal.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

constexpr int HASHMAP_REJECTED = 0;
constexpr int HASHMAP_ADDED = 1;
constexpr int HASHMAP_REPLACED = 2;

// A 64-bit hash of the key, eight bytes at a time: section keys of C++ links
// are long. The low half chooses the home slot, the high half the step.
inline uint64_t hashmap_hash(std::string_view key) {
  constexpr uint64_t M = 0x9e3779b97f4a7c15ull;
  uint64_t h = key.size() * M;
  const char* p = key.data();
  size_t n = key.size();
  auto mix = [&](uint64_t word) {
    h ^= word;
    h *= M;
    h ^= h >> 29;
  };
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    mix(word);
  }
  if (n > 0) {
    uint64_t word = 0;
    std::memcpy(&word, p, n);
    mix(word ^ (n << 56));
  }
  h ^= h >> 32;
  h *= M;
  h ^= h >> 29;
  return h;
}

template <class V>
class string_map {
 public:
  explicit string_map(uint32_t capacity = 8) { slots_.resize(table_size(capacity)); }

  // Room for `count` keys without growing.
  void reserve(uint32_t count) {
    if (table_size(count * 4 / 3 + 1) > slots_.size()) rebuild(table_size(count * 4 / 3 + 1));
  }

  // The value stored under `key`, or null.
  const V* find(std::string_view key) const { return find(key, hashmap_hash(key)); }
  // With the key's hashmap_hash computed already.
  const V* find(std::string_view key, uint64_t hash) const {
    if (key.empty() || !may_contain(hash)) return nullptr;
    const slot& s = slots_[probe(key, hash)];
    return s.key ? &s.value : nullptr;
  }

  // From now on a look-up first asks a small bit table (two bits a key, in
  // one word) whether the key can be there at all: most keys looked for and
  // not found then cost no probe of the large table. Keys inserted later
  // are added to it.
  void use_filter() {
    size_t words = 16;
    while (words * 64 < static_cast<size_t>(count_) * 8) words *= 2;
    filter_.assign(words, 0);
    for (const slot& s : slots_)
      if (s.key) add_to_filter(s.hash);
  }
  V* find(std::string_view key) { return const_cast<V*>(static_cast<const string_map*>(this)->find(key)); }

  // Stores `value` under `key`, whose bytes the map borrows. An empty key is
  // rejected; a present key keeps its first bytes and gets the new value.
  int insert(std::string_view key, V value) {
    if (key.empty()) return HASHMAP_REJECTED;
    if ((count_ + 1) * 4 > capacity() * 3) rebuild(slots_.size() * 2);
    uint64_t hash = hashmap_hash(key);
    slot& s = slots_[probe(key, hash)];
    s.value = std::move(value);
    if (s.key) return HASHMAP_REPLACED;
    s.key = key.data();
    s.size = static_cast<uint32_t>(key.size());
    s.hash = hash;
    ++count_;
    add_to_filter(hash);
    return HASHMAP_ADDED;
  }

  // The value under `key`; when there is none, `value` is stored first. The
  // flag tells whether it was.
  std::pair<V*, bool> emplace(std::string_view key, V value) {
    if (key.empty()) return {nullptr, false};
    if ((count_ + 1) * 4 > capacity() * 3) rebuild(slots_.size() * 2);
    uint64_t hash = hashmap_hash(key);
    slot& s = slots_[probe(key, hash)];
    if (s.key) return {&s.value, false};
    s.key = key.data();
    s.size = static_cast<uint32_t>(key.size());
    s.hash = hash;
    s.value = std::move(value);
    ++count_;
    add_to_filter(hash);
    return {&s.value, true};
  }

  // Empty again, keeping the table's size.
  void clear() {
    std::fill(slots_.begin(), slots_.end(), slot{});
    std::fill(filter_.begin(), filter_.end(), 0);
    count_ = 0;
  }

  uint32_t count() const { return count_; }
  uint32_t capacity() const { return static_cast<uint32_t>(slots_.size()); }

 private:
  struct slot {
    const char* key = nullptr;  // null: empty
    uint64_t hash = 0;          // the key's: most mismatches end here, and growth needs no rehash
    uint32_t size = 0;
    V value{};
  };

  static uint64_t filter_bits(uint64_t hash) { return (1ull << ((hash >> 40) & 63)) | (1ull << ((hash >> 46) & 63)); }
  bool may_contain(uint64_t hash) const {
    if (filter_.empty()) return true;
    uint64_t bits = filter_bits(hash);
    return (filter_[hash & (filter_.size() - 1)] & bits) == bits;
  }
  void add_to_filter(uint64_t hash) {
    if (!filter_.empty()) filter_[hash & (filter_.size() - 1)] |= filter_bits(hash);
  }

  static size_t table_size(uint32_t capacity) {
    size_t size = 8;
    while (size < capacity) size *= 2;
    return size;
  }

  // The slot that holds `key`, or the empty slot where it would go. The
  // table always has an empty slot, and an odd step reaches every slot.
  size_t probe(std::string_view key, uint64_t hash) const {
    size_t mask = slots_.size() - 1;
    size_t index = static_cast<uint32_t>(hash) & mask;
    size_t step = (static_cast<size_t>(hash >> 32) | 1) & mask;
    for (;;) {
      const slot& s = slots_[index];
      if (!s.key || (s.hash == hash && s.size == key.size() && std::memcmp(s.key, key.data(), key.size()) == 0))
        return index;
      index = (index + step) & mask;
    }
  }

  void rebuild(size_t size) {
    std::vector<slot> old(size);
    old.swap(slots_);
    size_t mask = slots_.size() - 1;
    for (slot& s : old) {
      if (!s.key) continue;
      // Keys are unique: only an empty slot needs finding.
      size_t index = static_cast<uint32_t>(s.hash) & mask;
      size_t step = (static_cast<size_t>(s.hash >> 32) | 1) & mask;
      while (slots_[index].key) index = (index + step) & mask;
      slots_[index] = std::move(s);
    }
  }

  std::vector<slot> slots_;
  uint32_t count_ = 0;
  std::vector<uint64_t> filter_;  // empty: not in use
};
