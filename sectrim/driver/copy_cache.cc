#include "sectrim/driver/copy_cache.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/text.h"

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
    add_bits(*this, e.stays);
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

void content_digest::add(std::string_view bytes) {
  total_ += bytes.size();
  while (!bytes.empty()) {
    size_t take = std::min(bytes.size(), sizeof pending_ - pending_size_);
    std::memcpy(pending_ + pending_size_, bytes.data(), take);
    pending_size_ += take;
    bytes.remove_prefix(take);
    if (pending_size_ < sizeof pending_) break;
    uint64_t w = 0;
    std::memcpy(&w, pending_, 8);
    key_.word(w);
    pending_size_ = 0;
    // Whole words straight from the bytes, where they are.
    while (bytes.size() >= 8) {
      std::memcpy(&w, bytes.data(), 8);
      key_.word(w);
      bytes.remove_prefix(8);
    }
  }
}

std::string content_digest::finish() {
  uint64_t tail = 0;
  std::memcpy(&tail, pending_, pending_size_);
  key_.word(tail);
  key_.word(total_);
  return key_.name();
}

namespace {

bool hex_digits(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// What an entry's ".sum" holds: its size and its digest.
std::string summary_of(uint64_t size, const std::string& digest) {
  return "sectrim copy " + std::to_string(size) + " " + digest + "\n";
}

// A temporary name of this run's for an entry's file.
std::string temporary(const std::string& path) {
  static unsigned serial = 0;
  return path + "." + std::to_string(process_id()) + "-" + std::to_string(++serial) + ".tmp";
}

}  // namespace

bool copy_cache::entry_name(std::string_view name) {
  if (name.size() < 34 || !hex_digits(name.substr(0, 32))) return false;
  std::string_view rest = name.substr(32);
  if (rest == ".a" || rest == ".sum") return true;
  bool temporary_name = starts_with(rest, ".a.") || starts_with(rest, ".sum.");
  return temporary_name && ends_with_nocase(rest, ".tmp");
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
  if (folder.empty() || !program) return copy_cache();
  std::string problem = make_private_folder(folder);
  if (!problem.empty()) {
    std::fprintf(stderr, "sectrim: library copies are not kept in %s: %s\n", folder.c_str(), problem.c_str());
    return copy_cache();
  }
  std::string marker = folder + "/" + MARKER;
  if (!identify_file(marker)) write_new_file(marker, "sectrim keeps copies of libraries here\n");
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
  if (folder_.empty()) return false;
  std::string kept = path_of(key, ".a"), sum = path_of(key, ".sum");
  if (!identify_file(kept) && !identify_file(sum)) return false;
  // Its bytes are checked in the run's own name of it: what is linked is
  // what was checked.
  bool good = link_kept_file(kept, path);
  if (good) {
    mapped_file summary, copy;
    std::string error;
    content_digest digest;
    good = summary.open(sum, error) && copy.open(path, error);
    if (good) digest.add(copy.bytes());
    good = good && summary.bytes() == summary_of(copy.bytes().size(), digest.finish());
    if (!good) remove_file(path);
  }
  if (!good) drop(key);
  return good;
}

bool copy_cache::keep(const copy_key& key, const std::string& path, const std::vector<std::string_view>& pieces) const {
  if (folder_.empty()) return false;
  content_digest digest;
  uint64_t size = 0;
  for (std::string_view piece : pieces) {
    digest.add(piece);
    size += piece.size();
  }
  // A kept copy holds its bytes on the disk after the run: only where that
  // leaves plenty for the builds to come.
  std::optional<uint64_t> free = free_space(folder_);
  if (!free || *free < 4 * size) return false;
  std::string kept = path_of(key, ".a"), sum = path_of(key, ".sum");
  std::string kept_new = temporary(kept), sum_new = temporary(sum);
  bool ok = sync_file(path) && link_file(path, kept_new) && write_new_file(sum_new, summary_of(size, digest.finish())) &&
            rename_file(sum_new, sum) && rename_file(kept_new, kept) && sync_folder(folder_);
  if (!ok) {
    remove_file(kept_new);
    remove_file(sum_new);
    drop(key);
  }
  return ok;
}

void copy_cache::drop(const copy_key& key) const {
  if (folder_.empty()) return;
  remove_file(path_of(key, ".a"));
  remove_file(path_of(key, ".sum"));
}

void copy_cache::trim(uint64_t limit) const {
  if (folder_.empty()) return;
  std::vector<kept_file> files;
  uint64_t total = 0;
  int64_t newest = 0;
  for (kept_file& f : list_kept_files(folder_)) {
    if (!entry_name(f.name)) continue;
    newest = std::max(newest, f.used_ns);
    total += f.size;
    files.push_back(std::move(f));
  }
  // What a run left half kept an hour ago will never be finished.
  constexpr int64_t HOUR = int64_t{3600} * 1000000000;
  for (const kept_file& f : files)
    if (ends_with_nocase(f.name, ".tmp") && f.used_ns < newest - HOUR && remove_file(f.path)) total -= f.size;
  if (total <= limit) return;
  std::sort(files.begin(), files.end(), [](const kept_file& x, const kept_file& y) { return x.used_ns < y.used_ns; });
  for (const kept_file& f : files) {
    if (total <= limit / 4 * 3) break;
    if (!ends_with_nocase(f.name, ".a")) continue;
    std::string stem = f.path.substr(0, f.path.size() - 2);
    if (remove_file(f.path)) total -= f.size;
    remove_file(stem + ".sum");
  }
}

namespace {

copy_cache::contents count_entries(const std::string& folder, bool remove) {
  copy_cache::contents found;
  if (folder.empty()) return found;
  for (const kept_file& f : list_kept_files(folder)) {
    if (!copy_cache::entry_name(f.name) || (remove && !remove_file(f.path))) continue;
    found.bytes += f.size;
    if (ends_with_nocase(f.name, ".a")) ++found.copies;
  }
  return found;
}

}  // namespace

copy_cache::contents copy_cache::measure() const { return count_entries(folder_, false); }

copy_cache::contents copy_cache::clear() const { return count_entries(folder_, true); }
