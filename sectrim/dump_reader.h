// The two readers of the dump that the object dumper writes with "-rh": the
// section table of each object, then every relocation block. Both follow the
// dump's layout exactly, object after object in command-line order; a dump
// that differs from it in any way is reported, never guessed at.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/line_reader.h"
#include "containers/list.h"
#include "sectrim/analysis.h"
#include "sectrim/object_file.h"

// The dump's lines without their line ends, with one line of look-ahead.
class dump_cursor {
 public:
  explicit dump_cursor(line_reader& lines) : lines_(lines) {}

  // The next line, left in place; false at the end of the dump.
  bool peek(std::string_view& line);
  void take() { taken_ = true; }
  bool next(std::string_view& line) {
    if (!peek(line)) return false;
    take();
    return true;
  }

  // Passes over the lines up to and including the next empty one, from the
  // line after the one taken last; false when the dump ends first.
  bool skip_past_empty_line();

  // Number of the line that peek gave last, counting from 1.
  size_t line_number() const { return number_; }

  // Where the line that peek gives next begins, and its number less one.
  uint64_t offset() const { return taken_ ? lines_.offset() : line_offset_; }
  size_t lines_before() const { return taken_ ? number_ : number_ - 1; }

  // Goes on from a place that offset() and lines_before() gave.
  bool seek(uint64_t offset, size_t lines_before);
  // The dump held a zero byte or could not be read.
  bool broken() const { return broken_; }

 private:
  line_reader& lines_;
  std::string_view line_;
  uint64_t line_offset_ = 0;
  bool taken_ = true;
  bool at_end_ = false;
  bool broken_ = false;
  size_t number_ = 0;
};

// One object's section table as read, its names in the run's string pool.
struct section_table {
  struct row {
    const char* name;
    uint32_t length;  // of the name
    uint32_t prefix;  // length of its item prefix
    uint64_t size;
    uint64_t file_offset;
  };
  std::vector<row> rows;
  bool unwind_candidates = false;  // some name may be unwind data
};

// The two halves of read_section_list, which may run on two threads, one
// object behind the other. The first reads the object's part of the dump
// into `table` and touches nothing of the run but its string pool `names`;
// the second takes the table into the run.
bool read_section_table(object_file* obj, dump_cursor& dump, string_pool& names, section_table& table,
                        std::string& error);
void take_section_table(object_file* obj, const section_table& table, analysis& run);

// Reads the object's part of the dump from the current position: its header,
// which names its format, and its section table, whose per-item sections go
// to its `sections` in table order, each with the node of its key (made when
// the key is new). Passes over its relocation blocks.
// Returns false, with the reason in `error`, when the part is not there in the
// form the dumper writes.
bool read_section_list(object_file* obj, dump_cursor& dump, analysis& run, std::string& error);

// Checks that nothing but empty lines follows the last object's part.
bool read_dump_end(dump_cursor& dump, std::string& error);

// Opens the dump once more, for one more reader; null when it cannot be.
using dump_opener = std::function<std::FILE*()>;

// Reads the dump again, from the position where each object's blocks begin
// (found by read_section_list): an edge for every relocation between
// per-item sections, a pin for every per-item section that another section
// refers to. Debug sections and the sections that --rems names refer to
// nothing. Marks the pinned nodes last. False with the reason when the dump
// cannot be followed. The objects are shared out among `parts` readers at
// once (0: one per processor), each reading a stream of its own from `open`;
// the result is the same for any number of them.
bool read_relocations(const cursor_list<object_file*>& object_list, const dump_opener& open, analysis& run,
                      std::string& error, unsigned parts = 0);

// A 32-bit stdcall name without its "@<digits>" (the size of the
// arguments): "f@8" is "f".
std::string_view without_stack_size(std::string_view name);

// The key under which a relocation's symbol finds a section: without a
// leading "_", or the name between "@"s, or without an item prefix; without
// trailing white space and without an "@<digits>" suffix.
std::string_view symbol_key(std::string_view symbol);

// Symbols of the 32-bit formats carry a leading "_" or the fastcall "@"
// (pe-i386, pe-bigobj-i386); those of the others are written as declared.
bool decorates_symbols(std::string_view format);

// The node that a relocation's symbol refers to, or null. Symbols of the
// 32-bit formats are `decorated`: their key is symbol_key's, then the symbol
// as written. Others are looked up as written (without an item prefix, for
// a section's own symbol). Then both try "$" and the symbol (a constant with
// a section of its own), and take the symbol of a function's unwind data
// (".pdata<S>", ".xdata<S>") for the function (".text<S>").
const node_id* find_symbol(const analysis& run, std::string_view symbol, bool decorated, std::string& scratch);
// The same with the key looked for first, first_key's, and its hashmap_hash
// known.
const node_id* find_symbol(const analysis& run, std::string_view symbol, bool decorated, std::string_view key,
                           uint32_t key_hash, std::string& scratch);

// The key under which find_symbol looks for a symbol first.
std::string_view first_key(std::string_view symbol, bool decorated);

// Whether --rems names the section: by its full name, or by its section key.
bool is_removed(const analysis& run, std::string_view section_name);

// Debug information refers to every function; it keeps nothing alive.
bool is_debug_section(std::string_view section_name);
