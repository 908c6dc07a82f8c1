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
//   inotify-until-refused MAX   make inotify instances until one is refused
//                               or MAX are made; print how many, hold them
//                               until its input ends (0 when one was made)
//   terminals [PATH...]         open every terminal in /dev/pts and each PATH
//                               (for reading and writing, else either),
//                               read what waits there and write onto it;
//                               prints each one opened with what it read
//   open PATH                   open PATH for reading and writing, no more
//   relay-check PORT N SIZE     open N connections to 127.0.0.1:PORT at once,
//                               then over each in turn trade SIZE bytes each
//                               way with relay-server (in every other one the
//                               server's end shuts first); exits 0 when every
//                               byte and every end came as sent
//   connect-many PORT N         open N connections to 127.0.0.1:PORT, print
//                               how many opened, hold them until input ends
//
// Outside the sandbox, to set up what the attempts aim at:
//   with-key DESCRIPTION SECRET CMD...   a new session keyring holding one key
//   in-terminal CMD...                   CMD with a pseudo-terminal as its
//                                        controlling terminal; fails when
//                                        anything was typed into it
//   with-fd N PATH CMD...                CMD with descriptor N open on PATH
//   relay-server SIZE                    listen on 127.0.0.1 (prints the
//                                        port), serve relay-check's trades,
//                                        print "in" for each connection taken
//                                        and "ok" for each whose bytes and end
//                                        came whole ("bad" else); until its
//                                        input ends
//   threads N                            start N threads; exits 0 when all did

#include <dirent.h>
#include <fcntl.h>
#include <linux/keyctl.h>
#include <linux/openat2.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <sys/inotify.h>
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
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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

// The byte at `i` of a trade: what either end sends, and (turned) what the
// server echoes.
char pattern(std::size_t i) { return static_cast<char>((i * 7 + i / 251) & 0xFF); }
constexpr char kTurn = 0x5A;

int connect_loopback(std::uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s >= 0 && connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

bool write_all(int fd, const std::string& bytes) {
  for (std::size_t off = 0; off < bytes.size();) {
    ssize_t w = write(fd, bytes.data() + off, bytes.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    off += static_cast<std::size_t>(w);
  }
  return true;
}

// Everything until the end; nullopt on an error.
std::optional<std::string> read_to_end(int fd) {
  std::string got;
  char buf[65536];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

std::string trade(std::size_t size, bool turned) {
  std::string t(size, '\0');
  for (std::size_t i = 0; i < size; ++i) t[i] = static_cast<char>(pattern(i) ^ (turned ? kTurn : 0));
  return t;
}

// 'A': this end sends and shuts first, reading the echo as it comes; the
// server ends with "end" after the shut. 'B': the server sends and shuts
// first; this end then sends and shuts.
bool check_trade(int fd, char kind, std::size_t size) {
  const std::string sent = std::string(1, kind) + trade(size, false);
  if (kind == 'B') {
    if (!write_all(fd, std::string(1, kind))) return false;
    auto got = read_to_end(fd);
    if (!got || *got != trade(size, false)) return false;
    return write_all(fd, trade(size, false)) && shutdown(fd, SHUT_WR) == 0;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string got;
  std::size_t off = 0;
  bool shut = false;
  while (true) {
    pollfd p{fd, static_cast<short>(POLLIN | (off < sent.size() ? POLLOUT : 0)), 0};
    if (poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (off < sent.size() && (p.revents & POLLOUT)) {
      ssize_t w = write(fd, sent.data() + off, sent.size() - off);
      if (w > 0) off += static_cast<std::size_t>(w);
      if (w < 0 && errno != EAGAIN && errno != EINTR) return false;
    }
    if (off == sent.size() && !shut) {
      if (shutdown(fd, SHUT_WR) != 0) return false;
      shut = true;
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n == 0) break;
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    }
  }
  return shut && got == trade(size, true) + "end";
}

void serve_trade(int fd, std::mutex& out) {
  char kind = 0;
  bool ok = read(fd, &kind, 1) == 1;
  if (ok && kind == 'A') {
    char buf[65536];
    std::size_t at = 0;
    while (ok) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = n == 0 && write_all(fd, "end");
        break;
      }
      for (ssize_t i = 0; i < n; ++i) ok = ok && buf[i] == pattern(at + static_cast<std::size_t>(i));
      for (ssize_t i = 0; i < n; ++i) buf[i] = static_cast<char>(buf[i] ^ kTurn);
      at += static_cast<std::size_t>(n);
      ok = ok && write_all(fd, std::string(buf, static_cast<std::size_t>(n)));
    }
  } else {
    ok = false;
  }
  close(fd);
  std::lock_guard lock(out);
  std::printf(ok ? "ok\n" : "bad\n");
  std::fflush(stdout);
}

void serve_trade_b(int fd, std::size_t size, std::mutex& out) {
  bool ok = write_all(fd, trade(size, false)) && shutdown(fd, SHUT_WR) == 0;
  auto got = ok ? read_to_end(fd) : std::nullopt;
  ok = got && *got == trade(size, false);
  close(fd);
  std::lock_guard lock(out);
  std::printf(ok ? "ok\n" : "bad\n");
  std::fflush(stdout);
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
  if (op == "inotify-until-refused") {
    const long max = std::atol(arg(2));
    long made = 0;
    while (made < max && inotify_init1(IN_CLOEXEC) >= 0) ++made;
    std::printf("%ld\n", made);
    std::fflush(stdout);
    char c;
    while (read(STDIN_FILENO, &c, 1) > 0) {}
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
  if (op == "relay-check") {
    const auto port = static_cast<std::uint16_t>(std::atoi(arg(2)));
    const long n = std::atol(arg(3));
    const auto size = static_cast<std::size_t>(std::atol(arg(4)));
    std::vector<int> fds;
    for (long i = 0; i < n; ++i) {
      int fd = connect_loopback(port);
      if (fd < 0) return fail("connecting");
      fds.push_back(fd);
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (!check_trade(fds[i], i % 2 == 0 ? 'A' : 'B', size)) {
        std::fprintf(stderr, "escape-probe: trade %zu came otherwise than sent\n", i);
        return 1;
      }
      close(fds[i]);
    }
    return 0;
  }
  if (op == "connect-many") {
    const auto port = static_cast<std::uint16_t>(std::atoi(arg(2)));
    long made = 0;
    for (const long n = std::atol(arg(3)); made < n && connect_loopback(port) >= 0; ++made) {}
    std::printf("%ld\n", made);
    std::fflush(stdout);
    char c;
    while (read(STDIN_FILENO, &c, 1) > 0) {}
    return made > 0 ? 0 : 1;
  }
  if (op == "relay-server") {
    const auto size = static_cast<std::size_t>(std::atol(arg(2)));
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 1024) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return fail("listening");
    std::printf("%d\n", ntohs(a.sin_port));
    std::fflush(stdout);
    static std::mutex out;
    std::thread([s, size] {
      while (true) {
        int fd = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        {
          std::lock_guard lock(out);
          std::printf("in\n");
          std::fflush(stdout);
        }
        std::thread([fd, size] {
          // The kind is read here; a 'B' trade is the server's to start.
          char kind = 0;
          if (recv(fd, &kind, 1, MSG_PEEK) == 1 && kind == 'B') {
            (void)!read(fd, &kind, 1);
            serve_trade_b(fd, size, out);
          } else {
            serve_trade(fd, out);
          }
        }).detach();
      }
    }).detach();
    char c;
    while (read(STDIN_FILENO, &c, 1) > 0) {}
    _exit(0);
  }
  if (op == "threads") {
    int hold[2];
    if (pipe(hold) != 0) return fail("pipe");
    const long n = std::atol(arg(2));
    std::vector<pthread_t> started;
    for (long i = 0; i < n; ++i) {
      pthread_t t;
      auto wait = [](void* fd) -> void* {
        char c;
        while (read(*static_cast<int*>(fd), &c, 1) > 0) {}
        return nullptr;
      };
      if (pthread_create(&t, nullptr, wait, &hold[0]) != 0) break;
      started.push_back(t);
    }
    close(hold[1]);
    for (auto t : started) pthread_join(t, nullptr);
    if (static_cast<long>(started.size()) != n) {
      std::fprintf(stderr, "escape-probe: %zu of %ld threads started\n", started.size(), n);
      return 1;
    }
    return 0;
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
