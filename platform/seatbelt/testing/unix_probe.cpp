// unix-probe OP PATH: one unix-domain socket call by path, for scripts run in
// the sandbox. OP is connect (a stream socket), send (a datagram) or bind.
// Exits 0 when the call succeeded, 1 with the error on stderr when not.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: unix-probe connect|send|bind PATH\n");
    return 2;
  }
  std::string op = argv[1];
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, argv[2], sizeof a.sun_path - 1);
  const auto* addr = reinterpret_cast<const sockaddr*>(&a);
  int s = socket(AF_UNIX, (op == "send" ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  int rc = s < 0             ? -1
           : op == "connect" ? connect(s, addr, sizeof a)
           : op == "bind"    ? bind(s, addr, sizeof a)
                             : static_cast<int>(sendto(s, "x", 1, 0, addr, sizeof a));
  if (rc < 0) {
    std::fprintf(stderr, "unix-probe %s %s: %s\n", argv[1], argv[2], std::strerror(errno));
    return 1;
  }
  return 0;
}
