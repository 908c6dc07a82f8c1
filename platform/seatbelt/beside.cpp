#include "platform/seatbelt/beside.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform/seatbelt/sys_error.hpp"

namespace seatbelt {

common::Result<Beside> start_beside(int type, const std::function<void(int channel, pid_t command)>& body,
                                    const std::string& what, const std::vector<int>& keep) {
  int sp[2];
  if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, sp) != 0) return sys_error("creating the channel to " + what);
  pid_t command = getpid();
  // Not traceable, before the command can try (it may run as the same user in
  // the same sandbox): the new process is born undumpable. This one is made
  // dumpable again at once, so that the supervisor may still take its
  // descriptors (its exec would do the same).
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    int saved = errno;
    close(sp[0]);
    close(sp[1]);
    errno = saved;
    return sys_error("starting " + what);
  }
  // A sibling of the command, not its child: the command never finds it among
  // its children (a shell that waits for all of them would wait for it too),
  // and the command goes on without waiting for a go-between to fork and
  // exit. The bare system call, as the C library has no fork for a sibling;
  // the copy is single-threaded, like the process it is made from, and never
  // returns from `body`.
  long pid = syscall(SYS_clone, CLONE_PARENT | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
  if (pid == 0) {
    // Nothing of the command's stays open here: its output pipes above all,
    // whose readers wait for every writer to close them, and its standard
    // input, which would never end while a writer is left. What the process
    // that starts the command holds (a launcher that has not executed yet)
    // goes too. The channel becomes descriptor 3, and what is kept 4 and on
    // (first copied above that range, out of the way of the moves).
    const int after = 4 + static_cast<int>(keep.size());
    std::vector<int> kept;
    for (int fd : keep) kept.push_back(fcntl(fd, F_DUPFD, after));
    int channel = sp[1] > 2 ? sp[1] : fcntl(sp[1], F_DUPFD, 3);
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd < 3; ++fd) null >= 0 ? dup2(null, fd) : close(fd);
    if (channel < 0 || dup2(channel, 3) != 3) _exit(1);
    for (std::size_t i = 0; i < kept.size(); ++i)
      if (kept[i] < 0 || dup2(kept[i], 4 + static_cast<int>(i)) < 0) _exit(1);
    syscall(SYS_close_range, static_cast<unsigned>(after), ~0U, 0U);
    body(3, command);
    _exit(1);
  }
  int saved = errno;
  prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
  close(sp[1]);
  if (pid < 0) {
    close(sp[0]);
    errno = saved;
    return sys_error("starting " + what);
  }
  return Beside{sp[0], static_cast<pid_t>(pid)};
}

namespace {

// A message of `size` bytes with room for one descriptor.
struct FdMessage {
  iovec iov;
  char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  FdMessage(void* data, std::size_t size) : iov{data, size} {
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
  }
};

}  // namespace

bool send_with_fd(int channel, const void* data, std::size_t size, int fd) {
  FdMessage m(const_cast<void*>(data), size);
  cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
  return sendmsg(channel, &m.msg, 0) == static_cast<ssize_t>(size);
}

bool receive_with_fd(int channel, void* data, std::size_t size, int& fd) {
  FdMessage m(data, size);
  fd = -1;
  ssize_t n = recvmsg(channel, &m.msg, MSG_CMSG_CLOEXEC);
  cmsghdr* c = n > 0 ? CMSG_FIRSTHDR(&m.msg) : nullptr;
  if (c && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
  return n == static_cast<ssize_t>(size) && fd >= 0;
}

}  // namespace seatbelt
