// The peer the addon's tests identify: connects to the Unix socket named by
// its argument, says its pid, and stays until the other side closes.
//
//   client SOCKET
//   client SOCKET exec PROGRAM ARGUMENT...
//
//   client SOCKET pass PROGRAM ARGUMENT...
//   client --forge PROGRAM ARGUMENT...
//
// The second form says nothing itself: it leaves a child holding the
// connection and execs PROGRAM. The child writes "child <pid>" on the socket
// once a line arrives on standard input, then prints the same on standard
// output.
//
// The third connects where it runs and starts PROGRAM with the connection
// at descriptor 3, closing its own copy, and ends when PROGRAM does. The fourth, run with a connection at descriptor 3
// (as the first process of a pid namespace of its own, where it may name another process as the sender of what it
// writes), starts PROGRAM with the connection closed in it, and once a line arrives on standard input writes one byte
// whose credentials name PROGRAM's process as the writer, prints "forged <pid>", and ends PROGRAM when its input ends.
//
//   client SOCKET reuse PROGRAM ARGUMENT...
//
// The fifth, run as root in a pid namespace of its own (where it may choose
// the next pid), connects ("connected"), and once a line arrives on
// standard input leaves a child to write one byte on the connection and
// wait: "written <pid>". Once another line arrives, the child ends and is
// reaped, and PROGRAM starts under its pid with the connection closed in it:
// "reused <pid>", or "missed <pid> <other>" when another process took the
// pid first. It ends PROGRAM when its input ends.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/testing/named_sender.hpp"

namespace {

constexpr int kPassed = 3;

void wait_for_line() {
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) == 1 && byte != '\n') {}
}

// PROGRAM in a child of its own, with the connection `fd` closed in it.
pid_t start_without(int fd, char** program) {
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fd);
    ::execv(program[0], program);
    ::_exit(127);
  }
  return child;
}

int forge(char** program) {
  pid_t child = start_without(kPassed, program);
  if (child < 0) return 1;
  wait_for_line();
  if (!testing_support::send_naming_sender(kPassed, "\n", child)) {
    std::perror("sendmsg");
    return 1;
  }
  std::string said = "forged " + std::to_string(child) + "\n";
  (void)::write(STDOUT_FILENO, said.data(), said.size());
  char buffer[64];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {}
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return 0;
}

void say(const std::string& line) {
  std::string text = line + "\n";
  (void)::write(STDOUT_FILENO, text.data(), text.size());
}

int reuse(int fd, char** program) {
  say("connected");
  wait_for_line();
  int gate[2];
  if (::pipe(gate) != 0) return 1;
  pid_t writer = ::fork();
  if (writer < 0) return 1;
  if (writer == 0) {
    ::close(gate[1]);
    char byte = '\n';
    if (::write(fd, &byte, 1) != 1) ::_exit(1);
    (void)::read(gate[0], &byte, 1);
    ::_exit(0);
  }
  ::close(gate[0]);
  say("written " + std::to_string(writer));
  wait_for_line();
  ::close(gate[1]);
  ::waitpid(writer, nullptr, 0);
  // The next pid this namespace gives is the writer's.
  int last = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
  std::string value = std::to_string(writer - 1);
  if (last < 0 || ::write(last, value.data(), value.size()) != static_cast<ssize_t>(value.size())) {
    std::perror("ns_last_pid");
    return 1;
  }
  ::close(last);
  pid_t reuser = start_without(fd, program);
  if (reuser < 0) return 1;
  say(reuser == writer ? "reused " + std::to_string(writer)
                       : "missed " + std::to_string(writer) + " " + std::to_string(reuser));
  char buffer[64];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {}
  ::kill(reuser, SIGKILL);
  ::waitpid(reuser, nullptr, 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--forge") return forge(argv + 2);
  bool pass = argc >= 4 && std::string(argv[2]) == "pass";
  bool reusing = argc >= 4 && std::string(argv[2]) == "reuse";
  if (argc != 2 && !pass && !reusing && !(argc >= 4 && std::string(argv[2]) == "exec")) return 64;
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    return 1;
  }
  if (reusing) return reuse(fd, argv + 3);
  if (pass) {
    // This process stays the connector, where it connected; a child gets
    // the connection, and may take it into namespaces of its own.
    pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) {
      if (::dup2(fd, kPassed) != kPassed) ::_exit(1);
      ::execv(argv[3], argv + 3);
      ::_exit(127);
    }
    ::close(fd);
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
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
