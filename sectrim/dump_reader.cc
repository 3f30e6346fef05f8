#include "sectrim/dump_reader.h"

#include <cstring>
#include <optional>

#include "common/text.h"

namespace {

constexpr std::string_view FORMAT_MARK = ":     file format ";
constexpr std::string_view BLOCK_HEAD = "RELOCATION RECORDS FOR [";
constexpr std::string_view BLOCK_TAIL = "]:";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool all_of(std::string_view text, bool (*pred)(char)) {
  for (char c : text)
    if (!pred(c)) return false;
  return !text.empty();
}

// The last word of `text` (words separated by blanks), taken off its end.
std::string_view pop_word(std::string_view& text) {
  text = trim_right(text);
  size_t blank = text.find_last_of(' ');
  std::string_view word = blank == std::string_view::npos ? text : text.substr(blank + 1);
  text = text.substr(0, text.size() - word.size());
  return word;
}

// The first word of `text`, taken off its start.
std::string_view shift_word(std::string_view& text) {
  text = skip_space(text);
  size_t end = 0;
  while (end < text.size() && !is_space(static_cast<unsigned char>(text[end]))) ++end;
  std::string_view word = text.substr(0, end);
  text = text.substr(end);
  return word;
}

// One line of a section table: index, name, size, two addresses, file
// offset, alignment. The name is what lies between the index and the size,
// so a blank in a name does not shift the columns.
struct table_entry {
  std::string_view name;
  bool empty;  // size 0
};

std::optional<table_entry> parse_table_line(std::string_view line) {
  std::string_view rest = line;
  std::string_view align = pop_word(rest);
  if (!starts_with(align, "2**") || !all_of(align.substr(3), is_digit)) return std::nullopt;
  std::string_view size;
  for (int column = 0; column < 4; ++column) {
    size = pop_word(rest);
    if (!all_of(size, is_hex)) return std::nullopt;
  }
  std::string_view index = shift_word(rest);
  if (!all_of(index, is_digit)) return std::nullopt;
  std::string_view name = trim_right(skip_space(rest));
  if (name.empty()) return std::nullopt;
  return table_entry{name, size.find_first_not_of('0') == std::string_view::npos};
}

// The section named by a relocation block's header line, or nothing when the
// line is no such header.
std::optional<std::string_view> block_section(std::string_view line) {
  if (!starts_with(line, BLOCK_HEAD) || !ends_with(line, BLOCK_TAIL) ||
      line.size() <= BLOCK_HEAD.size() + BLOCK_TAIL.size())
    return std::nullopt;
  return line.substr(BLOCK_HEAD.size(), line.size() - BLOCK_HEAD.size() - BLOCK_TAIL.size());
}

// The symbol of a relocation line (offset, type, symbol), without an addend
// that follows it; nothing when the line is no relocation line.
std::optional<std::string_view> relocation_symbol(std::string_view line) {
  std::string_view rest = line;
  if (!all_of(shift_word(rest), is_hex)) return std::nullopt;
  if (shift_word(rest).empty()) return std::nullopt;
  std::string_view symbol = trim_right(skip_space(rest));
  size_t sign = symbol.find_last_of("+-");
  if (sign != std::string_view::npos && sign > 0 && starts_with(symbol.substr(sign + 1), "0x") &&
      all_of(symbol.substr(sign + 3), is_hex))
    symbol = symbol.substr(0, sign);
  return symbol;
}

bool fail(dump_cursor& dump, std::string& error, const std::string& what) {
  error = dump.broken() ? "the dump holds a zero byte or cannot be read"
                        : "the dump cannot be followed at line " + std::to_string(dump.line_number()) + ": " + what;
  return false;
}

bool expect_line(dump_cursor& dump, std::string& error, std::string_view wanted, const char* what) {
  std::string_view line;
  if (!dump.next(line) || !starts_with(line, wanted)) return fail(dump, error, what);
  return true;
}

// What a walk over one object's part does with what it meets.
struct part_visitor {
  virtual ~part_visitor() = default;
  virtual void header(std::string_view /*format*/) {}
  virtual void section(const table_entry& /*entry*/) {}
  // Returns whether the block's relocations are wanted.
  virtual bool block(std::string_view /*section*/) { return false; }
  virtual void relocation(std::string_view /*symbol*/) {}
};

// Reads one object's part: header, section table, relocation blocks. Stops
// before the next object's header or at the end of the dump.
bool walk_part(dump_cursor& dump, std::string_view path, part_visitor& visitor, std::string& error) {
  std::string_view line;
  while (dump.peek(line) && line.empty()) dump.take();
  std::string expected_head = std::string(path).append(FORMAT_MARK);
  if (!dump.next(line) || !starts_with(line, expected_head))
    return fail(dump, error, "expected the part of " + std::string(path));
  std::string_view format = line.substr(expected_head.size());
  if (format.empty() || format.find(' ') != std::string_view::npos)
    return fail(dump, error, "no file format for " + std::string(path));
  visitor.header(format);

  if (!dump.next(line) || !line.empty()) return fail(dump, error, "expected an empty line");
  if (!expect_line(dump, error, "Sections:", "expected the section table")) return false;
  if (!expect_line(dump, error, "Idx ", "expected the section table's headings")) return false;

  while (dump.peek(line) && !line.empty() && !block_section(line)) {
    std::optional<table_entry> entry = parse_table_line(line);
    if (!entry) break;  // the next object's header, checked by its own walk
    dump.take();
    visitor.section(*entry);
    if (!dump.next(line)) return fail(dump, error, "the section table ends early");  // the flags
  }

  while (dump.peek(line)) {
    if (line.empty()) {
      dump.take();
      continue;
    }
    std::optional<std::string_view> section = block_section(line);
    if (!section) return true;  // the next object's header, checked by its own walk
    dump.take();
    bool wanted = visitor.block(*section);
    if (!expect_line(dump, error, "OFFSET", "expected the relocations' headings")) return false;
    for (;;) {
      if (!dump.next(line)) return fail(dump, error, "a relocation block ends early");
      if (line.empty()) break;
      std::optional<std::string_view> symbol = relocation_symbol(line);
      if (!symbol) return fail(dump, error, "expected a relocation");
      if (wanted && !symbol->empty()) visitor.relocation(*symbol);
    }
  }
  if (dump.broken()) return fail(dump, error, "");
  return true;
}

bool in_list(const cursor_list<std::string_view>& names, std::string_view name) {
  for (std::string_view n : names)
    if (n == name) return true;
  return false;
}

// Pass one: the section table of one object.
struct section_collector : part_visitor {
  section_collector(object_file* o, analysis& r) : obj(o), run(r) {}

  void header(std::string_view format) override { obj->format = format; }

  void section(const table_entry& entry) override {
    if (is_removed(run, entry.name)) {
      obj->removals.push_back(run.names.copy(entry.name));
      return;
    }
    size_t prefix = item_prefix_length(entry.name);
    // A section named exactly as an item prefix has no key; it is kept.
    if (prefix > 0 && entry.name.size() > prefix) {
      const char* name = run.names.copy(entry.name);
      obj->sections.push_back({name, add_section(run, name, prefix)});
      return;
    }
    if (!entry.empty && !is_debug_section(entry.name)) obj->has_other_content = true;
  }

  object_file* obj;
  analysis& run;
};

// Pass two: the relocation blocks of one object.
struct relocation_collector : part_visitor {
  explicit relocation_collector(analysis& r) : run(r) {}

  bool block(std::string_view section) override {
    edges.reset();
    if (is_debug_section(section) || is_removed(run, section)) return false;
    size_t prefix = item_prefix_length(section);
    if (prefix > 0)
      if (const node_id* source = find_node(run, section.substr(prefix))) edges.emplace(run.graph, *source);
    return true;
  }

  void relocation(std::string_view symbol) override {
    // A symbol that names no section by its key may name one as written
    // (x86-64 names have no leading "_" to drop) or, for a constant that the
    // assembler wrapper gave a section of its own, by "$" and the name.
    std::string_view key = symbol_key(symbol);
    const node_id* node = find_node(run, key);
    if (!node) {
      if (symbol != key) node = find_node(run, symbol);
      if (!node) node = find_node(run, dollar_key.assign("$").append(symbol));
    }
    if (!node) return;
    if (edges)
      edges->add(*node);
    else
      pin_section(run, *node);
  }

  analysis& run;
  std::optional<section_graph::edge_writer> edges;
  std::string dollar_key;
};

}  // namespace

bool dump_cursor::peek(std::string_view& line) {
  if (!taken_) {
    line = line_;
    return !at_end_;
  }
  taken_ = false;
  std::string_view raw;
  if (!lines_.read(raw)) {
    at_end_ = true;
    broken_ = broken_ || lines_.failed();
    line = line_ = {};
    return false;
  }
  ++number_;
  if (std::memchr(raw.data(), '\0', raw.size())) {
    // No name with a zero byte can reach the copier's command line.
    broken_ = true;
    at_end_ = true;
    line = line_ = {};
    return false;
  }
  if (ends_with(raw, "\n")) raw.remove_suffix(1);
  if (ends_with(raw, "\r")) raw.remove_suffix(1);
  line = line_ = raw;
  return true;
}

void dump_cursor::rewind() {
  lines_.rewind();
  line_ = {};
  taken_ = true;
  at_end_ = broken_ = false;
  number_ = 0;
}

std::string_view symbol_key(std::string_view symbol) {
  std::string_view key = symbol;
  if (starts_with(key, "_")) {
    key.remove_prefix(1);
  } else if (starts_with(key, "@")) {
    key.remove_prefix(1);
    key = key.substr(0, key.find('@'));
  } else {
    key.remove_prefix(item_prefix_length(key));
  }
  key = trim_right(key);
  size_t at = key.rfind('@');
  if (at != std::string_view::npos && all_of(key.substr(at + 1), is_digit)) key = key.substr(0, at);
  return key;
}

bool is_removed(const analysis& run, std::string_view section_name) {
  if (run.removal_list.is_empty()) return false;
  if (in_list(run.removal_list, section_name)) return true;
  size_t prefix = item_prefix_length(section_name);
  return prefix > 0 && in_list(run.removal_list, section_name.substr(prefix));
}

bool is_debug_section(std::string_view section_name) {
  return starts_with(section_name, ".debug_") || starts_with(section_name, ".zdebug_");
}

bool read_section_list(object_file* obj, dump_cursor& dump, analysis& run, std::string& error) {
  section_collector collector(obj, run);
  return walk_part(dump, obj->path, collector, error);
}

bool read_dump_end(dump_cursor& dump, std::string& error) {
  std::string_view line;
  while (dump.peek(line)) {
    if (!line.empty()) return fail(dump, error, "text after the last object");
    dump.take();
  }
  if (dump.broken()) return fail(dump, error, "");
  return true;
}

bool read_relocations(const cursor_list<object_file*>& object_list, dump_cursor& dump, analysis& run,
                      std::string& error) {
  relocation_collector collector(run);
  for (object_file* obj : object_list)
    if (!walk_part(dump, obj->path, collector, error)) return false;
  for (node_id node : run.pinned_list) mark_section(run.graph, node, MARK_PINNED);
  return true;
}
