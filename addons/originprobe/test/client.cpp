// The peer the addon's tests identify: connects to the Unix socket named by
// its argument, says its pid, and stays until the other side closes.
//
//   client SOCKET
//   client SOCKET exec PROGRAM ARGUMENT...
//
// The second form says nothing itself: it leaves a child holding the
// connection and execs PROGRAM. The child writes "child <pid>" on the socket
// once a line arrives on standard input, then prints the same on standard
// output.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2 && !(argc >= 4 && std::string(argv[2]) == "exec")) return 64;
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    return 1;
  }
  if (argc >= 4) {
    pid_t child = ::fork();
    if (child < 0) return 1;
    if (child > 0) {
      ::close(fd);
      ::execv(argv[3], argv + 3);
      return 127;
    }
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) == 1 && byte != '\n') {}
  }
  std::string hello = (argc >= 4 ? "child " : "") + std::to_string(::getpid()) + "\n";
  if (::write(fd, hello.data(), hello.size()) != static_cast<ssize_t>(hello.size())) return 1;
  if (argc >= 4) (void)::write(STDOUT_FILENO, hello.data(), hello.size());
  char buffer[64];
  while (::read(fd, buffer, sizeof buffer) > 0) {}
  ::close(fd);
  return 0;
}
