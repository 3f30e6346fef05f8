#include "containers/key_filter.h"

namespace {

uint64_t hash64(std::string_view key) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : key) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Both bits of a key lie in one word, so a test costs one memory access.
uint64_t bits_of(uint64_t h) {
  uint64_t mixed = (h >> 32) ^ (h * 0x9e3779b97f4a7c15ull >> 32);
  return (1ull << (mixed & 63)) | (1ull << ((mixed >> 6) & 63));
}

}  // namespace

key_filter::key_filter(size_t expected_keys) {
  uint64_t words = 16;
  while (words * 64 < expected_keys * 8) words *= 2;
  words_.assign(words, 0);
  mask_ = words - 1;
}

void key_filter::add(std::string_view key) {
  uint64_t h = hash64(key);
  words_[h & mask_] |= bits_of(h);
}

bool key_filter::may_contain(std::string_view key) const {
  uint64_t h = hash64(key);
  uint64_t bits = bits_of(h);
  return (words_[h & mask_] & bits) == bits;
}
