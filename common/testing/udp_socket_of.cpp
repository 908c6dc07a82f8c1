#include "common/testing/udp_socket_of.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/testing/named_sender.hpp"

namespace testing_support {

int udp_socket_of(uid_t uid, const std::string& address, std::uint16_t port, bool shared, bool device) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    // The bare calls: the test may have threads, of which the child has one.
    if (uid != geteuid() && (syscall(SYS_setresgid, uid, uid, uid) != 0 || syscall(SYS_setresuid, uid, uid, uid) != 0))
      _exit(1);
    sockaddr_storage a{};
    socklen_t len = 0;
    int family = AF_INET;
    if (address.find(':') != std::string::npos) {
      family = AF_INET6;
      auto* six = reinterpret_cast<sockaddr_in6*>(&a);
      six->sin6_family = AF_INET6;
      six->sin6_port = htons(port);
      if (inet_pton(AF_INET6, address.c_str(), &six->sin6_addr) != 1) _exit(1);
      len = sizeof *six;
    } else {
      auto* four = reinterpret_cast<sockaddr_in*>(&a);
      four->sin_family = AF_INET;
      four->sin_port = htons(port);
      if (inet_pton(AF_INET, address.c_str(), &four->sin_addr) != 1) _exit(1);
      len = sizeof *four;
    }
    const int s = socket(family, SOCK_DGRAM, 0);
    int on = 1;
    if (s < 0 || (shared && setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) ||
        (device && setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, "lo", 3) != 0) ||
        bind(s, reinterpret_cast<sockaddr*>(&a), len) != 0 || !send_passing(pair[1], "s", {s}))
      _exit(1);
    _exit(0);
  }
  close(pair[1]);
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || status != 0) {
    close(pair[0]);
    return -1;
  }
  const int fd = receive_passed(pair[0]);
  close(pair[0]);
  return fd;
}

std::uint16_t local_port(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                       : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

}  // namespace testing_support
