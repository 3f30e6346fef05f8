/*
 * Pulls symbol names out of linker directives, module-definition text and symbol expressions.
 * Directives and definition lines go through one splitter, so blanks and double quotes mean the
 * same in both; expressions are scanned by character class instead. No state is kept between
 * calls, and names come back as copies, in the order of the text and with duplicates left in.
 */
#include "sectrim/model/exports.h"

#include "common/platform.h"
#include "common/text.h"

namespace {

// The directive's words: blanks separate them, double quotes group.
std::vector<std::string> directive_words(std::string_view text) {
  // `any` tells an empty quoted word from no word at all: "" yields an empty string, while a run
  // of blanks yields nothing. Quotes may open inside a word, so -export:"a b",data is the single
  // word -export:a b,data. An unclosed quote runs to the end of the text.
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, any = false;
  for (char c : text) {
    if (c == '"') {
      quoted = !quoted;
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

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '$' || c == '@' || c == '?';
}

bool equals_word(std::string_view a, std::string_view b) { return equals_nocase(a, b); }

}  // namespace

std::vector<std::string> exported_names(std::string_view directives) {
  std::vector<std::string> names;
  for (const std::string& word : directive_words(directives)) {
    // Eight is the sign plus the seven characters of "export:", so the substr(8) below cannot go
    // out of range.
    if (word.size() < 8 || (word[0] != '-' && word[0] != '/') || !equals_nocase(word.substr(1, 7), "export:"))
      continue;
    std::string name = word.substr(8);
    // Options are cut off before "=" is looked for: "-export:foo=bar,data" becomes "foo=bar", then
    // "bar".
    name = name.substr(0, name.find(','));
    size_t equals = name.find('=');
    if (equals != std::string::npos) name = name.substr(equals + 1);
    if (!name.empty()) names.push_back(name);
  }
  return names;
}

std::string directive_that_loads(std::string_view directives) {
  for (const std::string& word : directive_words(directives)) {
    if (word.size() < 2 || (word[0] != '-' && word[0] != '/')) continue;
    // The size test asks for at least one character after the colon, so a bare "-include:" does
    // not count.
    for (std::string_view option : {"include:", "includeoptional:", "defaultlib:"})
      if (word.size() > option.size() + 1 && equals_nocase(word.substr(1, option.size()), option)) return word;
  }
  return {};
}

std::vector<std::string> def_file_exports(std::string_view text) {
  static constexpr std::string_view SECTIONS[] = {"NAME", "LIBRARY", "DESCRIPTION", "STACKSIZE", "HEAPSIZE",
                                                  "CODE", "DATA", "SECTIONS", "VERSION", "IMPORTS", "BASE"};
  std::vector<std::string> names;
  bool in_exports = false;
  while (!text.empty()) {
    // A last line without a newline gives npos: the whole rest is taken and the text becomes
    // empty, which ends the loop.
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    line = line.substr(0, line.find(';'));  // a comment
    std::vector<std::string> words = directive_words(line);
    if (words.empty()) continue;
    if (equals_word(words[0], "EXPORTS")) {
      in_exports = true;
      // An entry may share the line with EXPORTS; with the keyword gone, the rest is read like any
      // other entry.
      words.erase(words.begin());
      if (words.empty()) continue;
    } else {
      bool other = false;
      for (std::string_view s : SECTIONS) other = other || equals_word(words[0], s);
      // "DATA" alone starts a section; after a name it is a keyword.
      if (other) {
        in_exports = false;
        continue;
      }
    }
    if (!in_exports) continue;
    std::string name = words[0];
    size_t equals = name.find('=');
    // With blanks around the sign, "f = g" arrives as three words and is joined to "f=g", so that
    // one path handles both spellings.
    if (equals == std::string::npos && words.size() >= 3 && words[1] == "=") name += "=" + words[2];
    equals = name.find('=');
    if (equals != std::string::npos) {
      std::string internal = name.substr(equals + 1);
      // A forwarder names a function of another DLL.
      if (internal.find('.') != std::string::npos) continue;
      name = internal;
    }
    // Only the first word, or the internal name, is used, so a later ordinal or keyword is dropped
    // unread.
    if (!name.empty() && name[0] != '@') names.push_back(name);
  }
  return names;
}

std::vector<std::string> expression_symbols(std::string_view expression) {
  std::vector<std::string> names;
  size_t i = 0;
  while (i < expression.size()) {
    if (!is_name_char(expression[i])) {
      ++i;
      continue;
    }
    // The whole run is taken before it is judged, so "0x10" is one number and never yields "x10".
    size_t begin = i;
    while (i < expression.size() && is_name_char(expression[i])) ++i;
    std::string_view word = expression.substr(begin, i - begin);
    bool number = word[0] >= '0' && word[0] <= '9';
    // A function of the expression language, not a symbol.
    bool call = i < expression.size() && skip_space(expression.substr(i)).substr(0, 1) == "(";
    // "ALIGN (x, 8)" gives only x: ALIGN is followed by a parenthesis, blanks allowed, and 8
    // starts with a digit.
    if (!number && !call) names.emplace_back(word);
  }
  return names;
}

bool read_def_file_exports(const std::string& path, std::vector<std::string>& names, std::string& why) {
  mapped_file file;
  std::string error;
  if (!file.open(path, error)) {
    why = "could not read " + path + ": " + error;
    return false;
  }
  // Replaces what the caller had in `names`; on failure it is left as it was. The strings own
  // their text, so they outlive the mapping.
  names = def_file_exports(file.bytes());
  return true;
}
