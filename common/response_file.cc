/*
 * Reads and writes response files. expand_response_files replaces each readable "@file" in place
 * with the words that split_response_text finds in it. In the other direction, fit_command_line
 * moves arguments that are too long for the host into such a file, one to a line, escaped by
 * quote_response_argument so that the splitter gives them back.
 */
#include "common/response_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/platform.h"
#include "common/text.h"

namespace {

// As many expansions as the GNU tools allow before they give up on a loop.
constexpr int MAX_EXPANSIONS = 2000;

bool read_whole_file(const std::string& path, std::string& text) {
  std::FILE* file = open_file(path, "rb");
  if (!file) return false;
  char buffer[1 << 16];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
  // fread returns 0 both at the end and on an error; only ferror tells them apart.
  bool ok = !std::ferror(file);
  std::fclose(file);
  return ok;
}

bool needs_escape(char c) {
  return is_space(static_cast<unsigned char>(c)) || c == '\\' || c == '"' || c == '\'';
}

}  // namespace

std::vector<std::string> split_response_text(std::string_view text) {
  std::vector<std::string> args;
  size_t i = 0;
  auto skip = [&] {
    while (i < text.size() && is_space(static_cast<unsigned char>(text[i]))) ++i;
  };
  skip();
  while (i < text.size()) {
    std::string arg;
    bool single = false, dbl = false, escaped = false;
    for (; i < text.size(); ++i) {
      char c = text[i];
      // Tested before the quotes, so a backslash also works inside both kinds of them. One at the
      // very end of the text has nothing to escape and is dropped.
      if (escaped) {
        arg += c;
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (single) {
        if (c == '\'') single = false; else arg += c;
      } else if (dbl) {
        if (c == '"') dbl = false; else arg += c;
      } else if (is_space(static_cast<unsigned char>(c))) {
        // A blank outside quotes ends the word; i stays on it for skip.
        break;
      } else if (c == '\'') {
        single = true;
      } else if (c == '"') {
        dbl = true;
      } else {
        arg += c;
      }
    }
    // Pushed even when empty, so a quoted "" yields an empty argument.
    args.push_back(std::move(arg));
    skip();
  }
  return args;
}

std::vector<std::string> expand_response_files(const std::vector<std::string>& args) {
  std::vector<std::string> out(args);
  int expansions = 0;
  for (size_t i = 0; i < out.size();) {
    // A lone "@" names no file and stays. Once the limit is reached, the remaining "@file"
    // arguments also stay as they are, which ends a file that names itself.
    if (out[i].size() < 2 || out[i][0] != '@' || expansions >= MAX_EXPANSIONS) {
      ++i;
      continue;
    }
    std::string text;
    std::string path = out[i].substr(1);
    if (!read_whole_file(path, text)) {
      ++i;
      continue;
    }
    ++expansions;
    std::vector<std::string> inner = split_response_text(text);
    // i does not move: the first inserted argument takes this place, and after an empty file the
    // next old argument does.
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(i));
    // The inserted arguments are looked at again, so nested files expand.
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(i), inner.begin(), inner.end());
  }
  return out;
}

std::string quote_response_argument(std::string_view arg) {
  // Without the quotes an empty argument would vanish among the white space.
  if (arg.empty()) return "\"\"";
  std::string out;
  out.reserve(arg.size());
  for (char c : arg) {
    if (needs_escape(c)) out += '\\';
    out += c;
  }
  return out;
}

std::vector<std::string> fit_command_line(const std::vector<std::string>& argv, const std::string& path,
                                          bool& wrote_file, std::string& error) {
  wrote_file = false;
  if (command_line_fits(argv)) return argv;
  std::FILE* file = create_temp_file(path, error);
  if (!file) return {};
  // Set as soon as the file exists, so the caller knows of it even when a write below fails.
  wrote_file = true;
  bool ok = true;
  for (size_t i = 1; i < argv.size() && ok; ++i) {
    std::string line = quote_response_argument(argv[i]);
    line += '\n';
    ok = std::fwrite(line.data(), 1, line.size(), file) == line.size();
  }
  // Buffered bytes may reach the disk only here, so a full disk can first show in fclose.
  if (std::fclose(file) != 0) ok = false;
  if (!ok) {
    error = path + ": " + std::strerror(errno);
    return {};
  }
  return {argv[0], "@" + path};
}
