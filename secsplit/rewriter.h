// Rewrites assembler source so that each labelled item of the plain .rdata
// section, and each global constant, gets a section of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

// What a rewrite came to.
enum class rewrite_result : int8_t {
  done,          // written; at least one section renamed
  none,          // written unchanged; a named output removed
  no_source,     // the source cannot be opened or read
  no_output,     // the output cannot be opened or written
  no_file_name,  // an item needed the file name before ".file"
};

// State bits.
constexpr unsigned STATE_GLOBL = 1;  // the line before was a ".globl" line
constexpr unsigned STATE_RDATA = 2;  // plain .rdata is current through the held line
constexpr unsigned STATE_LABEL = 4;  // this line is a label of the form L[C]<digits>

// What a rewrite counted of the sections that the assembler will make.
struct rewrite_counts {
  size_t input_sections = 0;  // the names the input's own section lines name, each once
  size_t new_sections = 0;    // the items' sections the rewrite added
};

// A COFF object of the plain format holds this many sections at most; the
// assembler makes the big-object format beyond it only when asked to
// (-mbig-obj).
constexpr size_t COFF_SECTION_LIMIT = 32767;

// Sections that the assembler makes of its own beyond those the source
// names (.text, .data, .bss, the ident's .rdata$zzz, debug sections of .loc
// lines...): room left for them below the limit.
constexpr size_t IMPLICIT_SECTIONS = 64;

struct rewrite_options {
  // An item that needs the file name before any ".file" line names it: write
  // it and the rest of the input unchanged instead of failing with
  // rewrite_result::no_file_name. Used where the input cannot be read again.
  bool unchanged_without_file_name = false;
  // Where the reason of a failure (or of the unchanged rest) goes; when null,
  // a failure's message goes to standard error.
  std::string* why = nullptr;
  // Items beyond this many get no section of their own: they stay in plain
  // .rdata, so that the object keeps within the limit of its format.
  size_t max_new_sections = SIZE_MAX;
  // When given, receives what the rewrite counted.
  rewrite_counts* counts = nullptr;
};

// Rewrites `in` into `out`, both left open. Returns rewrite_result::done, rewrite_result::none
// or rewrite_result::no_file_name; read and write errors give rewrite_result::no_source and
// rewrite_result::no_output.
rewrite_result rewrite_stream(std::FILE* in, std::FILE* out, const rewrite_options& options = {});

// The same for source text held in memory.
rewrite_result rewrite_text(std::string_view in, std::FILE* out, const rewrite_options& options = {});

// How many sections the source text names in its own section lines, each
// name once.
size_t count_input_sections(std::string_view text);

// Rewrites the file `source` into `output`, a new temporary file; a null path
// stands for standard input or output. No output file is left behind unless
// the result is rewrite_result::done; then the caller removes it with
// remove_temp_file.
rewrite_result rewrite_source(const char* source, const char* output, std::string* why = nullptr,
                   rewrite_counts* counts = nullptr);

// Gives a section line whose section holds one item the alignment power 0
// in its flags ("dr" becomes "dr0"): the assembler then aligns the section
// as the item's own .align asks, and pads it to nothing more. A line without
// flags, or whose flags name an alignment, stays as it is.
void align_by_item(std::string& line);

// The first part of an item's section name, after ".rdata$$": one digit
// for its alignment, "0" for 512 bytes and more down to "9" for one byte.
// The linker orders the .rdata$ sections by name, so items of one
// alignment lie together, the most aligned first, with no padding between
// them.
std::string alignment_rank(uint64_t alignment);

// Inserts "$$" and `name` into `line` at `pos`.
void insert_name(std::string& line, size_t pos, std::string_view name);
