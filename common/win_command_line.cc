/*
 * Joins arguments into a Windows command line and splits such a line again. Both directions treat
 * the first word, the program's name, apart: backslashes are plain there, and quotes only group.
 * For the other arguments, a run of backslashes has a special meaning only when a double quote
 * follows it, so both sides count whole runs before deciding.
 */
#include "common/win_command_line.h"

std::string quote_windows_argument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == '\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      // These backslashes stand before the closing quote, so they are doubled to keep it from
      // being escaped: "a b\" is written with two backslashes at its end.
      out.append(backslashes * 2, '\\');
      break;
    }
    if (arg[i] == '"') {
      // Doubled for themselves, plus one for the quote: one backslash before a quote becomes
      // three.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    out += arg[i];
  }
  out += '"';
  return out;
}

std::string windows_command_line(const std::vector<std::string>& argv) {
  std::string line;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) {
      line += ' ';
      line += quote_windows_argument(argv[i]);
    } else if (argv[0].find_first_of(" \t") != std::string::npos || argv[0].empty()) {
      line += '"' + argv[0] + '"';
    } else {
      line += argv[0];
    }
  }
  return line;
}

std::vector<std::string> split_windows_command_line(std::string_view line) {
  std::vector<std::string> args;
  size_t i = 0;
  // The program's name: up to the next blank, or inside double quotes.
  std::string name;
  bool quoted = false;
  for (; i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      break;
    } else {
      name += c;
    }
  }
  // Pushed even for an empty line, so the result has at least one element.
  args.push_back(name);
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool in_quotes = false;
    while (i < line.size()) {
      char c = line[i];
      if (!in_quotes && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        size_t backslashes = 0;
        while (i < line.size() && line[i] == '\\') {
          ++backslashes;
          ++i;
        }
        if (i < line.size() && line[i] == '"') {
          // Each pair gives one backslash. Three before a quote give one backslash and a literal
          // quote; two give one backslash, and the quote is left for the next round, where it
          // opens or closes quoting.
          arg.append(backslashes / 2, '\\');
          if (backslashes % 2) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(backslashes, '\\');
        }
        continue;
      }
      if (c == '"') {
        // Inside quotes, a doubled quote stands for one.
        if (in_quotes && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        // The quote itself adds nothing to arg, but the argument exists already, so "" alone gives
        // an empty one.
        in_quotes = !in_quotes;
        ++i;
        continue;
      }
      arg += c;
      ++i;
    }
    args.push_back(arg);
  }
  return args;
}
