/*
 * Covers response files in both directions: splitting their text and expanding "@file" arguments,
 * and writing a command that is too long into such a file. What the quoting writes, the splitting
 * must give back unchanged, since a long command reaches its tool that way.
 */
#include "common/response_file.h"

#include <gtest/gtest.h>

#include "common/platform.h"
#include "tests/support/temp_dir.h"

namespace {

using args_t = std::vector<std::string>;

TEST(ResponseText, GnuQuotingRules) {
  // Quoted and bare pieces that touch form one argument, so 'it''s' gives its. A pair of quotes
  // with nothing inside is an empty argument, while empty text gives none. A backslash at the very
  // end has nothing to escape and is dropped.
  const std::pair<std::string, args_t> cases[] = {
      {"", {}},
      {" \n\t ", {}},
      {"a b\tc\nd\r\ne", {"a", "b", "c", "d", "e"}},
      {"'a b' \"c d\"", {"a b", "c d"}},
      {"'it''s' \"say \\\"hi\\\"\"", {"its", "say \"hi\""}},
      {"a\\ b c\\\\d \\'e", {"a b", "c\\d", "'e"}},
      {"\"\" ''", {"", ""}},
      {"x'y z'w", {"xy zw"}},
      {"'single \"double\" inside'", {"single \"double\" inside"}},
      {"trailing\\", {"trailing"}},
  };
  for (const auto& [text, args] : cases) EXPECT_EQ(split_response_text(text), args) << text;
}

TEST(ResponseText, QuotingRoundTrips) {
  args_t args{"plain", "", "a b", "tab\there", "q\"uote", "it's", "back\\slash", "trail\\", "new\nline", "%^&|<>*", "\xc3\xa9"};
  std::string text;
  // The line feed separates the arguments, so one that is empty or holds a line feed survives only
  // if it is quoted.
  for (const std::string& a : args) text += quote_response_argument(a) + "\n";
  EXPECT_EQ(split_response_text(text), args);
}

TEST(ExpandResponseFiles, NestedFilesAndUnreadableOnes) {
  temp_dir dir;
  // "/" binds tighter than "+", so the path is built first and the text joined to it.
  write_file(dir / "outer", "-o 'out put.exe' @" + dir / "inner" + " last");
  write_file(dir / "inner", "a.o\n--ddis\n");
  write_file(dir / "loop", "@" + dir / "loop");
  // The last three name no readable file: one is missing, one has no name and one is a folder.
  // They must stay as they were given.
  args_t in{"first", "@" + dir / "outer", "@" + dir / "missing", "@", "@" + dir.path()};
  EXPECT_EQ(expand_response_files(in),
            (args_t{"first", "-o", "out put.exe", "a.o", "--ddis", "last", "@" + dir / "missing", "@", "@" + dir.path()}));
  // A file that names itself ends after a bounded number of expansions.
  args_t looped = expand_response_files({"@" + dir / "loop"});
  EXPECT_EQ(looped, args_t{"@" + dir / "loop"});
}

TEST(FitCommandLine, LongCommandsGoThroughAResponseFile) {
  temp_dir dir;
  std::string rsp = dir / "rsp";
  // Starts out true so that the check below proves the call clears it.
  bool wrote = true;
  std::string error;
  args_t short_command{"ld", "a.o"};
  EXPECT_EQ(fit_command_line(short_command, rsp, wrote, error), short_command);
  EXPECT_FALSE(wrote);

  args_t long_command{"ld"};
  // The 60,000 names come to about 1.7 million characters, and their blanks make the file depend
  // on quoting.
  for (int i = 0; i < 60000; ++i) long_command.push_back("dir with blank/object " + std::to_string(i) + ".o");
  args_t fitted = fit_command_line(long_command, rsp, wrote, error);
  EXPECT_TRUE(wrote);
  ASSERT_EQ(fitted, (args_t{"ld", "@" + rsp}));
  // The tool's name stays on the command line and is not in the file, so it is put back before
  // comparing.
  args_t back{"ld"};
  for (const std::string& a : split_response_text(read_file(rsp))) back.push_back(a);
  EXPECT_EQ(back, long_command);
  remove_temp_file(rsp);
  EXPECT_FALSE(file_exists(rsp));
}

}  // namespace
