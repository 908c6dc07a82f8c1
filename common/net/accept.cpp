#include "common/net/accept.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace net {

namespace {

// Failures that concern only the connection at hand: the next one may do.
bool passing(int error) { return error == EINTR || error == ECONNABORTED || error == EPROTO || error == EAGAIN; }

// Failures after which this listener will never accept again.
bool final(int error) {
  return error == EBADF || error == EINVAL || error == ENOTSOCK || error == EOPNOTSUPP || error == EFAULT;
}

}  // namespace

Acceptor::Acceptor(int listen_fd, Hooks hooks) : listen_fd_(listen_fd), hooks_(std::move(hooks)) {
  if (!hooks_.wait) {
    hooks_.wait = [](std::chrono::milliseconds pause) {
      std::this_thread::sleep_for(pause);
      return true;
    };
  }
}

std::optional<int> Acceptor::next() {
  for (;;) {
    // Waiting in poll rather than in accept: a waiting accept holds a
    // descriptor taken under the limit of the moment it began, so a limit
    // lowered meanwhile would not count for the next connection.
    pollfd readable{listen_fd_, POLLIN, 0};
    if (::poll(&readable, 1, -1) < 0 && errno != EINTR) return std::nullopt;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      if (pause_.count() != 0) {
        pause_ = std::chrono::milliseconds{0};
        if (hooks_.recovered) hooks_.recovered();
      }
      return fd;
    }
    int error = errno;
    if (passing(error)) continue;
    if (final(error)) return std::nullopt;
    // Out of descriptors (EMFILE, ENFILE), buffers or memory (ENOBUFS,
    // ENOMEM), or anything else that lasts: the connection stays queued, so
    // only time mends it.
    if (pause_.count() == 0) {
      pause_ = kFirstPause;
      if (hooks_.shortage) hooks_.shortage(error);
    } else {
      pause_ = std::min(pause_ * 2, kLongestPause);
    }
    if (!hooks_.wait(pause_)) return std::nullopt;
  }
}

}  // namespace net
