// A list of typed values with one built-in cursor, which walks it:
//   list.rewind(); while (list.next()) use(list.current());
// or, where no cursor is needed, a range-for over it. Inserting at the
// cursor puts the value right after it and moves the cursor onto it, so
// inserts on a list walked to its end append. The list holds its values;
// for pointers and views that means the pointers, never what they name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/check.h"

template <class T>
class cursor_list {
 public:
  void insert(T value) {
    values_.insert(values_.begin() + static_cast<std::ptrdiff_t>(cursor_), std::move(value));
    ++cursor_;
  }
  // Puts the cursor before the first value.
  void rewind() { cursor_ = 0; }
  // Moves the cursor onto the next value; false, with the cursor left where
  // it was, at the end.
  bool next() {
    if (cursor_ >= values_.size()) return false;
    ++cursor_;
    return true;
  }
  // The value under the cursor; a value-initialised T before the first.
  T current() const { return cursor_ == 0 ? T{} : values_[cursor_ - 1]; }
  void set_current(T value) {
    CHECK(cursor_ != 0);
    values_[cursor_ - 1] = std::move(value);
  }
  bool is_empty() const { return values_.empty(); }
  uint32_t count() const { return static_cast<uint32_t>(values_.size()); }

  typename std::vector<T>::const_iterator begin() const { return values_.begin(); }
  typename std::vector<T>::const_iterator end() const { return values_.end(); }

 private:
  std::vector<T> values_;
  size_t cursor_ = 0;  // 0: before the first value; i: on value i - 1
};
