#include "sectrim/driver/copy_cache.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Two 64-bit lanes of multiply-and-shift mixing: a 128-bit name, so that two
// different copies never meet under one by chance.
class hasher {
 public:
  void word(uint64_t w) {
    a_ = (a_ ^ w) * 0xff51afd7ed558ccdull;
    a_ ^= a_ >> 32;
    b_ = (b_ + w) * 0xc4ceb9fe1a85ec53ull;
    b_ ^= b_ >> 29;
  }
  void bytes(std::string_view s) {
    word(s.size());
    size_t i = 0;
    for (uint64_t w = 0; i + 8 <= s.size(); i += 8) {
      std::memcpy(&w, s.data() + i, 8);
      word(w);
    }
    uint64_t tail = 0;
    std::memcpy(&tail, s.data() + i, s.size() - i);
    word(tail);
  }
  std::string hex() const {
    char text[33];
    std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(a_),
                  static_cast<unsigned long long>(b_));
    return text;
  }

 private:
  uint64_t a_ = 0x9e3779b97f4a7c15ull;
  uint64_t b_ = 0x2545f4914f6cdd1dull;
};

bool inside(std::string_view piece, std::string_view source) {
  return !source.empty() && piece.data() >= source.data() && piece.data() + piece.size() <= source.data() + source.size();
}

}  // namespace

copy_cache copy_cache::for_user() {
  std::string folder;
  if (const char* named = std::getenv("SECTRIM_CACHE_DIR")) {
    folder = named;
  } else {
    std::string home = user_cache_home();
    if (!home.empty()) folder = home + "/sectrim";
  }
  if (folder.empty() || !make_private_folder(folder)) return copy_cache();
  return copy_cache(folder);
}

std::string copy_cache::name_of(const file_stamp& stamp, std::string_view source, std::string_view tables,
                                const std::vector<std::string_view>& pieces) const {
  uint64_t total = 0;
  for (std::string_view piece : pieces) total += piece.size();
  if (folder_.empty() || total < SMALLEST) return {};
  hasher h;
  h.bytes("library copy 1");
  for (uint64_t w : {stamp.id.device, stamp.id.index, stamp.size, static_cast<uint64_t>(stamp.modified_ns),
                     static_cast<uint64_t>(stamp.changed_ns)})
    h.word(w);
  h.bytes(tables);
  for (std::string_view piece : pieces) {
    if (inside(piece, source)) {
      h.word(1);
      h.word(static_cast<uint64_t>(piece.data() - source.data()));
      h.word(piece.size());
    } else {
      h.word(2);
      h.bytes(piece);
    }
  }
  return h.hex() + ".a";
}

bool copy_cache::fetch(const std::string& name, uint64_t size, const std::string& path) const {
  return !folder_.empty() && !name.empty() && link_kept_file(folder_ + "/" + name, size, path);
}

bool copy_cache::keep(const std::string& name, const std::string& path) const {
  return !folder_.empty() && !name.empty() && keep_file(path, folder_ + "/" + name);
}

void copy_cache::trim(uint64_t limit) const {
  if (folder_.empty()) return;
  std::vector<kept_file> files = list_kept_files(folder_);
  uint64_t total = 0;
  for (const kept_file& f : files) total += f.size;
  if (total <= limit) return;
  std::sort(files.begin(), files.end(), [](const kept_file& x, const kept_file& y) { return x.used_ns < y.used_ns; });
  for (const kept_file& f : files) {
    if (total <= limit / 4 * 3) break;
    if (std::remove(f.path.c_str()) == 0) total -= f.size;
  }
}
