// A set of keys that can answer "surely absent" from two bits. Reading the
// relocations, most symbols name nothing in the graph (library functions,
// imports); in a nearly full hash map each such miss would walk a long probe
// path. False answers are only ever "maybe".
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

class key_filter {
 public:
  // Sized for about `expected_keys` keys at 8 bits each.
  explicit key_filter(size_t expected_keys);
  void add(std::string_view key);
  bool may_contain(std::string_view key) const;

 private:
  std::vector<uint64_t> words_;
  uint64_t mask_;  // word count - 1
};
