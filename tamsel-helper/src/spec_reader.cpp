#include "tamsel-helper/src/spec_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/text/utf8.hpp"

namespace tamsel_helper {

SpecReader::SpecReader(int fd, std::size_t max_line) : fd_(fd), max_line_(max_line) {}

ssize_t SpecReader::fill() {
  while (true) {
    ssize_t r = ::read(fd_, buf_, kCapacity);
    if (r < 0 && errno == EINTR) continue;
    if (r >= 0) {
      pos_ = 0;
      len_ = static_cast<std::size_t>(r);
    }
    return r;
  }
}

common::Result<std::string> SpecReader::read_line(std::size_t max_line) {
  too_long_ = false;
  std::string line;
  while (true) {
    if (pos_ == len_) {
      ssize_t r = fill();
      if (r < 0) return common::Error(std::strerror(errno));
      if (r == 0) break;
    }
    std::string_view avail = buffered();
    auto nl = avail.find('\n');
    std::size_t take = nl == std::string_view::npos ? avail.size() : nl + 1;
    if (take > max_line - line.size()) {
      too_long_ = true;
      return common::Error(fmt::format("line longer than {} bytes", max_line));
    }
    line.append(avail.substr(0, take));
    consume(take);
    if (nl != std::string_view::npos) break;
  }
  if (!utf8::valid(line)) return common::Error("stream did not contain valid UTF-8");
  return line;
}

bool SpecReader::skip_rest_of_line() {
  too_long_ = false;
  while (true) {
    if (pos_ == len_ && fill() <= 0) return false;
    std::string_view avail = buffered();
    auto nl = avail.find('\n');
    consume(nl == std::string_view::npos ? avail.size() : nl + 1);
    if (nl != std::string_view::npos) return true;
  }
}

ssize_t SpecReader::read(char* out, std::size_t n) {
  if (pos_ < len_) {
    std::size_t k = std::min(n, len_ - pos_);
    std::memcpy(out, buf_ + pos_, k);
    pos_ += k;
    return static_cast<ssize_t>(k);
  }
  while (true) {
    ssize_t r = ::read(fd_, out, n);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

}  // namespace tamsel_helper
