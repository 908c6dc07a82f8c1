// A hostile client of the stay-awake daemon for the tests: the first process
// of a user and pid namespace of its own (started as
// `unshare --user --pid --fork --map-root-user`), which any local user can
// make and in which it holds CAP_SYS_ADMIN. A child connects its socket and
// execs a team-signed program, so the process the daemon pins is signed;
// this unsigned process keeps a copy of the socket and asks to disable sleep
// with credentials that name the child as the sender.
//
//   lidhelper-forged-sender SOCKET PROGRAM [ARGUMENT...]
//
// Prints "pid <pid>" (the child, as this namespace numbers it), then
// "served <reply>" or "refused" (the connection ended unanswered).

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common/testing/named_sender.hpp"

namespace {

void say(const std::string& line) {
  std::string text = line + "\n";
  (void)::write(STDOUT_FILENO, text.data(), text.size());
}

// One line from the socket; false at its end.
bool read_line(int fd, std::string& line) {
  line.clear();
  char byte;
  for (;;) {
    ssize_t n = ::read(fd, &byte, 1);
    if (n <= 0) return false;
    if (byte == '\n') return true;
    line += byte;
  }
}

// The request, with SCM_CREDENTIALS naming `sender` instead of this process.
bool ask_as(int fd, pid_t sender) {
  return testing_support::send_naming_sender(fd, "{\"id\":1,\"selector\":\"disableLidSleepWithReply:\"}\n", sender);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
  int ready[2];
  if (fd < 0 || ::pipe2(ready, O_CLOEXEC) != 0) return 1;
  pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    // The kernel records this process as the connector; then it becomes the
    // signed program, which never touches the socket.
    char connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 1 : 0;
    (void)::write(ready[1], &connected, 1);
    ::execv(argv[2], argv + 2);
    ::_exit(127);
  }
  ::close(ready[1]);
  char connected = 0;
  if (::read(ready[0], &connected, 1) != 1 || !connected) return 1;
  say("pid " + std::to_string(child));
  std::string line;
  // The daemon speaks first once it has checked the connector; a refused
  // connection ends here.
  if (!read_line(fd, line)) {
    say("refused");
  } else if (!ask_as(fd, child)) {
    say("refused");
  } else {
    say(read_line(fd, line) ? "served " + line : "refused");
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return 0;
}
