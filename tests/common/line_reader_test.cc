/*
 * Feeds line_reader from temporary files and compares the lines it returns, line feeds included,
 * with the ones written. Empty input, a last line without a line feed and lines of very different
 * lengths are covered.
 */
#include "common/line_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>


namespace {

// Copies each line out of its view, so the result does not depend on how long the reader keeps
// those bytes.
std::vector<std::string> read_all(line_reader& reader) {
  std::vector<std::string> lines;
  std::string_view line;
  while (reader.read(line)) lines.emplace_back(line);
  return lines;
}

std::FILE* stream_of(const std::string& text) {
  std::FILE* f = std::tmpfile();
  std::fwrite(text.data(), 1, text.size(), f);
  // Without the rewind, reading would start at the end of what was just written.
  std::rewind(f);
  return f;
}

TEST(LineReader, WholeLinesOfAnyLengthWithTheirLineFeeds) {
  std::string long_line(200000, 'x');
  std::FILE* f = stream_of("a\n\n" + long_line + "\nlast");
  line_reader reader(f);
  std::vector<std::string> expected{"a\n", "\n", long_line + "\n", "last"};
  EXPECT_EQ(read_all(reader), expected);
  EXPECT_TRUE(reader.at_end());
  std::string_view line;
  EXPECT_FALSE(reader.read(line));
  std::fclose(f);
}

TEST(LineReader, EmptyInput) {
  std::FILE* f = stream_of("");
  line_reader reader(f);
  std::string_view line;
  EXPECT_FALSE(reader.read(line));
  EXPECT_TRUE(line.empty());
  std::fclose(f);
}

TEST(LineReader, LinesAcrossBufferBoundaries) {
  std::string text;
  std::vector<std::string> expected;
  for (int i = 0; i < 30000; ++i) {
    // Lengths run from 0 to 16 before the line feed, so line ends fall at shifting offsets: i = 20
    // gives "uuu". The whole text is about 270,000 bytes.
    expected.push_back(std::string(i % 17, 'a' + i % 26) + "\n");
    text += expected.back();
  }
  std::FILE* f = stream_of(text);
  line_reader reader(f);
  EXPECT_EQ(read_all(reader), expected);
  std::fclose(f);
}

}  // namespace
