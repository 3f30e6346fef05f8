#include "common/line_reader.h"

#include <cstring>

#include "common/platform.h"

namespace {
constexpr size_t kChunk = 1 << 18;
}

line_reader::line_reader(std::FILE* stream, progress_counter* growing)
    : stream_(stream), growing_(growing), buffer_(kChunk) {}

// Moves the unread rest to the front, grows the buffer when a line fills it,
// and reads more. Returns false when nothing more could be read.
bool line_reader::fill() {
  if (eof_) return false;
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    base_ += begin_;
    end_ -= begin_;
    scanned_ -= begin_;
    begin_ = 0;
  }
  if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
  size_t got = std::fread(buffer_.data() + end_, 1, buffer_.size() - end_, stream_);
  if (got == 0 && growing_ && !std::ferror(stream_) && growing_->wait_beyond(base_ + end_)) {
    // The end met was only where the writer had got to. Positioning the
    // stream forgets it (on Windows the C library keeps an end flag of its
    // own below the stream's, which only a seek clears).
    if (seek_file(stream_, base_ + end_)) got = std::fread(buffer_.data() + end_, 1, buffer_.size() - end_, stream_);
  }
  if (got > 0 && std::memchr(buffer_.data() + end_, '\0', got)) zero_seen_ = true;
  end_ += got;
  if (got == 0) {
    eof_ = true;
    error_ = std::ferror(stream_) != 0;
    return false;
  }
  return true;
}

bool line_reader::read(std::string_view& line) {
  for (;;) {
    const char* start = buffer_.data() + scanned_;
    const void* feed = std::memchr(start, '\n', end_ - scanned_);
    if (feed) {
      size_t stop = static_cast<const char*>(feed) - buffer_.data() + 1;
      line = std::string_view(buffer_.data() + begin_, stop - begin_);
      begin_ = scanned_ = stop;
      return true;
    }
    scanned_ = end_;
    if (!fill()) break;
  }
  // The last line of the input has no line feed.
  line = std::string_view(buffer_.data() + begin_, end_ - begin_);
  begin_ = scanned_ = end_;
  return !line.empty();
}

bool line_reader::skip_past_empty_line(size_t& lines) {
  for (;;) {
    const char* data = buffer_.data();
    size_t pos = begin_;
    while (const void* feed = std::memchr(data + pos, '\n', end_ - pos)) {
      size_t stop = static_cast<const char*>(feed) - data;
      ++lines;
      bool empty = stop == pos || (stop == pos + 1 && data[pos] == '\r');
      pos = stop + 1;
      if (empty) {
        begin_ = scanned_ = pos;
        return true;
      }
    }
    // What is left is part of a line.
    begin_ = pos;
    scanned_ = end_;
    if (!fill()) break;
  }
  // The last line of the input has no line feed.
  bool empty = end_ - begin_ == 1 && buffer_[begin_] == '\r';
  if (end_ > begin_) ++lines;
  begin_ = scanned_ = end_;
  return empty;
}

bool line_reader::seek(uint64_t offset) {
  if (offset >= base_ && offset <= base_ + end_) {
    begin_ = scanned_ = static_cast<size_t>(offset - base_);
    return true;
  }
  bool ok = seek_file(stream_, offset);
  base_ = offset;
  begin_ = end_ = scanned_ = 0;
  eof_ = false;
  error_ = !ok;
  return ok;
}
