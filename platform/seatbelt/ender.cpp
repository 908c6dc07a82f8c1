#include "platform/seatbelt/ender.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/nsfs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/seatbelt/beside.hpp"
#include "platform/seatbelt/sys_error.hpp"

namespace seatbelt {
namespace {

using file::UniqueFd;

// What the caller's end sends here (its parent-death signal). Blocked and
// waited for; one sent by anyone else while the caller lives changes nothing.
constexpr int kCallerGone = SIGTERM;
// Each round kills what the processes of the round before started before
// their own end: a fork bomb racing the end is over in a few. The bound only
// ends a loop that could never end.
constexpr int kMostRounds = 10000;
// How long the processes of one round are waited for before the next round
// looks again: only ends a wait on one the kernel cannot end at once (in an
// uninterruptible sleep on a file system that does not answer).
constexpr int kRoundWaitMs = 60000;

struct Namespace {
  dev_t dev;
  ino_t ino;
  bool is(const struct stat& st) const { return st.st_dev == dev && st.st_ino == ino; }
};

// Whether the user namespace of process `pid` (a name in /proc) is the
// sandbox's or lies below it. None can lie below this process's own without
// passing through the sandbox's: the walk up stops there.
bool in_sandbox(int proc, const std::string& pid, const Namespace& sandbox, const Namespace& own) {
  const std::string path = pid + "/ns/user";
  struct stat st {};
  if (fstatat(proc, path.c_str(), &st, 0) != 0) return false;
  if (sandbox.is(st)) return true;
  if (own.is(st)) return false;
  UniqueFd ns(openat(proc, path.c_str(), O_RDONLY | O_CLOEXEC));
  // The kernel nests user namespaces 32 deep at most.
  for (int depth = 0; ns && depth < 64; ++depth) {
    UniqueFd parent(ioctl(ns.get(), NS_GET_PARENT));
    if (!parent || fstat(parent.get(), &st) != 0 || own.is(st)) return false;
    if (sandbox.is(st)) return true;
    ns = std::move(parent);
  }
  return false;
}

// What one round did: the processes it sent SIGKILL, and whether it looked
// at every process of the sandbox there was. A round that found none is
// taken as the end only where it was whole.
struct Round {
  std::vector<UniqueFd> killed;
  bool whole = true;
};

// Looks at process `pid`, named `name` in /proc, and sends it SIGKILL through
// its pidfd where it is of the sandbox and alive. A pidfd is opened before
// the process is looked at, and the process found alive after: its pid named
// it all the while (a pid is taken again only once its process is reaped),
// so no process that took a freed pid is ever hit. Where a process could not
// be looked at (an error other than its end), the round is not whole.
void look_at(int proc, pid_t pid, const std::string& name, const Namespace& sandbox, const Namespace& own,
             Round& round) {
  // Most processes are the host's: passed over without a pidfd. One the
  // ender may not look at is not the sandbox's: the ender owns the sandbox's
  // user namespace and every one below it that the sandbox makes.
  struct stat st {};
  if (fstatat(proc, (name + "/ns/user").c_str(), &st, 0) != 0) {
    if (errno != ENOENT && errno != ESRCH && errno != EACCES) round.whole = false;
    return;
  }
  if (own.is(st)) return;
  UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) {
    // A thread other than its process's first (looked at by its number
    // below) is looked at with its process.
    if (errno != ESRCH && errno != EINVAL) round.whole = false;
    return;
  }
  if (!in_sandbox(proc, name, sandbox, own)) return;
  pollfd p{pidfd.get(), POLLIN, 0};
  if (poll(&p, 1, 0) != 0) return;  // ended already
  if (syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0) == 0)
    round.killed.push_back(std::move(pidfd));
  else if (errno != ESRCH)
    round.whole = false;
}

// The last pid handed out in this process's pid namespace, or -1 where the
// kernel does not tell.
long last_pid(int proc) {
  UniqueFd fd(openat(proc, "sys/kernel/ns_last_pid", O_RDONLY | O_CLOEXEC));
  char buf[32] = {};
  if (!fd || read(fd.get(), buf, sizeof buf - 1) <= 0) return -1;
  return std::atol(buf);
}

bool is_pid_name(const char* name) {
  return *name && std::all_of(name, name + std::strlen(name), [](char c) { return c >= '0' && c <= '9'; });
}

// One round: each process of the sandbox alive in /proc is sent SIGKILL.
// A walk of /proc misses a process born while it goes on whose pid it had
// passed already: pids wrap at pid_max, so a child may take a smaller one
// than the walk has reached, while its parent (the middle of a double fork)
// ends by itself before the walk reaches it. A whole fork bomb can slip by
// that way. So every pid handed out since the walk began is looked at again
// by its number, and those handed out meanwhile, until none was.
Round kill_round(int proc, const Namespace& sandbox, const Namespace& own, long pid_max) {
  Round round;
  long from = last_pid(proc);
  DIR* dir = fdopendir(openat(proc, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return {{}, false};
  errno = 0;
  while (dirent* e = readdir(dir)) {
    if (!is_pid_name(e->d_name)) continue;
    look_at(proc, static_cast<pid_t>(std::atol(e->d_name)), e->d_name, sandbox, own, round);
    errno = 0;
  }
  if (errno != 0) round.whole = false;
  closedir(dir);
  // A kernel that does not tell the last pid leaves the walk as it is.
  if (from < 0) return round;
  for (int pass = 0; round.whole && pass < kMostRounds; ++pass) {
    const long to = last_pid(proc);
    if (to < 0 || to >= pid_max) {
      round.whole = false;
      break;
    }
    if (to == from) return round;
    for (long pid = from; pid != to;) {
      pid = pid + 1 < pid_max ? pid + 1 : 1;
      look_at(proc, static_cast<pid_t>(pid), std::to_string(pid), sandbox, own, round);
    }
    from = to;
  }
  round.whole = false;
  return round;
}

void wait_for_ends(const std::vector<UniqueFd>& killed) {
  std::vector<pollfd> left;
  for (const auto& fd : killed) left.push_back({fd.get(), POLLIN, 0});
  while (!left.empty()) {
    int n = poll(left.data(), left.size(), kRoundWaitMs);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    left.erase(std::remove_if(left.begin(), left.end(), [](const pollfd& p) { return p.revents != 0; }), left.end());
  }
}

void end_every_process(int userns) {
  struct stat st {};
  if (fstat(userns, &st) != 0) return;
  const Namespace sandbox{st.st_dev, st.st_ino};
  if (stat("/proc/self/ns/user", &st) != 0) return;
  const Namespace own{st.st_dev, st.st_ino};
  if (own.dev == sandbox.dev && own.ino == sandbox.ino) return;
  UniqueFd proc(open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return;
  // A pid read in /proc is opened as this process's pid namespace numbers
  // it: a /proc of another namespace (mounted for the one above) would have
  // one process looked at and another killed. Then nothing is.
  char self[32] = {};
  if (readlinkat(proc.get(), "self", self, sizeof self - 1) <= 0 || std::atoi(self) != getpid()) return;
  // A pidfd for each process of a round: as many as the hard limit allows.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  long pid_max = 1L << 22;  // the kernel's most, where it does not tell
  if (UniqueFd fd(openat(proc.get(), "sys/kernel/pid_max", O_RDONLY | O_CLOEXEC)); fd) {
    char buf[32] = {};
    if (read(fd.get(), buf, sizeof buf - 1) > 0) pid_max = std::atol(buf);
  }
  for (int i = 0; i < kMostRounds; ++i) {
    const Round round = kill_round(proc.get(), sandbox, own, pid_max);
    if (round.killed.empty() && round.whole) return;
    wait_for_ends(round.killed);
  }
}

// Whether the caller, now gone, wrote to `run_completed` before its end.
// Only the caller ever held the write end (the command's copy closed when
// it executed, and no process beside it kept one), so nothing in the sandbox
// can say so in its place, nor unsay it.
bool run_completed(int fd) {
  pollfd p{fd, POLLIN, 0};
  char byte = 0;
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) && read(fd, &byte, 1) == 1;
}

[[noreturn]] void ender_main(int channel, pid_t caller, int completed) {
  // Out of the caller's session and process group: a kill of the group (the
  // host's end of the run) must leave this to do its work.
  setsid();
  prctl(PR_SET_NAME, "sandbox-ender", 0, 0, 0);
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, nullptr);
  // Sent again at the end of each thread of the caller that is this
  // process's parent; only the end of the caller's last one counts.
  prctl(PR_SET_PDEATHSIG, kCallerGone, 0, 0, 0);
  char kind = 0;
  int fd = -1;
  (void)receive_with_fd(channel, &kind, 1, fd);
  close(channel);
  UniqueFd userns(fd);
  if (!userns) _exit(0);
  sigset_t gone;
  sigemptyset(&gone);
  sigaddset(&gone, kCallerGone);
  while (getppid() == caller) (void)sigwaitinfo(&gone, nullptr);
  if (run_completed(completed)) _exit(0);
  end_every_process(userns.get());
  _exit(0);
}

}  // namespace

common::Result<UniqueFd> start_ender(pid_t caller, int run_completed) {
  // The read end comes along as descriptor 4.
  auto ender = start_beside(SOCK_SEQPACKET, [caller](int channel, pid_t) { ender_main(channel, caller, 4); },
                            "the sandbox's ender", {run_completed});
  if (!ender) return std::move(ender).error();
  return UniqueFd(ender->channel);
}

common::Status hand_namespace_to_ender(int channel) {
  UniqueFd userns(open("/proc/self/ns/user", O_RDONLY | O_CLOEXEC));
  if (!userns) return sys_error("opening the sandbox's user namespace");
  if (!send_with_fd(channel, "U", 1, userns.get()))
    return sys_error("handing the sandbox's user namespace to its ender");
  return {};
}

}  // namespace seatbelt
