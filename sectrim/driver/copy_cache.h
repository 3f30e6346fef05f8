// Copies of libraries kept between links. Linking a program again makes the
// same copies of the same libraries; a copy kept from an earlier link
// becomes a second name of the same file instead of megabytes written again.
// A copy is named by a hash of everything its bytes come from: the stamp and
// tables of the library it copies, and each piece (a range of that library,
// or bytes of its own).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform.h"

class copy_cache {
 public:
  // The user's: the folder SECTRIM_CACHE_DIR names, else "sectrim" in the
  // user's cache folder. None when SECTRIM_CACHE_DIR is empty, or where the
  // folder is not the user's alone.
  static copy_cache for_user();
  explicit copy_cache(std::string folder = {}) : folder_(std::move(folder)) {}

  // The name of the copy laid out as `pieces`, some of them ranges of
  // `source` (the bytes of the library stamped `stamp`, whose leading tables
  // are `tables`). Empty when there is no cache or the copy is too small to
  // be worth keeping.
  std::string name_of(const file_stamp& stamp, std::string_view source, std::string_view tables,
                      const std::vector<std::string_view>& pieces) const;
  // Gives `path` (a cleared temporary name) the kept copy `name` of `size`
  // bytes, when there is one.
  bool fetch(const std::string& name, uint64_t size, const std::string& path) const;
  // Keeps the finished copy at `path` as `name`.
  bool keep(const std::string& name, const std::string& path) const;
  // Removes the copies used least recently while all take more than `limit`
  // bytes, down to three quarters of it.
  void trim(uint64_t limit = LIMIT) const;

  static constexpr uint64_t LIMIT = uint64_t{512} << 20;
  static constexpr uint64_t SMALLEST = uint64_t{256} << 10;

 private:
  std::string folder_;
};
