// Zero-terminated copies of strings that all live as long as the pool: one
// allocation per block instead of one per string.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

class string_pool {
 public:
  // Returns a zero-terminated copy of `text`.
  char* copy(std::string_view text);

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;  // free space in the current block
  size_t left_ = 0;
};
