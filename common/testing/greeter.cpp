#include "common/testing/greeter.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

namespace testing_support {

Greeter::Greeter() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  listen(fd_, 16);
  // A test may fork right after this returns. Under the sanitizers a thread's
  // start holds the allocator's lock, and a fork then would leave the child
  // waiting on a copy of it for good; so return only once the thread is past
  // its start, where it makes nothing but system calls.
  std::atomic<bool> running{false};
  thread_ = std::thread([fd = fd_, &running] {
    running.store(true);
    running.notify_one();
    while (true) {
      int c = accept(fd, nullptr, nullptr);
      if (c < 0) return;
      (void)!::write(c, "k", 1);
      close(c);
    }
  });
  running.wait(false);
}

Greeter::~Greeter() {
  shutdown(fd_, SHUT_RDWR);
  close(fd_);
  thread_.join();
}

}  // namespace testing_support
