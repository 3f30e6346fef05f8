// A map from byte-string keys to typed values: open addressing in a
// power-of-two table, probed by double hashing with an odd step, so a probe
// visits every slot; the table doubles before it is three quarters full.
// Keys are borrowed: their bytes must outlive the map (the objects' own
// symbol tables hold them). There is no removal.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

// What an insert did.
enum class insert_result : uint8_t { rejected, added, replaced };

// A 32-bit hash of the key, eight bytes at a time: section keys of C++
// links are long. Its low bits choose the home slot, the others the step.
inline uint32_t hashmap_hash(std::string_view key) {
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
    mix(word ^ (static_cast<uint64_t>(n) << 56));
  }
  h *= M;
  return static_cast<uint32_t>(h >> 32);
}

template <class V>
class string_map {
 public:
  explicit string_map(uint32_t capacity = 8) { slots_.resize(table_size(capacity)); }

  // Room for `count` keys without growing.
  void reserve(uint32_t count) {
    size_t size = table_size(count + count / 3 + 1);
    if (size > slots_.size()) rebuild(size);
  }

  // The value stored under `key`, or null.
  const V* find(std::string_view key) const { return find(key, hashmap_hash(key)); }
  V* find(std::string_view key) { return const_cast<V*>(static_cast<const string_map*>(this)->find(key)); }
  // With the key's hashmap_hash computed already.
  const V* find(std::string_view key, uint32_t hash) const {
    if (key.empty() || !may_contain(hash)) return nullptr;
    const slot& s = slots_[probe(key, hash)];
    return s.key ? &s.value : nullptr;
  }

  // Stores `value` under `key`, whose bytes the map borrows. An empty key is
  // rejected; a present key keeps its first bytes and gets the new value.
  insert_result insert(std::string_view key, V value) {
    auto [stored, added] = emplace(key, value);
    if (!stored) return insert_result::rejected;
    if (!added) *stored = std::move(value);
    return added ? insert_result::added : insert_result::replaced;
  }

  // The value under `key`; when there is none, `value` is stored first. The
  // flag tells whether it was.
  std::pair<V*, bool> emplace(std::string_view key, V value) { return emplace(key, std::move(value), hashmap_hash(key)); }
  // With the key's hashmap_hash computed already.
  std::pair<V*, bool> emplace(std::string_view key, V value, uint32_t hash) {
    if (!valid(key)) return {nullptr, false};
    if ((count_ + 1) * 4 > capacity() * 3) rebuild(slots_.size() * 2);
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

  // From now on a look-up first asks a small bit table (two bits a key, in
  // one word) whether the key can be there at all: most keys looked for and
  // not found then cost no probe of the large table. Keys inserted later
  // are added to it.
  // `expected`: how many keys it should answer for well, when more are to
  // come.
  void use_filter(uint32_t expected = 0) {
    size_t words = 16;
    while (words * 64 < static_cast<size_t>(std::max(count_, expected)) * 8) words *= 2;
    filter_.assign(words, 0);
    for (const slot& s : slots_)
      if (s.key) add_to_filter(s.hash);
  }

  // Calls f(key, value) for every key, in no particular order.
  template <typename F>
  void for_each(F&& f) {
    for (slot& s : slots_)
      if (s.key) f(std::string_view(s.key, s.size), s.value);
  }
  template <typename F>
  void for_each(F&& f) const {
    for (const slot& s : slots_)
      if (s.key) f(std::string_view(s.key, s.size), s.value);
  }

  uint32_t count() const { return count_; }
  uint32_t capacity() const { return static_cast<uint32_t>(slots_.size()); }

 private:
  struct slot {
    const char* key = nullptr;  // null: empty
    uint32_t size = 0;          // of the key
    uint32_t hash = 0;          // the key's: most mismatches end here, and growth needs no rehash
    V value{};
  };

  static bool same_key(const slot& s, std::string_view key) {
    return s.size == key.size() && std::memcmp(s.key, key.data(), key.size()) == 0;
  }

  static bool valid(std::string_view key) { return !key.empty() && key.size() < UINT32_MAX; }

  static size_t step_of(uint32_t hash, size_t mask) { return (((hash >> 16) | (hash << 16)) | 1) & mask; }

  static uint64_t filter_bits(uint32_t hash) { return (1ull << ((hash >> 20) & 63)) | (1ull << ((hash >> 26) & 63)); }
  size_t filter_word(uint32_t hash) const { return (hash * 0x9e3779b1u) & (filter_.size() - 1); }
  bool may_contain(uint32_t hash) const {
    if (filter_.empty()) return true;
    uint64_t bits = filter_bits(hash);
    return (filter_[filter_word(hash)] & bits) == bits;
  }
  void add_to_filter(uint32_t hash) {
    if (!filter_.empty()) filter_[filter_word(hash)] |= filter_bits(hash);
  }

  static size_t table_size(uint32_t capacity) {
    size_t size = 8;
    while (size < capacity) size *= 2;
    return size;
  }

  // The slot that holds `key`, or the empty slot where it would go. The
  // table always has an empty slot, and an odd step reaches every slot.
  size_t probe(std::string_view key, uint32_t hash) const {
    size_t mask = slots_.size() - 1;
    size_t index = hash & mask;
    size_t step = step_of(hash, mask);
    for (;;) {
      const slot& s = slots_[index];
      if (!s.key || (s.hash == hash && same_key(s, key))) return index;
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
      size_t index = s.hash & mask;
      size_t step = step_of(s.hash, mask);
      while (slots_[index].key) index = (index + step) & mask;
      slots_[index] = std::move(s);
    }
  }

  std::vector<slot> slots_;
  uint32_t count_ = 0;
  std::vector<uint64_t> filter_;  // empty: not in use
};
