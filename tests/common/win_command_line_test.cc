/*
 * Checks the quoting that joins arguments into one Windows command line, and the splitting that
 * takes it apart again. Backslashes are the hard part: they count as escapes only in front of a
 * double quote.
 */
#include "common/win_command_line.h"

#include <gtest/gtest.h>

namespace {

TEST(WindowsCommandLine, QuotingRules) {
  // A blank, a tab, a double quote or an empty argument calls for quotes. In a\"b the backslash is
  // doubled and one more escapes the quote, which makes three.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "back\\slash"},                  // no quotes needed: backslashes stay single
      {"dir with blank\\", "\"dir with blank\\\\\""},  // doubled before the closing quote
      {"a\\\"b", "\"a\\\\\\\"b\""},                    // doubled before an escaped quote
      {"a\\\\b c", "\"a\\\\b c\""},                    // not before a quote: as they are
      {"%PATH%", "%PATH%"},
      {"^&|<>", "^&|<>"},
      {"*", "*"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
  };
  for (const auto& [arg, quoted] : cases) EXPECT_EQ(quote_windows_argument(arg), quoted) << arg;
}

TEST(WindowsCommandLine, EveryArgumentArrivesExactly) {
  const std::vector<std::string> argv = {
      "C:\\Program Files\\tool.exe", "plain", "", "a b", "\"", "\\\"", "trail\\", "trail\\\\", "\\\\server\\share",
      "mid\\\"dle", "%TEMP%", "^&|<>", "*?", "tab\tand\nline", "\xe6\x97\xa5\xe6\x9c\xac", "\"quoted\"", " ",
  };
  // The list mixes quotes, trailing backslashes and an empty argument, where an error would shift
  // or merge the neighbours.
  std::string line = windows_command_line(argv);
  EXPECT_EQ(split_windows_command_line(line), argv) << line;
  // The path has 25 characters; two quotes and the blank after them make 28.
  EXPECT_EQ(line.substr(0, 28), "\"C:\\Program Files\\tool.exe\" ");
}

TEST(WindowsCommandLine, SplitsAsTheRuntimeDoes) {
  // Before a quote, two backslashes give one: three leave a backslash and a literal quote, two
  // leave a backslash and a quote that opens or closes. A doubled quote inside quotes stands for
  // one quote.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"prog a b", {"prog", "a", "b"}},
      {"\"my prog\" \"a b\" c", {"my prog", "a b", "c"}},
      {"p a\\\\\\\"b", {"p", "a\\\"b"}},
      {"p a\\\\\"b c\"", {"p", "a\\b c"}},
      {"p \"a\"\"b\"", {"p", "a\"b"}},
      {"p \"\" x", {"p", "", "x"}},
      {"C:\\dir\\prog.exe x\\y", {"C:\\dir\\prog.exe", "x\\y"}},
  };
  for (const auto& [line, args] : cases) EXPECT_EQ(split_windows_command_line(line), args) << line;
}

}  // namespace
