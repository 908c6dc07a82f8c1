#pragma once
// Accepting connections on a listening socket without spinning when the
// process runs short of descriptors or memory. accept() then fails at once,
// over and over, while the connection stays queued, so trying again at once
// burns a core and serves nobody. `Acceptor` waits instead (10 ms, doubling
// up to 1 s) and tries again, so it serves as soon as descriptors return,
// and reports the shortage once when it begins and once when it ends.

#include <chrono>
#include <functional>
#include <optional>

namespace net {

class Acceptor {
 public:
  struct Hooks {
    // Once when accepting starts failing for want of a resource, with the
    // errno (EMFILE, ENFILE, ENOBUFS, ENOMEM or another lasting failure).
    std::function<void(int error)> shortage;
    // Once when a connection is accepted again after a shortage.
    std::function<void()> recovered;
    // Waits before the next try; false stops accepting. Sleeps by default.
    std::function<bool(std::chrono::milliseconds)> wait;
  };

  static constexpr std::chrono::milliseconds kFirstPause{10};
  static constexpr std::chrono::milliseconds kLongestPause{1000};

  Acceptor(int listen_fd, Hooks hooks);

  // The next connection (close-on-exec), or nothing once `wait` said stop or
  // the listener can accept no more (closed, shut down, not a listener).
  std::optional<int> next();

 private:
  int listen_fd_;
  Hooks hooks_;
  std::chrono::milliseconds pause_{0};  // 0: not in a shortage
};

}  // namespace net
