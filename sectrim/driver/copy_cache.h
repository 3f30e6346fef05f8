// Copies of libraries kept between links. Linking a program again makes the
// same copies of the same libraries; a copy kept from an earlier link
// becomes a second name of the same file instead of being made and written
// again. A copy is named by a hash of everything its bytes come from: the
// program that makes it, the stamp and tables of the library it copies,
// and what each changed member loses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/platform.h"
#include "sectrim/format/coff_writer.h"

// Two 64-bit lanes of multiply-and-shift mixing: a 128-bit name, so that two
// different copies never meet under one by chance.
class copy_key {
 public:
  void word(uint64_t w);
  void bytes(std::string_view s);
  void stamp(const file_stamp& s);
  // Member `member` of the library goes as `plan` says.
  void member(uint32_t member, const copy_plan& plan);
  std::string name() const;

 private:
  uint64_t a_ = 0x9e3779b97f4a7c15ull;
  uint64_t b_ = 0x2545f4914f6cdd1dull;
};

// A digest of a file's bytes, the same however they are cut into pieces.
class content_digest {
 public:
  void add(std::string_view bytes);
  std::string finish();  // 32 hexadecimal digits, and the byte count folded in

 private:
  copy_key key_;
  char pending_[8] = {};
  size_t pending_size_ = 0;
  uint64_t total_ = 0;
};

// The folder holds sectrim's entries beside whatever else it holds: each
// kept copy "<name>.a" with "<name>.sum", the digest of its bytes, and the
// marker file; nothing else is ever read, changed or removed there.
class copy_cache {
 public:
  // The user's: the folder SECTRIM_CACHE_DIR names, else "sectrim" in the
  // user's cache folder. None when SECTRIM_CACHE_DIR is empty, where the
  // folder may not hold them (one line says why), or where the program
  // cannot tell its own stamp.
  static copy_cache for_user();
  copy_cache() = default;
  copy_cache(std::string folder, const file_stamp& program) : folder_(std::move(folder)), program_(program) {}

  // The key of a copy of the library stamped `library` whose leading tables
  // are `tables`, before its changed members are added. None when there is
  // no cache or the library is too small to be worth keeping.
  std::optional<copy_key> key_for(const file_stamp& library, std::string_view tables) const;
  // Gives `path` (a cleared temporary name) the kept copy named by `key`,
  // when there is one whose bytes are still those kept. One that is not
  // (changed, cut short, or its digest lost) is removed.
  bool fetch(const copy_key& key, const std::string& path) const;
  // Keeps the finished copy at `path`, whose bytes are `pieces` in their
  // order, under `key`: written to the disk, its digest beside it, both
  // under temporary names first. False, with nothing left behind, when it
  // cannot be kept (no room to spare on the file system, or any failure).
  bool keep(const copy_key& key, const std::string& path, const std::vector<std::string_view>& pieces) const;
  // Removes what `keep` kept under `key`.
  void drop(const copy_key& key) const;
  // Removes the copies used least recently while all take more than `limit`
  // bytes, down to three quarters of it; and what a run that stopped half
  // way through keeping left.
  void trim(uint64_t limit = LIMIT) const;

  // What the folder holds of sectrim's: kept copies and the bytes of all
  // its entries.
  struct contents {
    uint64_t copies = 0;
    uint64_t bytes = 0;
  };
  contents measure() const;
  // Removes every entry of sectrim's (nothing else); what was removed.
  contents clear() const;
  const std::string& folder() const { return folder_; }

  static constexpr uint64_t LIMIT = uint64_t{512} << 20;
  static constexpr uint64_t SMALLEST = uint64_t{256} << 10;
  static constexpr const char* MARKER = "sectrim-cache";

  // Whether a name in the folder is one of sectrim's entries ("<32 hex>.a",
  // ".sum", or one of those with a temporary ending).
  static bool entry_name(std::string_view name);

 private:
  std::string path_of(const copy_key& key, const char* ending) const { return folder_ + "/" + key.name() + ending; }
  std::string folder_;
  file_stamp program_;
};
