// A hostile client of the stay-awake daemon for the tests: it connects
// unsigned, then execs itself into a signed program, so that the process the
// daemon checks is signed while the bytes were written by unsigned code.
//
//   lidhelper-exec-after-connect SOCKET MODE PROGRAM [ARGUMENT...]
//
//   child   a child keeps the connection, waits for the daemon's first line,
//           asks to disable sleep and prints "served" or "refused" (the
//           connection ended unanswered); the parent execs PROGRAM
//   eager   the same, but the child asks at once, without waiting
//   self    asks at once and then execs PROGRAM itself, the socket inherited
//
// It prints "pid <pid>" of the process the daemon sees as connecting first.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

void say(const std::string& line) {
  std::string text = line + "\n";
  (void)::write(STDOUT_FILENO, text.data(), text.size());
}

// One line from the socket; false at its end.
bool read_line(int fd) {
  char byte;
  for (;;) {
    ssize_t n = ::read(fd, &byte, 1);
    if (n <= 0) return false;
    if (byte == '\n') return true;
  }
}

bool ask(int fd) {
  const std::string request = "{\"id\":1,\"selector\":\"disableLidSleepWithReply:\"}\n";
  // A daemon that already closed its end must not kill the asker with SIGPIPE.
  return ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 64;
  std::string mode = argv[2];
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);  // no close-on-exec: the signed program inherits it
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
  say("pid " + std::to_string(::getpid()));
  if (mode == "self") {
    ask(fd);
  } else {
    pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) {
      if (mode == "child" && !read_line(fd)) {
        say("refused");
        return 0;
      }
      bool answered = ask(fd) && read_line(fd);
      // "accepted" may come first when the child asked at once.
      if (answered && mode == "eager") answered = read_line(fd);
      say(answered ? "served" : "refused");
      return 0;
    }
  }
  ::execv(argv[3], argv + 3);
  return 127;
}
