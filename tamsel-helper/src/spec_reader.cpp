#include "tamsel-helper/src/spec_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/text/utf8.hpp"

namespace tamsel_helper {

SpecReader::SpecReader(int fd) : fd_(fd) {}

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

common::Result<std::string> SpecReader::read_line() {
  std::string line;
  while (true) {
    if (pos_ == len_) {
      ssize_t r = fill();
      if (r < 0) return common::Error(std::strerror(errno));
      if (r == 0) break;
    }
    std::string_view avail = buffered();
    auto nl = avail.find('\n');
    if (nl != std::string_view::npos) {
      line.append(avail.substr(0, nl + 1));
      consume(nl + 1);
      break;
    }
    line.append(avail);
    consume(avail.size());
  }
  if (!utf8::valid(line)) return common::Error("stream did not contain valid UTF-8");
  return line;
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
