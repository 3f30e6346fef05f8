#include "containers/string_pool.h"

#include <cstring>

namespace {
constexpr size_t kBlock = 64 * 1024;
}

char* string_pool::copy(std::string_view text) {
  size_t need = text.size() + 1;
  char* out;
  if (need > kBlock / 4) {
    // A long string gets a block of its own; the current block stays open.
    blocks_.emplace_back(new char[need]);
    out = blocks_.back().get();
  } else {
    if (need > left_) {
      blocks_.emplace_back(new char[kBlock]);
      next_ = blocks_.back().get();
      left_ = kBlock;
    }
    out = next_;
    next_ += need;
    left_ -= need;
  }
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}
