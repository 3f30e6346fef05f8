// Reads a stream one whole line at a time, whatever the line's length.
#pragma once

#include <cstdio>
#include <string_view>
#include <vector>

class line_reader {
 public:
  // Does not take ownership of `stream`.
  explicit line_reader(std::FILE* stream);

  // The next line with its line feed, if it has one. Returns false, with an
  // empty line, once the input is exhausted. The view lives until the next call.
  bool read(std::string_view& line);

  // True once a read has met the end of the input.
  bool at_end() const { return eof_ && begin_ == end_; }

  // True when the stream reported a read error.
  bool failed() const { return error_; }

 private:
  bool fill();

  std::FILE* stream_;
  std::vector<char> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  size_t scanned_ = 0;
  bool eof_ = false;
  bool error_ = false;
};
