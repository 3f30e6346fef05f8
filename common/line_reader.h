// Reads a stream one whole line at a time, whatever the line's length.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

class line_reader {
 public:
  // Does not take ownership of `stream`. With `copy`, every byte read is also
  // written there, as it is read.
  explicit line_reader(std::FILE* stream, std::FILE* copy = nullptr);

  // The next line with its line feed, if it has one. Returns false, with an
  // empty line, once the input is exhausted. The view lives until the next call.
  bool read(std::string_view& line);

  // True once a read has met the end of the input.
  bool at_end() const { return eof_ && begin_ == end_; }

  // True when the stream reported a read error.
  bool failed() const { return error_; }

  // True once a zero byte has been read (anywhere, not only in the lines
  // returned so far).
  bool zero_seen() const { return zero_seen_; }

  // Reads what is left of the input, for the copy's sake.
  void read_to_end();

  // The system's error number of the first write to the copy that failed;
  // 0 while none has.
  int copy_error() const { return copy_error_; }

  // Where the next line begins, counted in bytes from the stream's start.
  uint64_t offset() const { return base_ + begin_; }

  // Goes on from a position that offset() gave. False when the stream
  // cannot be positioned.
  bool seek(uint64_t offset);

 private:
  bool fill();

  std::FILE* stream_;
  std::FILE* copy_;
  int copy_error_ = 0;
  std::vector<char> buffer_;
  uint64_t base_ = 0;  // the stream's position of buffer_[0]
  size_t begin_ = 0;
  size_t end_ = 0;
  size_t scanned_ = 0;
  bool eof_ = false;
  bool error_ = false;
  bool zero_seen_ = false;
};
