#include "common/line_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/platform.h"
#include "tests/support/temp_dir.h"

namespace {

std::vector<std::string> read_all(line_reader& reader) {
  std::vector<std::string> lines;
  std::string_view line;
  while (reader.read(line)) lines.emplace_back(line);
  return lines;
}

std::FILE* stream_of(const std::string& text) {
  std::FILE* f = std::tmpfile();
  std::fwrite(text.data(), 1, text.size(), f);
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

  EXPECT_TRUE(reader.seek(0));
  EXPECT_EQ(read_all(reader), expected);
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
    expected.push_back(std::string(i % 17, 'a' + i % 26) + "\n");
    text += expected.back();
  }
  std::FILE* f = stream_of(text);
  line_reader reader(f);
  EXPECT_EQ(read_all(reader), expected);
  std::fclose(f);
}

// Skipping to the next empty line consumes and counts exactly what reading
// line by line (a line feed, then a carriage return, taken off) would, and
// leaves the reader where that would.
TEST(LineReader, SkipPastEmptyLineAsReadingLineByLine) {
  std::string many;
  for (int i = 0; i < 40000; ++i) many += std::string(i % 13 + 1, 'r') + "\n";
  const std::string cases[] = {
      "a\nb\n\nnext\n",   "\nnext\n",          "a\r\n\r\nnext\r\n", "a\nb",       "a\n\r",
      "a\n",              "",                   "a\n\n",             "x\n\r \n\nn", "\r\n",
      std::string(300000, 'x') + "\n\nafter\n",  many + "\nafter\n",  many,
  };
  for (const std::string& text : cases) {
    // The line-by-line way.
    std::FILE* f = stream_of(text);
    line_reader by_line(f);
    size_t expected_lines = 0;
    bool expected_found = false;
    std::string_view line;
    while (by_line.read(line)) {
      ++expected_lines;
      if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) {
        expected_found = true;
        break;
      }
    }
    std::vector<std::string> expected_rest = read_all(by_line);
    std::fclose(f);

    f = stream_of(text);
    line_reader skipping(f);
    size_t lines = 5;
    EXPECT_EQ(skipping.skip_past_empty_line(lines), expected_found) << text.substr(0, 40);
    EXPECT_EQ(lines, 5 + expected_lines) << text.substr(0, 40);
    EXPECT_EQ(skipping.offset(), by_line.offset() - [&] {
      size_t rest = 0;
      for (const std::string& l : expected_rest) rest += l.size();
      return rest;
    }()) << text.substr(0, 40);
    EXPECT_EQ(read_all(skipping), expected_rest) << text.substr(0, 40);
    std::fclose(f);
  }
}

// A file that another thread is still writing is read whole: the reader
// waits at its end until more has been written or the writer is done.
TEST(LineReader, FollowsAFileThatGrows) {
  temp_dir dir;
  std::string path = dir / "growing";
  std::FILE* out = std::fopen(path.c_str(), "wb");
  std::FILE* in = std::fopen(path.c_str(), "rb");
  ASSERT_TRUE(out && in);
  std::vector<std::string> written;
  for (int i = 0; i < 3000; ++i) written.push_back("line " + std::to_string(i) + std::string(i % 50, '.') + "\n");
  written.back().pop_back();  // the last has no line feed
  progress_counter count;
  std::vector<std::string> got;
  run_in_parallel(2, [&](unsigned task) {
    if (task == 0) {
      uint64_t total = 0;
      for (size_t i = 0; i < written.size(); ++i) {
        // In pieces that end inside a line now and then.
        const std::string& l = written[i];
        size_t half = i % 7 == 0 ? l.size() / 2 : l.size();
        for (std::string_view piece : {std::string_view(l).substr(0, half), std::string_view(l).substr(half)}) {
          if (piece.empty()) continue;
          std::fwrite(piece.data(), 1, piece.size(), out);
          std::fflush(out);
          total += piece.size();
          count.advance(total);
          if (i % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
      count.finish();
      return;
    }
    line_reader reader(in, &count);
    got = read_all(reader);
    EXPECT_TRUE(reader.at_end());
  });
  EXPECT_EQ(got, written);
  std::fclose(out);
  std::fclose(in);
}

}  // namespace
