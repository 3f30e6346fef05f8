#include "sectrim/dump_reader.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "common/toolname.h"

namespace {

const char* const MSG_BAD_RELOCATION_HEADER = "ERROR: file with relocation table has invalid format!\n";

// Splits `text` into at most `max` words at `sep`; separators before and
// between words are skipped. Returns the number of words found.
size_t split_words(std::string_view text, char sep, std::string_view* words, size_t max) {
  size_t count = 0;
  size_t i = 0;
  while (count < max) {
    while (i < text.size() && text[i] == sep) ++i;
    if (i == text.size()) break;
    size_t start = i;
    while (i < text.size() && text[i] != sep) ++i;
    words[count++] = text.substr(start, i - start);
  }
  return count;
}

std::string_view first_word(std::string_view text, char sep) {
  std::string_view word;
  split_words(text, sep, &word, 1);
  return word;
}

std::string_view trim_right(std::string_view text) {
  while (!text.empty() && is_space(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

bool all_of(std::string_view text, bool (*pred)(char)) {
  for (char c : text)
    if (!pred(c)) return false;
  return !text.empty();
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_zero(char c) { return c == '0'; }
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The object named by an object header line; a drive's colon does not end it.
std::string_view object_name(std::string_view line) {
  if (line.size() >= 2 && is_ascii_letter(line[0]) && line[1] == ':') {
    size_t colon = line.find(':', 2);
    return line.substr(0, colon);
  }
  return first_word(line, ':');
}

bool in_list(cursor_list* names, std::string_view name) {
  list_rewind(names);
  while (list_next(names))
    if (name == static_cast<const char*>(list_current(names))) return true;
  return false;
}

// A line of the object's section table: index, name, size, ...
void read_table_line(object_file* obj, std::string_view line, analysis& run, bool& past_table) {
  std::string_view words[3];
  size_t count = split_words(line, ' ', words, 3);
  if (words[0] == "RELOCATION") past_table = true;
  size_t prefix = count >= 2 ? item_prefix_length(words[1]) : 0;
  // A section named exactly as an item prefix has no key; it is kept.
  if (prefix > 0 && words[1].size() > prefix) {
    list_insert(obj->sections, run.names.copy(words[1]));
    return;
  }
  if (past_table || !all_of(words[0], is_digit)) return;
  bool empty = count >= 3 && all_of(words[2], is_zero);
  if (!empty && !(count >= 2 && in_list(run.removal_list, words[1]))) obj->has_other_content = true;
}

// Reads the relocation lines of one block up to its closing empty line.
// Returns false when the dump ended first.
bool read_block(line_reader& dump, analysis& run, section_node* source) {
  std::optional<edge_writer> edges;
  if (source) edges.emplace(run, source);
  std::string dollar_key;
  std::string_view line;
  while (dump.read(line)) {
    std::string_view text = skip_space(line);
    if (text.empty()) return true;
    std::string_view words[3];
    if (split_words(text, ' ', words, 3) < 3) continue;
    // A symbol that names no section by its key may name one as written
    // (x86-64 names have no leading "_" to drop) or, for a constant that the
    // assembler wrapper gave a section of its own, by "$" and the name.
    std::string_view key = symbol_key(words[2]);
    section_node* node = find_section(run, key);
    if (!node) {
      std::string_view written = trim_right(words[2]);
      if (written != key) node = find_section(run, written);
      if (!node) node = find_section(run, dollar_key.assign("$").append(written));
    }
    if (!node) continue;
    if (edges)
      edges->add(node);
    else
      pin_section(run, node);
  }
  return false;
}

}  // namespace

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

void read_section_list(object_file* obj, line_reader& dump, analysis& run) {
  enum { SEEK_OBJECT, SEEK_TABLE, IN_TABLE } state = SEEK_OBJECT;
  bool past_table = false;
  std::string_view line;
  while (dump.read(line)) {
    std::string_view text = skip_space(line);
    if (text.empty()) {
      if (state == IN_TABLE) return;
      continue;
    }
    if (state == SEEK_OBJECT) {
      if (object_name(text) == obj->path) state = SEEK_TABLE;
    } else if (state == SEEK_TABLE) {
      if (equals_nocase(first_word(text, ':'), "SECTIONS")) {
        dump.read(line);  // the column headings
        state = IN_TABLE;
        obj->table_found = true;
      }
    } else {
      read_table_line(obj, text, run, past_table);
    }
  }
}

void read_relocations(cursor_list* object_list, line_reader& dump, analysis& run) {
  if (run.section_map) hashmap_destroy(run.section_map);
  if (run.pinned_list) list_destroy(run.pinned_list);
  run.section_map = hashmap_create(8);
  run.pinned_list = list_create();

  // One node for each section key.
  size_t entries = 0;
  list_for_each<object_file>(object_list, [&](object_file* obj) { entries += list_count(obj->sections); });
  run.keys = std::make_unique<key_filter>(entries);
  list_for_each<object_file>(object_list, [&](object_file* obj) {
    list_rewind(obj->sections);
    while (list_next(obj->sections)) {
      char* name = static_cast<char*>(list_current(obj->sections));
      char* key = name + item_prefix_length(name);
      list_set_current(obj->sections, key);
      if (*key && !find_section(run, key)) {
        hashmap_insert(run.section_map, run.new_node(name), key);
        run.keys->add(key);
      }
    }
  });

  // The relocation blocks.
  std::string_view line;
  while (dump.read(line)) {
    std::string_view header = first_word(skip_space(line), ':');
    if (!starts_with(header, "RELOCATION")) continue;
    size_t open = header.size() > 11 ? header.find('[', 11) : std::string_view::npos;
    if (open == std::string_view::npos || open + 1 == header.size()) {
      std::fputs(MSG_BAD_RELOCATION_HEADER, stderr);
      return;
    }
    std::string_view name = header.substr(open + 1);
    name.remove_prefix(item_prefix_length(name));
    std::string_view key = first_word(name, ']');
    if (key.empty()) {
      std::fputs(MSG_BAD_RELOCATION_HEADER, stderr);
      return;
    }
    if (in_list(run.removal_list, key)) {
      run.removal_seen = true;
      continue;
    }
    section_node* source = find_section(run, key);
    if (!dump.read(line)) break;  // the column headings
    if (!read_block(dump, run, source)) break;
  }

  list_for_each<section_node>(run.pinned_list, [](section_node* node) { mark_section(node, MARK_PINNED); });
}
