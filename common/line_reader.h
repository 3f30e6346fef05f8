// Reads a stream one whole line at a time, whatever the line's length.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

class progress_counter;

class line_reader {
 public:
  // Does not take ownership of `stream`. With `growing`, the stream is a file
  // that another thread is still writing: at its end, the reader waits until
  // the count of bytes written goes beyond what it has read, or is final.
  explicit line_reader(std::FILE* stream, progress_counter* growing = nullptr);

  // The next line with its line feed, if it has one. Returns false, with an
  // empty line, once the input is exhausted. The view lives until the next call.
  bool read(std::string_view& line);

  // Passes over whole lines up to and including the first empty one (one
  // that holds nothing, or only a carriage return, before its line feed or
  // the end of the input), adding their number to `lines`. False when the
  // input ends before one. Much cheaper than reading the lines one by one.
  bool skip_past_empty_line(size_t& lines);

  // True once a read has met the end of the input.
  bool at_end() const { return eof_ && begin_ == end_; }

  // True when the stream reported a read error.
  bool failed() const { return error_; }

  // True once a zero byte has been read (anywhere, not only in the lines
  // returned so far).
  bool zero_seen() const { return zero_seen_; }

  // Where the next line begins, counted in bytes from the stream's start.
  uint64_t offset() const { return base_ + begin_; }

  // Goes on from a position that offset() gave. False when the stream
  // cannot be positioned.
  bool seek(uint64_t offset);

 private:
  bool fill();

  std::FILE* stream_;
  progress_counter* growing_;
  std::vector<char> buffer_;
  uint64_t base_ = 0;  // the stream's position of buffer_[0]
  size_t begin_ = 0;
  size_t end_ = 0;
  size_t scanned_ = 0;
  bool eof_ = false;
  bool error_ = false;
  bool zero_seen_ = false;
};
