/*
 * Turns the linker directives stored in an object file into symbol names, and sets mark bits on
 * the graph nodes that names lead to. read_directives loads the raw text from the place
 * take_section_table recorded, and exported_names picks the names out of it. The marking functions
 * look names up in the run, so its sections must be taken in first; a name without a node is
 * passed over silently.
 */
#include "sectrim/exports.h"

#include <cstdio>

#include "common/platform.h"
#include "common/text.h"
#include "sectrim/dump_reader.h"

namespace {

// The directive's words: blanks separate them, double quotes group.
std::vector<std::string> directive_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, any = false;
  for (char c : text) {
    if (c == '"') {
      quoted = !quoted;
      // A quote alone starts a word, so "" gives an empty word.
      any = true;
    } else if (!quoted && (is_space(static_cast<unsigned char>(c)) || c == '\0')) {
      if (any) words.push_back(word);
      word.clear();
      any = false;
    } else {
      word += c;
      any = true;
    }
  }
  if (any) words.push_back(word);
  return words;
}

}  // namespace

std::vector<std::string> exported_names(std::string_view directives) {
  std::vector<std::string> names;
  for (const std::string& word : directive_words(directives)) {
    if (word.size() < 8 || (word[0] != '-' && word[0] != '/') || !equals_nocase(word.substr(1, 7), "export:"))
      continue;
    std::string name = word.substr(8);
    // "/export:f=g,data" is cut to "f=g", then to "g", the internal name.
    name = name.substr(0, name.find(','));
    size_t equals = name.find('=');
    if (equals != std::string::npos) name = name.substr(equals + 1);
    if (!name.empty()) names.push_back(name);
  }
  return names;
}

bool read_directives(const object_file& obj, std::string& directives, std::string& why) {
  directives.assign(obj.directives_size, '\0');
  std::FILE* file = open_file(obj.path, "rb");
  // A short read counts as failure; an empty section reads zero bytes and succeeds.
  bool ok = file && seek_file(file, obj.directives_offset) &&
            std::fread(directives.data(), 1, directives.size(), file) == directives.size();
  if (file) std::fclose(file);
  if (!ok) why = "could not read the linker directives of " + obj.path;
  return ok;
}

void mark_root(analysis& run, std::string_view name, uint32_t bits) {
  // The exact spelling wins; later forms are tried only when it finds nothing.
  const node_id* node = find_node(run, name);
  if (!node) node = find_node(run, symbol_key(name));
  if (!node) node = find_node(run, "$" + std::string(name));
  if (node) mark_section(run.graph, *node, bits);
}

void mark_export(analysis& run, std::string_view name, bool decorated, uint32_t bits) {
  if (decorated) {
    // "@f@8" becomes "@f" here and "f" below; "@8" is left alone, as stripping would empty it.
    if (name.rfind('@') != 0) name = without_stack_size(name);
    if (starts_with(name, "@")) name.remove_prefix(1);
  }
  const node_id* node = find_node(run, name);
  if (!node) node = find_node(run, "$" + std::string(name));
  if (node) mark_section(run.graph, *node, bits);
}
