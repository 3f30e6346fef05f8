#include "sectrim/dump_reader.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "common/platform.h"
#include "common/text.h"
#include "sectrim/command_line.h"

namespace {

constexpr std::string_view FORMAT_MARK = ":     file format ";
constexpr std::string_view BLOCK_HEAD = "RELOCATION RECORDS FOR [";
constexpr std::string_view BLOCK_TAIL = "]:";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_hex_digits(std::string_view text) {
  for (char c : text)
    if (!is_hex(c)) return false;
  return !text.empty();
}

// The last word of `text` (words separated by blanks), taken off its end.
std::string_view pop_word(std::string_view& text) {
  size_t end = text.size();
  while (end > 0 && is_space(static_cast<unsigned char>(text[end - 1]))) --end;
  size_t begin = end;
  while (begin > 0 && text[begin - 1] != ' ') --begin;
  std::string_view word = text.substr(begin, end - begin);
  text = text.substr(0, begin);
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
  uint64_t size;
  uint64_t file_offset;
};

// A hexadecimal column; the dumper writes at most 16 digits.
uint64_t hex_value(std::string_view digits) {
  uint64_t value = 0;
  for (char c : digits.substr(digits.size() > 16 ? digits.size() - 16 : 0))
    value = value * 16 + static_cast<uint64_t>(is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
  return value;
}

std::optional<table_entry> parse_table_line(std::string_view line) {
  std::string_view rest = line;
  std::string_view align = pop_word(rest);
  if (!starts_with(align, "2**") || !is_digits(align.substr(3))) return std::nullopt;
  std::string_view columns[4];  // file offset, load address, address, size
  for (std::string_view& column : columns) {
    column = pop_word(rest);
    if (!is_hex_digits(column)) return std::nullopt;
  }
  std::string_view index = shift_word(rest);
  if (!is_digits(index)) return std::nullopt;
  std::string_view name = trim_right(skip_space(rest));
  if (name.empty()) return std::nullopt;
  return table_entry{name, hex_value(columns[3]), hex_value(columns[0])};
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
  if (!is_hex_digits(shift_word(rest))) return std::nullopt;
  if (shift_word(rest).empty()) return std::nullopt;
  std::string_view symbol = trim_right(skip_space(rest));
  // An addend: "+" or "-", "0x" and hexadecimal digits, at the end; looked
  // for from the end, as most symbols have none.
  size_t digits = symbol.size();
  while (digits > 0 && is_hex(symbol[digits - 1])) --digits;
  if (digits < symbol.size() && digits >= 4 && symbol[digits - 1] == 'x' && symbol[digits - 2] == '0' &&
      (symbol[digits - 3] == '+' || symbol[digits - 3] == '-'))
    symbol = symbol.substr(0, digits - 3);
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
  virtual void table_end(uint64_t /*blocks_offset*/, size_t /*blocks_line*/) {}
  virtual void section(const table_entry& /*entry*/) {}
  // Returns whether the block's relocations are wanted.
  virtual bool block(std::string_view /*section*/) { return false; }
  virtual void relocation(std::string_view /*symbol*/) {}
};

// Reads one object's header and section table.
bool walk_head(dump_cursor& dump, std::string_view path, part_visitor& visitor, std::string& error) {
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
  visitor.table_end(dump.offset(), dump.lines_before());
  return true;
}

// Reads the relocation blocks that follow an object's table, up to the
// next object's header or the end of the dump. The lines of a block that
// the visitor does not want are passed over unread.
bool walk_blocks(dump_cursor& dump, part_visitor& visitor, std::string& error) {
  std::string_view line;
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
    if (!wanted) {
      if (!dump.skip_past_empty_line()) return fail(dump, error, "a relocation block ends early");
      continue;
    }
    for (;;) {
      if (!dump.next(line)) return fail(dump, error, "a relocation block ends early");
      if (line.empty()) break;
      std::optional<std::string_view> symbol = relocation_symbol(line);
      if (!symbol) return fail(dump, error, "expected a relocation");
      if (!symbol->empty()) visitor.relocation(*symbol);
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

// A per-item section's size, as far as it is counted (a COFF section's
// size is 32 bits).
uint32_t section_size(uint64_t size) { return static_cast<uint32_t>(std::min<uint64_t>(size, 0x7fffffff)); }

// Whether the name is that of a function's unwind data: ".pdata<S>" or
// ".xdata<S>", which go with the item ".text<S>".
bool is_unwind_data(std::string_view name) {
  return name.size() > 6 && name[0] == '.' && (name.compare(1, 5, "pdata") == 0 || name.compare(1, 5, "xdata") == 0);
}

// The key of the item that unwind data goes with: the key of ".text<S>",
// which is a part of the unwind data's own name; empty when there is none.
std::string_view unwind_item_key(std::string_view name) {
  if (!is_unwind_data(name)) return {};
  std::string_view rest = name.substr(6);  // <S>
  for (std::string_view prefix : item_prefix_table)
    if (starts_with(prefix, ".text") && starts_with(rest, prefix.substr(5))) return rest.substr(prefix.size() - 5);
  return {};
}


// Pass one: the head and the section table of one object, read into a
// section_table; its relocation blocks are passed over.
struct table_collector : part_visitor {
  table_collector(object_file* o, string_pool& n, section_table& t) : obj(o), names(n), table(t) {}

  void header(std::string_view format) override { obj->format = format; }

  void section(const table_entry& entry) override {
    table.rows.push_back({names.copy(entry.name), static_cast<uint32_t>(entry.name.size()),
                          static_cast<uint32_t>(item_prefix_length(entry.name)), entry.size, entry.file_offset});
    table.unwind_candidates = table.unwind_candidates || is_unwind_data(entry.name);
  }

  void table_end(uint64_t blocks_offset, size_t blocks_line) override {
    obj->blocks_offset = blocks_offset;
    obj->blocks_line = blocks_line;
  }

  object_file* obj;
  string_pool& names;
  section_table& table;
};

// What one reader of the relocation blocks finds in its share of the
// objects, for the run to take in the objects' order.
struct relocation_part {
  relocation_part() = default;
  edge_list edges;
  std::vector<node_id> pins;  // each once, in the order first met
  std::unordered_set<node_id> pinned;  // grows with the pins, not with the graph
  bool ok = true;
  std::string error;
};

// Pass two: the relocation blocks of one object after another. It only reads
// the run; what it finds goes to its part. The relocations wait in a small
// batch, so that the map's slots and keys for all of them come from memory
// together instead of one cache miss after another; they are taken in the
// order they came.
struct relocation_collector : part_visitor {
  relocation_collector(const analysis& r, relocation_part& p) : run(r), out(p) {}

  void begin(const object_file* o) {
    obj = o;
    next_section = 0;
    decorated = decorates_symbols(obj->format);
  }

  bool block(std::string_view section) override {
    source = false;
    block_begins = true;
    if (is_debug_section(section) || is_removed(run, section)) return false;
    // The dumper writes the blocks in the order of the table, so the block's
    // section, if it is one of the object's items or their unwind data, is
    // found ahead in the object's list (or, in any other order, behind);
    // unwind data speaks for its item.
    if (item_prefix_length(section) == 0 && !is_unwind_data(section)) return true;
    size_t count = obj->sections.size();
    for (size_t n = 0; n < count; ++n) {
      size_t i = (next_section + n) % count;
      const char* name = obj->sections[i].name;
      if (std::strncmp(name, section.data(), section.size()) != 0 || name[section.size()] != '\0') continue;
      next_section = i + 1;
      source = true;
      source_node = obj->sections[i].node;
      return true;
    }
    return true;
  }

  void relocation(std::string_view symbol) override {
    batch.push_back({symbols.size(), symbol.size(), source_node, 0, 0, 0, source, block_begins});
    symbols.append(symbol);
    block_begins = false;
    if (batch.size() == kBatch) flush();
  }

  // Takes the relocations that wait.
  void flush() {
    const string_map<node_id>& map = run.section_map;
    for (waiting& w : batch) {
      std::string_view key = first_key(symbol_of(w), decorated);
      w.key_begin = static_cast<uint32_t>(key.data() - symbols.data());
      w.key_size = static_cast<uint32_t>(key.size());
      w.hash = hashmap_hash(key);
      map.prefetch_slot(w.hash);
    }
    for (const waiting& w : batch) map.prefetch_key(w.hash);
    for (const waiting& w : batch) {
      if (w.edge && w.block_begins) out.edges.begin_block(w.source);
      std::string_view key(symbols.data() + w.key_begin, w.key_size);
      const node_id* node = find_symbol(run, symbol_of(w), decorated, key, w.hash, scratch);
      if (!node) continue;
      if (w.edge) {
        out.edges.add(*node);
      } else if (out.pinned.insert(*node).second) {
        out.pins.push_back(*node);
      }
    }
    batch.clear();
    symbols.clear();
  }

  struct waiting {
    size_t symbol_begin, symbol_size;  // in `symbols`
    node_id source;
    uint32_t key_begin, key_size;      // the symbol's first key, in `symbols`
    uint32_t hash;      // of that key
    bool edge;          // the block's section is an item: an edge; otherwise a pin
    bool block_begins;  // the first relocation of its block
  };
  std::string_view symbol_of(const waiting& w) const {
    return std::string_view(symbols).substr(w.symbol_begin, w.symbol_size);
  }

  static constexpr size_t kBatch = 32;
  const analysis& run;
  relocation_part& out;
  const object_file* obj = nullptr;
  size_t next_section = 0;  // where the next block's section is looked for in obj->sections
  bool decorated = true;
  bool source = false;        // the block at hand is an item's
  node_id source_node = 0;    // that item's node
  bool block_begins = false;  // no relocation of the block at hand met yet
  std::vector<waiting> batch;
  std::string symbols;  // the waiting relocations' symbols, one after another
  std::string scratch;
};

// Reads the blocks of objects [first, last) from a stream of its own.
void read_part(const std::vector<const object_file*>& objects, size_t first, size_t last, const dump_opener& open,
               const analysis& run, relocation_part& out) {
  if (first == last) return;
  std::FILE* stream = open();
  if (!stream) {
    out.ok = false;
    out.error = "the dump cannot be read again";
    return;
  }
  line_reader lines(stream);
  dump_cursor dump(lines);
  relocation_collector collector(run, out);
  for (size_t i = first; i < last && out.ok; ++i) {
    collector.begin(objects[i]);
    // The head was read on the first pass: straight to the blocks.
    if (!dump.seek(objects[i]->blocks_offset, objects[i]->blocks_line))
      out.ok = fail(dump, out.error, "cannot go back");
    else if (!walk_blocks(dump, collector, out.error))
      out.ok = false;
    else
      collector.flush();
  }
  std::fclose(stream);
}

}  // namespace

bool dump_cursor::peek(std::string_view& line) {
  if (!taken_) {
    line = line_;
    return !at_end_;
  }
  taken_ = false;
  line_offset_ = lines_.offset();
  std::string_view raw;
  if (!lines_.read(raw)) {
    at_end_ = true;
    broken_ = broken_ || lines_.failed();
    line = line_ = {};
    return false;
  }
  ++number_;
  if (lines_.zero_seen()) {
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

bool dump_cursor::skip_past_empty_line() {
  if (!taken_) {
    take();
    if (line_.empty()) return !at_end_;
  }
  bool found = lines_.skip_past_empty_line(number_);
  if (lines_.zero_seen() || lines_.failed()) broken_ = true;
  if (!found || broken_) {
    at_end_ = true;
    line_ = {};
    taken_ = false;  // the end stays where it is
    return false;
  }
  return true;
}

bool dump_cursor::seek(uint64_t offset, size_t lines_before) {
  bool ok = lines_.seek(offset);
  line_ = {};
  taken_ = true;
  at_end_ = !ok;
  broken_ = !ok;
  number_ = lines_before;
  return ok;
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
  return without_stack_size(trim_right(key));
}

std::string_view without_stack_size(std::string_view name) {
  // From the end: the digits, then the "@" (the last one there is).
  size_t digits = name.size();
  while (digits > 0 && is_digit(name[digits - 1])) --digits;
  return digits < name.size() && digits > 0 && name[digits - 1] == '@' ? name.substr(0, digits - 1) : name;
}

std::string_view first_key(std::string_view symbol, bool decorated) {
  return decorated ? symbol_key(symbol) : symbol.substr(item_prefix_length(symbol));
}

bool decorates_symbols(std::string_view format) {
  return (starts_with(format, "pe") || starts_with(format, "coff")) && ends_with(format, "-i386");
}

const node_id* find_symbol(const analysis& run, std::string_view symbol, bool decorated, std::string& scratch) {
  std::string_view key = first_key(symbol, decorated);
  return find_symbol(run, symbol, decorated, key, hashmap_hash(key), scratch);
}

const node_id* find_symbol(const analysis& run, std::string_view symbol, bool decorated, std::string_view key,
                           uint32_t key_hash, std::string& scratch) {
  auto find = [&](std::string_view k) -> const node_id* { return k.empty() ? nullptr : run.section_map.find(k); };
  const node_id* node = key.empty() ? nullptr : run.section_map.find(key, key_hash);
  // Decorated: failing the key without decoration, the symbol as written.
  if (!node && decorated && symbol != key) node = find(symbol);
  // A constant that the assembler wrapper gave a section of its own is
  // ".rdata$$<name>", its key "$<name>".
  if (!node) node = find(scratch.assign("$").append(symbol));
  // The symbol of a function's unwind data stands for the function.
  if (!node) node = find(unwind_item_key(symbol));
  return node;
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

bool read_section_table(object_file* obj, dump_cursor& dump, string_pool& names, section_table& table,
                        std::string& error) {
  table.rows.clear();
  table.unwind_candidates = false;
  table_collector collector(obj, names, table);
  return walk_head(dump, obj->path, collector, error) && walk_blocks(dump, collector, error);
}

void take_section_table(object_file* obj, const section_table& table, analysis& run) {
  using row = section_table::row;
  auto full_name = [](const row& r) { return std::string_view(r.name, r.length); };
  auto is_item = [](const row& r) { return r.prefix > 0 && r.length > r.prefix; };
  auto key = [&](const row& r) { return full_name(r).substr(r.prefix); };
  // Items first, so that their unwind data finds their nodes wherever it
  // stands. The map's slots for all of them are asked for from memory first,
  // then the keys that stand there; then they go in.
  string_map<node_id>& map = run.section_map;
  std::vector<uint32_t> hashes(table.rows.size());
  std::vector<node_id> nodes(table.rows.size());
  for (size_t i = 0; i < table.rows.size(); ++i) {
    if (!is_item(table.rows[i])) continue;
    hashes[i] = hashmap_hash(key(table.rows[i]));
    map.prefetch_slot(hashes[i]);
  }
  for (size_t i = 0; i < table.rows.size(); ++i)
    if (is_item(table.rows[i])) map.prefetch_key(hashes[i]);
  std::unordered_set<std::string_view> items;  // the item names, when unwind data needs them
  for (size_t i = 0; i < table.rows.size(); ++i) {
    const row& r = table.rows[i];
    if (!is_item(r)) continue;
    if (table.unwind_candidates) items.insert(full_name(r));
    if (!is_removed(run, full_name(r))) nodes[i] = add_section(run, r.name, key(r), hashes[i]);
  }
  std::string item;  // the item's name of the unwind data at hand
  obj->sections.reserve(obj->sections.size() + table.rows.size());
  for (size_t i = 0; i < table.rows.size(); ++i) {
    const row& r = table.rows[i];
    std::string_view name = full_name(r);
    if (is_removed(run, name)) {
      obj->removals.push_back({r.name, r.size});
      continue;
    }
    // A section named exactly as an item prefix has no key; it is kept.
    if (is_item(r)) {
      obj->sections.push_back({r.name, nodes[i], section_size(r.size), false});
      continue;
    }
    if (table.unwind_candidates && is_unwind_data(name) && items.count(item.assign(".text").append(name.substr(6)))) {
      // Unwind data goes with its item, removed by --rems too.
      if (is_removed(run, item))
        obj->removals.push_back({r.name, r.size});
      else
        obj->sections.push_back({r.name, *find_node(run, unwind_item_key(name)), section_size(r.size), true});
      continue;
    }
    if (name == ".drectve") {
      obj->directives_offset = r.file_offset;
      obj->directives_size = r.size;
    }
    if (r.size != 0 && !is_debug_section(name)) obj->has_other_content = true;
  }
}

bool read_section_list(object_file* obj, dump_cursor& dump, analysis& run, std::string& error) {
  section_table table;
  if (!read_section_table(obj, dump, run.names, table, error)) return false;
  take_section_table(obj, table, run);
  return true;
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

bool read_relocations(const cursor_list<object_file*>& object_list, const dump_opener& open, analysis& run,
                      std::string& error, unsigned parts) {
  std::vector<const object_file*> objects(object_list.begin(), object_list.end());
  if (parts == 0) parts = job_count();
  parts = static_cast<unsigned>(std::max<size_t>(1, std::min<size_t>(parts, objects.size())));
  // Shares of about the same number of bytes: object i's blocks end where
  // object i + 1's begin.
  std::vector<size_t> bounds{0};
  if (parts > 1) {
    uint64_t first = objects.front()->blocks_offset, span = objects.back()->blocks_offset - first;
    for (size_t i = 1; i < objects.size() && bounds.size() < parts; ++i)
      if (objects[i]->blocks_offset - first >= span * bounds.size() / parts) bounds.push_back(i);
  }
  bounds.push_back(objects.size());
  run.section_map.use_filter();
  std::vector<relocation_part> found;
  found.reserve(bounds.size() - 1);
  for (size_t p = 0; p + 1 < bounds.size(); ++p) found.emplace_back();
  const analysis& reading = run;
  run_in_parallel(static_cast<unsigned>(found.size()), [&](unsigned p) {
    read_part(objects, bounds[p], bounds[p + 1], open, reading, found[p]);
  });
  for (relocation_part& part : found) {
    if (!part.ok) {
      error = part.error;
      return false;
    }
    run.graph.add_edges(std::move(part.edges));
    for (node_id node : part.pins) pin_section(run, node);
  }
  run.graph.finish();
  for (node_id node : run.pinned_list) mark_section(run.graph, node, MARK_PINNED);
  return true;
}
