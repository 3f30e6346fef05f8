#include "common/line_reader.h"

#include <cstring>

namespace {
constexpr size_t kChunk = 1 << 16;
}

line_reader::line_reader(std::FILE* stream) : stream_(stream), buffer_(kChunk) {}

// Moves the unread rest to the front, grows the buffer when a line fills it,
// and reads more. Returns false when nothing more could be read.
bool line_reader::fill() {
  if (eof_) return false;
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    scanned_ -= begin_;
    begin_ = 0;
  }
  if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
  size_t got = std::fread(buffer_.data() + end_, 1, buffer_.size() - end_, stream_);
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
