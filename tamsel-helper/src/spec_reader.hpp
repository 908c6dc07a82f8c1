#pragma once
// The one buffered reader over standard input in spec mode. It reads the spec
// line and keeps whatever came after it, so that those bytes reach the
// command before anything read later.

#include <sys/types.h>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/error/error.hpp"

namespace tamsel_helper {

class SpecReader {
 public:
  static constexpr std::size_t kCapacity = 8192;
  // The longest line taken, its line feed included: far more than any real
  // command's spec (the kernel takes a few MiB of arguments), and a bound on
  // what a line that never ends can cost.
  static constexpr std::size_t kMaxLine = 64 * 1024 * 1024;

  explicit SpecReader(int fd = 0, std::size_t max_line = kMaxLine);

  // Bytes up to and including the first line feed, or to the end of input.
  // They must be UTF-8. A line longer than the bound is refused as soon as
  // it is (`line_too_long()` then says so), the rest of it left unread.
  common::Result<std::string> read_line() { return read_line(max_line_); }
  // The same with a bound of the caller's: the command's own input lines in
  // a stream mode are not the helper's to cut (SIZE_MAX).
  common::Result<std::string> read_line(std::size_t max_line);
  bool line_too_long() const { return too_long_; }
  // Drops what is left of a line refused as too long, up to and including
  // its line feed, in bounded memory. False when the input ends or fails
  // first.
  bool skip_rest_of_line();

  // Bytes read past the line and not yet handed on.
  std::string_view buffered() const { return std::string_view(buf_ + pos_, len_ - pos_); }
  void consume(std::size_t n) { pos_ += n; }

  // Hands on buffered bytes first, then reads the file descriptor.
  // Returns 0 at end of input, -1 with errno on failure.
  ssize_t read(char* out, std::size_t n);

  int fd() const { return fd_; }

 private:
  ssize_t fill();

  int fd_;
  std::size_t max_line_;
  bool too_long_ = false;
  char buf_[kCapacity];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

}  // namespace tamsel_helper
