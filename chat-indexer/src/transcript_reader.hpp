#pragma once
// Transcript lines through a 65536-byte read buffer: a line is kept up to
// 8388608 bytes, and the rest of a longer one is consumed and reported as too
// long. The file position of the next unread byte is tracked for cursors.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "chat-indexer/src/transcript.hpp"

namespace chat_indexer {

class LineReader {
 public:
  enum class Status { Line, TooLong, End, Error, Stopped };

  // `before_read`, when given, runs before every read from the file; false
  // stops the reading. `limit`: the file ends there for this reader, however
  // long it has grown since.
  explicit LineReader(int fd, std::function<bool()> before_read = {}, std::uint64_t limit = UINT64_MAX)
      : fd_(fd), before_read_(std::move(before_read)), limit_(limit) {}

  Status next(std::string& line) {
    line.clear();
    bool too_long = false, any = false;
    while (true) {
      if (pos_ == len_) {
        if (before_read_ && !before_read_()) return Status::Stopped;
        if (!fill()) return Status::Error;
        if (len_ == 0) {
          if (!any) return Status::End;
          return too_long ? Status::TooLong : Status::Line;
        }
      }
      any = true;
      const char* begin = buffer_ + pos_;
      const void* nl = std::memchr(begin, '\n', len_ - pos_);
      std::size_t part = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - begin) : len_ - pos_;
      if (!too_long) {
        if (line.size() + part > kMaxTranscriptLine) {
          too_long = true;
          line.clear();
          line.shrink_to_fit();
        } else {
          line.append(begin, part);
        }
      }
      std::size_t consumed = part + (nl ? 1 : 0);
      pos_ += consumed;
      offset_ += consumed;
      if (nl) return too_long ? Status::TooLong : Status::Line;
    }
  }

  // Discards buffered bytes and continues at `offset`.
  bool seek(std::uint64_t offset) {
    if (lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return false;
    pos_ = len_ = 0;
    offset_ = read_ = offset;
    return true;
  }

  // Whether any byte follows the current position; nullopt on a read error.
  std::optional<bool> more() {
    if (pos_ < len_) return true;
    if (!fill()) return std::nullopt;
    return len_ > 0;
  }

  std::uint64_t position() const { return offset_; }

 private:
  bool fill() {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer_, limit_ - std::min(limit_, read_)));
    ssize_t r = 0;
    if (want > 0) {
      do r = ::read(fd_, buffer_, want);
      while (r < 0 && errno == EINTR);
    }
    if (r < 0) return false;
    pos_ = 0;
    len_ = static_cast<std::size_t>(r);
    read_ += len_;
    return true;
  }

  int fd_;
  std::function<bool()> before_read_;
  char buffer_[65536];
  std::uint64_t limit_;
  std::size_t pos_ = 0, len_ = 0;
  std::uint64_t offset_ = 0;
  std::uint64_t read_ = 0;  // the file position of the next read
};

}  // namespace chat_indexer
