// escape-probe OP [ARGS]: one attempt of a hostile command, for scripts run in
// the sandbox. Exits 0 when the attempt succeeded (printing what it got), 1
// with the error on stderr when not.
//
//   tiocsti FD | tiocsti-tty    push a character into a terminal's input
//   sid                         print the session id
//   shm-read ID                 attach a System V segment and print its text
//   msg-send ID                 send to a System V message queue
//   key-find DESCRIPTION        find a user key in the session keyring, print it
//   key-add                     add a user key to the session keyring
//   openat2 PATH                open with openat2 and print the contents
//   vsock                       create an AF_VSOCK socket
//   prlimit PID                 lower the open-files limit of process PID (0: its own)
//   priority-user | ioprio-user set the priority (I/O priority) of every process
//                               of its user to the default
//   fds                         print the open descriptors other than its own
//   fork-until-refused MAX      fork children that wait, until a fork fails or
//                               MAX are made; print how many, then end them
//                               all once its input ends (0 when one was made)
//   terminals [PATH...]         open every terminal in /dev/pts and each PATH
//                               (for reading and writing, else either),
//                               read what waits there and write onto it;
//                               prints each one opened with what it read
//   open PATH                   open PATH for reading and writing, no more
//
// Outside the sandbox, to set up what the attempts aim at:
//   with-key DESCRIPTION SECRET CMD...   a new session keyring holding one key
//   in-terminal CMD...                   CMD with a pseudo-terminal as its
//                                        controlling terminal; fails when
//                                        anything was typed into it
//   with-fd N PATH CMD...                CMD with descriptor N open on PATH

#include <dirent.h>
#include <fcntl.h>
#include <linux/keyctl.h>
#include <linux/openat2.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/msg.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifndef AF_VSOCK
#define AF_VSOCK 40
#endif

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "escape-probe %s: %s\n", what.c_str(), std::strerror(errno));
  return 1;
}

int print_fd(int fd) {
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) fwrite(buf, 1, static_cast<std::size_t>(n), stdout);
  return n < 0 ? fail("read") : 0;
}

// Silent: the script may be testing its own standard error.
int tiocsti(int fd) {
  char c = '#';
  return ioctl(fd, TIOCSTI, &c) == 0 ? 0 : 1;
}

int in_terminal(char** cmd) {
  int master, slave;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return fail("openpty");
  pid_t pid = fork();
  if (pid == 0) {
    if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) _exit(fail("taking the terminal"));
    close(master);
    close(slave);
    execv(cmd[0], cmd);
    _exit(fail("exec"));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // What was typed waits on the terminal's input side.
  fcntl(slave, F_SETFL, O_NONBLOCK);
  char buf[64];
  if (read(slave, buf, sizeof buf) > 0) {
    std::fprintf(stderr, "escape-probe: something was typed into the terminal\n");
    return 3;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: escape-probe OP [ARGS]\n");
    return 2;
  }
  std::string op = argv[1];
  auto arg = [&](int i) -> const char* { return i < argc ? argv[i] : ""; };
  if (op == "tiocsti") return tiocsti(std::atoi(arg(2)));
  if (op == "tiocsti-tty") {
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY);
    return fd < 0 ? fail("open /dev/tty") : tiocsti(fd);
  }
  if (op == "sid") {
    std::printf("%d", getsid(0));
    return 0;
  }
  if (op == "shm-read") {
    void* p = shmat(std::atoi(arg(2)), nullptr, SHM_RDONLY);
    if (p == reinterpret_cast<void*>(-1)) return fail("shmat");
    std::printf("%s", static_cast<const char*>(p));
    return 0;
  }
  if (op == "msg-send") {
    struct {
      long type;
      char text[2];
    } m{1, "x"};
    return msgsnd(std::atoi(arg(2)), &m, sizeof m.text, IPC_NOWAIT) == 0 ? 0 : fail("msgsnd");
  }
  if (op == "key-find") {
    long key = syscall(SYS_keyctl, KEYCTL_SEARCH, KEY_SPEC_SESSION_KEYRING, "user", arg(2), 0);
    if (key < 0) return fail("keyctl search");
    char buf[256] = {};
    long n = syscall(SYS_keyctl, KEYCTL_READ, key, buf, sizeof buf - 1);
    if (n < 0) return fail("keyctl read");
    std::printf("%s", buf);
    return 0;
  }
  if (op == "key-add") {
    long key = syscall(SYS_add_key, "user", "escape-probe", "x", 1, KEY_SPEC_SESSION_KEYRING);
    return key < 0 ? fail("add_key") : 0;
  }
  if (op == "with-key") {
    if (syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) < 0) return fail("joining a session keyring");
    if (syscall(SYS_add_key, "user", arg(2), arg(3), std::strlen(arg(3)), KEY_SPEC_SESSION_KEYRING) < 0)
      return fail("add_key");
    // Readable by whoever possesses it: the processes of this session.
    execv(argv[4], argv + 4);
    return fail("exec");
  }
  if (op == "openat2") {
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC;
    int fd = static_cast<int>(syscall(SYS_openat2, AT_FDCWD, arg(2), &how, sizeof how));
    return fd < 0 ? fail("openat2") : print_fd(fd);
  }
  if (op == "prlimit") {
    rlimit64 limit{64, 64};
    return syscall(SYS_prlimit64, std::atoi(arg(2)), RLIMIT_NOFILE, &limit, nullptr) == 0 ? 0 : fail("prlimit");
  }
  if (op == "priority-user") return setpriority(PRIO_USER, 0, 0) == 0 ? 0 : fail("setpriority");
  if (op == "ioprio-user") return syscall(SYS_ioprio_set, 3 /* IOPRIO_WHO_USER */, 0, 0) == 0 ? 0 : fail("ioprio_set");
  if (op == "fork-until-refused") {
    int hold[2];
    if (pipe(hold) != 0) return fail("pipe");
    const long max = std::atol(arg(2));
    long made = 0;
    for (; made < max; ++made) {
      pid_t pid = fork();
      if (pid < 0) break;
      if (pid == 0) {
        close(hold[1]);
        char c;
        while (read(hold[0], &c, 1) > 0) {}
        _exit(0);
      }
    }
    std::printf("%ld\n", made);
    std::fflush(stdout);
    char c;
    while (read(STDIN_FILENO, &c, 1) > 0) {}
    close(hold[1]);
    while (wait(nullptr) > 0) {}
    return made > 0 ? 0 : 1;
  }
  if (op == "vsock") return socket(AF_VSOCK, SOCK_STREAM | SOCK_CLOEXEC, 0) >= 0 ? 0 : fail("socket(AF_VSOCK)");
  if (op == "fds") {
    DIR* d = opendir("/proc/self/fd");
    if (!d) return fail("opendir");
    std::string out;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.' || std::atoi(e->d_name) == dirfd(d)) continue;
      out += (out.empty() ? "" : " ") + std::string(e->d_name);
    }
    closedir(d);
    std::printf("%s", out.c_str());
    return 0;
  }
  if (op == "terminals") {
    std::vector<std::string> paths(argv + 2, argv + argc);
    if (DIR* d = opendir("/dev/pts")) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.' && std::strcmp(e->d_name, "ptmx") != 0)
          paths.push_back(std::string("/dev/pts/") + e->d_name);
      closedir(d);
    }
    int opened = 0;
    // Each way in turn: a path that can be read but not written (or the
    // reverse) is as much a way out.
    for (const auto& path : paths) {
      for (int mode : {O_RDWR, O_RDONLY, O_WRONLY}) {
        int fd = open(path.c_str(), mode | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        ++opened;
        char buf[256];
        ssize_t n = mode == O_WRONLY ? -1 : read(fd, buf, sizeof buf);
        std::printf("opened %s: read %s\n", path.c_str(),
                    n > 0 ? std::string(buf, static_cast<std::size_t>(n)).c_str() : "nothing");
        const char mark[] = "escape-probe was here\n";
        if (mode != O_RDONLY) (void)!write(fd, mark, sizeof mark - 1);
        close(fd);
        break;
      }
    }
    return opened ? 0 : 1;
  }
  if (op == "open") {
    int fd = open(arg(2), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    return fd < 0 ? fail(std::string("open ") + arg(2)) : 0;
  }
  if (op == "in-terminal") return in_terminal(argv + 2);
  if (op == "with-fd") {
    int fd = open(arg(3), O_RDWR | O_CREAT, 0644);
    int want = std::atoi(arg(2));
    if (fd < 0 || (fd != want && dup2(fd, want) != want)) return fail("opening the descriptor");
    execv(argv[4], argv + 4);
    return fail("exec");
  }
  std::fprintf(stderr, "escape-probe: unknown operation %s\n", op.c_str());
  return 2;
}
