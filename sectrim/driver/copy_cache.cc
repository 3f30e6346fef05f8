/*
 * Names finished library copies by a running hash and uses that name to find, store and discard
 * them in one folder. key_for starts a key from the program, the library's stamp and its tables;
 * the caller must add the changed members before fetch or keep turns it into a path. An empty
 * folder_ means no cache, and every operation then declines.
 */
#include "sectrim/driver/copy_cache.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// One lane xors and the other adds before multiplying, so the result depends on order: the same
// words fed in another sequence give another name.
void copy_key::word(uint64_t w) {
  a_ = (a_ ^ w) * 0xff51afd7ed558ccdull;
  a_ ^= a_ >> 32;
  b_ = (b_ + w) * 0xc4ceb9fe1a85ec53ull;
  b_ ^= b_ >> 29;
}

void copy_key::bytes(std::string_view s) {
  // The length goes first so that neighbouring strings cannot run together: "ab", "c" differs from
  // "a", "bc".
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

void copy_key::stamp(const file_stamp& s) {
  for (uint64_t w : {s.id.device, s.id.index, s.size, static_cast<uint64_t>(s.modified_ns),
                     static_cast<uint64_t>(s.changed_ns)})
    word(w);
}

namespace {

void add_bits(copy_key& key, const std::vector<bool>& bits) {
  key.word(bits.size());
  uint64_t w = 0;
  for (size_t i = 0; i < bits.size(); ++i) {
    w = (w << 1) | (bits[i] ? 1 : 0);
    // w needs no reset, since 64 shifts push the old bits out. With 70 bits, the word after the
    // loop holds bits 6 to 69.
    if (i % 64 == 63) key.word(w);
  }
  key.word(w);
}

}  // namespace

void copy_key::member(uint32_t member, const copy_plan& plan) {
  word(member);
  add_bits(*this, plan.gone);
  word(plan.unneeded.size());
  for (const std::string& name : plan.unneeded) bytes(name);
  word(plan.edits.size());
  for (const section_edit& e : plan.edits) {
    word(static_cast<uint64_t>(e.section) << 1 | (e.bare ? 1 : 0));
    add_bits(*this, e.keep);
    word(e.patches.size());
    for (const auto& [offset, value] : e.patches) word(uint64_t{offset} << 32 | value);
  }
  word(plan.undefined.size());
  for (uint32_t symbol : plan.undefined) word(symbol);
}

std::string copy_key::name() const {
  char text[33];
  std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(a_),
                static_cast<unsigned long long>(b_));
  return text;
}

copy_cache copy_cache::for_user() {
  std::string folder;
  if (const char* named = std::getenv("SECTRIM_CACHE_DIR")) {
    folder = named;
  } else {
    std::string home = user_cache_home();
    if (!home.empty()) folder = home + "/sectrim";
  }
  std::optional<file_stamp> program = own_program_stamp();
  if (folder.empty() || !program || !make_private_folder(folder)) return copy_cache();
  return copy_cache(folder, *program);
}

std::optional<copy_key> copy_cache::key_for(const file_stamp& library, std::string_view tables) const {
  if (folder_.empty() || library.size < SMALLEST) return std::nullopt;
  copy_key key;
  // Changing this text renames every copy, so those kept earlier are no longer found.
  key.bytes("library copy 2");
  key.stamp(program_);
  key.stamp(library);
  key.bytes(tables);
  return key;
}

bool copy_cache::fetch(const copy_key& key, const std::string& path) const {
  return !folder_.empty() && link_kept_file(path_of(key), path);
}

bool copy_cache::keep(const copy_key& key, const std::string& path) const {
  return !folder_.empty() && keep_file(path, path_of(key));
}

void copy_cache::trim(uint64_t limit) const {
  if (folder_.empty()) return;
  std::vector<kept_file> files = list_kept_files(folder_);
  uint64_t total = 0;
  for (const kept_file& f : files) total += f.size;
  if (total <= limit) return;
  std::sort(files.begin(), files.end(), [](const kept_file& x, const kept_file& y) { return x.used_ns < y.used_ns; });
  for (const kept_file& f : files) {
    // Dividing first avoids overflow; a 512 MiB limit stops at 384 MiB.
    if (total <= limit / 4 * 3) break;
    // A file that cannot be removed still counts, so the next more recently used one is tried.
    if (std::remove(f.path.c_str()) == 0) total -= f.size;
  }
}
