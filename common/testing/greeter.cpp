#include "common/testing/greeter.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
  thread_ = std::thread([fd = fd_] {
    while (true) {
      int c = accept(fd, nullptr, nullptr);
      if (c < 0) return;
      (void)!::write(c, "k", 1);
      close(c);
    }
  });
}

Greeter::~Greeter() {
  shutdown(fd_, SHUT_RDWR);
  close(fd_);
  thread_.join();
}

}  // namespace testing_support
