#include "platform/seatbelt/supervisor.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/keyctl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "common/file/unique_fd.hpp"
#include "platform/seatbelt/held_names.hpp"

namespace seatbelt {
namespace {

using FileType = CallPolicy::FileType;

#if defined(__x86_64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
#error "the sandbox's seccomp filter knows x86-64 and AArch64 only"
#endif
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the filter reads the low half of an argument first");

// Newer than the distribution's headers: the caller and the supervisor hand
// the processor to each other on a notification and its answer, instead of
// each waking the other up elsewhere (most of a watched call's cost).
constexpr unsigned long kNotifSetFlags = SECCOMP_IOW(4, std::uint64_t);
constexpr std::uint64_t kSyncWakeUp = 1;

constexpr std::uint32_t kAllow = SECCOMP_RET_ALLOW;
constexpr std::uint32_t kNotify = SECCOMP_RET_USER_NOTIF;
constexpr std::uint32_t refuse(int e) { return SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(e); }

common::Error sys_error(const std::string& what) { return common::os_error(errno).context(what); }

using file::UniqueFd;

// ---- the filter ------------------------------------------------------------

class FilterProgram {
 public:
  static sock_filter load(std::uint32_t offset) { return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset); }
  static sock_filter arg_low(int i) {
    return load(static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * static_cast<std::size_t>(i)));
  }
  static sock_filter arg_high(int i) {
    return load(static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * static_cast<std::size_t>(i) + 4));
  }
  static sock_filter ret(std::uint32_t action) { return BPF_STMT(BPF_RET | BPF_K, action); }
  static sock_filter jeq(std::uint32_t k, std::uint8_t t, std::uint8_t f) {
    return BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, k, t, f);
  }

  // One call answered the same whatever its arguments.
  void on(long nr, std::uint32_t action) { on(nr, {ret(action)}); }
  // One call whose answer depends on its arguments; every road through
  // `body` ends in a return.
  void on(long nr, std::span<const sock_filter> body) {
    calls_.push_back(Call{static_cast<std::uint32_t>(nr), bodies_.size(), body.size()});
    bodies_.insert(bodies_.end(), body.begin(), body.end());
  }
  void on(long nr, std::initializer_list<sock_filter> body) { on(nr, std::span(body.begin(), body.size())); }

  // The header, then the calls looked up by their number in a balanced tree
  // of comparisons: every other call is allowed. The kernel runs the filter
  // once per system call number when it is installed (to learn which numbers
  // it may allow without running it again), so a chain of comparisons that
  // every call walks to its end would cost in proportion to its length, for
  // each of the several hundred numbers.
  std::vector<sock_filter> program(std::initializer_list<sock_filter> header) {
    std::sort(calls_.begin(), calls_.end(), [](const Call& a, const Call& b) { return a.nr < b.nr; });
    std::vector<sock_filter> out(header);
    out.reserve(header.size() + size(0, calls_.size()));
    lookup(0, calls_.size(), out);
    return out;
  }

 private:
  struct Call {
    std::uint32_t nr;
    std::size_t first, count;  // its body, in bodies_
  };

  static bool leaf(std::size_t from, std::size_t to) { return to - from <= 3; }

  std::size_t size(std::size_t from, std::size_t to) const {
    if (leaf(from, to)) {
      std::size_t n = 1;
      for (std::size_t i = from; i < to; ++i) n += 1 + calls_[i].count;
      return n;
    }
    std::size_t middle = from + (to - from) / 2, below = size(from, middle);
    return (below <= 255 ? 1 : 2) + below + size(middle, to);
  }

  // The calls [from, to), with the number in the accumulator.
  void lookup(std::size_t from, std::size_t to, std::vector<sock_filter>& out) const {
    if (leaf(from, to)) {
      for (std::size_t i = from; i < to; ++i) {
        const Call& c = calls_[i];
        out.push_back(jeq(c.nr, 0, static_cast<std::uint8_t>(c.count)));
        out.insert(out.end(), bodies_.begin() + static_cast<std::ptrdiff_t>(c.first),
                   bodies_.begin() + static_cast<std::ptrdiff_t>(c.first + c.count));
      }
      out.push_back(ret(kAllow));
      return;
    }
    std::size_t middle = from + (to - from) / 2, below = size(from, middle);
    const std::uint32_t k = calls_[middle].nr;
    if (below <= 255) {
      out.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, k, static_cast<std::uint8_t>(below), 0));
    } else {
      // A conditional jump reaches 255 instructions at most; the long one does not.
      out.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, k, 0, 1));
      out.push_back(BPF_STMT(BPF_JMP | BPF_JA, static_cast<std::uint32_t>(below)));
    }
    lookup(from, middle, out);
    lookup(middle, to, out);
  }

  std::vector<Call> calls_;
  std::vector<sock_filter> bodies_;
};

// Flags are a plain int argument: only the low half counts.
std::vector<sock_filter> notify_if_flag(int arg, std::uint32_t flag) {
  return {FilterProgram::arg_low(arg), BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, flag, 0, 1), FilterProgram::ret(kNotify),
          FilterProgram::ret(kAllow)};
}

constexpr std::uint32_t kIoprioWhoPgrp = 2;  // IOPRIO_WHO_PGRP
constexpr std::uint32_t kIoprioWhoUser = 3;  // IOPRIO_WHO_USER

std::vector<sock_filter> build_filter(const ConfinementPlan::Supervision& s) {
  using F = FilterProgram;
  FilterProgram p;
  // Its operations (open, connect, socket...) never pass through the filter.
  p.on(__NR_io_uring_setup, refuse(ENOSYS));
  // Typing into a terminal (TIOCSTI) or asking the console to paste
  // (TIOCLINUX) puts a command line before whoever reads it next: the
  // user's shell, outside the sandbox. The request is an unsigned int.
  p.on(__NR_ioctl,
       {F::arg_low(1), F::jeq(TIOCSTI, 1, 0), F::jeq(TIOCLINUX, 0, 1), F::ret(refuse(EPERM)), F::ret(kAllow)});
  // Another process's limits are as good as a signal to it (a second of
  // processor time ends it; no descriptors starves it), and Landlock's
  // signal scope does not cover them: only the caller's own may be set
  // (pid 0, what the C library passes); reading any stays allowed.
  p.on(__NR_prlimit64, {F::arg_low(0), F::jeq(0, 5, 0), F::arg_low(2), F::jeq(0, 0, 2), F::arg_high(2), F::jeq(0, 1, 0),
                        F::ret(refuse(EPERM)), F::ret(kAllow)});
  // The same for every process of the user at once (a lower priority for
  // each of them, the desktop's included), or of a process group at once (a
  // whole pipeline of the user's, elsewhere). One process at a time stays
  // allowed: these calls take the caller's own thread ids too, which a
  // filter cannot tell from other processes.
  p.on(__NR_setpriority,
       {F::arg_low(0), F::jeq(PRIO_USER, 1, 0), F::jeq(PRIO_PGRP, 0, 1), F::ret(refuse(EPERM)), F::ret(kAllow)});
  p.on(__NR_ioprio_set, {F::arg_low(0), F::jeq(kIoprioWhoUser, 1, 0), F::jeq(kIoprioWhoPgrp, 0, 1),
                         F::ret(refuse(EPERM)), F::ret(kAllow)});
  // Keys are shared by user and session, not by sandbox.
  p.on(__NR_keyctl, refuse(EPERM));
  p.on(__NR_add_key, refuse(EPERM));
  p.on(__NR_request_key, refuse(EPERM));
  if (s.files) {
    for (long nr : {
#ifdef __NR_mkdir
             static_cast<long>(__NR_mkdir), static_cast<long>(__NR_mknod), static_cast<long>(__NR_symlink),
             static_cast<long>(__NR_link), static_cast<long>(__NR_rename), static_cast<long>(__NR_unlink),
             static_cast<long>(__NR_rmdir), static_cast<long>(__NR_creat),
#endif
#ifdef __NR_renameat
             static_cast<long>(__NR_renameat),
#endif
             static_cast<long>(__NR_mkdirat), static_cast<long>(__NR_mknodat), static_cast<long>(__NR_symlinkat),
             static_cast<long>(__NR_linkat), static_cast<long>(__NR_renameat2), static_cast<long>(__NR_unlinkat),
             static_cast<long>(__NR_openat2)})
      p.on(nr, kNotify);
#ifdef __NR_open
    p.on(__NR_open, notify_if_flag(1, O_CREAT));
#endif
    // So that the supervisor knows when the umask it keeps may be stale.
    p.on(__NR_umask, kNotify);
    p.on(__NR_openat, notify_if_flag(2, O_CREAT));
  }
  if (s.files || s.unix_bind) p.on(__NR_bind, kNotify);
  if (s.unix_connect) {
    p.on(__NR_connect, kNotify);
    p.on(__NR_sendmsg, kNotify);
    // Only an addressed send can reach a socket by path.
    p.on(__NR_sendto,
         {F::arg_low(4), F::jeq(0, 0, 3), F::arg_high(4), F::jeq(0, 0, 1), F::ret(kAllow), F::ret(kNotify)});
    // Its callers fall back to sendmsg, one message at a time.
    p.on(__NR_sendmmsg, refuse(ENOSYS));
  }
  if (s.families_limited || s.unix_refused) {
    std::vector<sock_filter> socket = {F::arg_low(0)};
    if (s.families_limited) {
      // What a private network namespace confines (unix sockets by path are
      // decided apart): not VSOCK, which reaches the hypervisor's host, nor
      // any other family.
      const std::uint32_t confined[] = {AF_UNIX, AF_INET, AF_INET6, AF_NETLINK, AF_PACKET};
      const auto n = static_cast<std::uint8_t>(std::size(confined));
      for (std::uint8_t i = 0; i < n; ++i) socket.push_back(F::jeq(confined[i], static_cast<std::uint8_t>(n - i), 0));
      socket.push_back(F::ret(refuse(EAFNOSUPPORT)));
    }
    if (s.unix_refused) {
      socket.push_back(F::jeq(AF_UNIX, 0, 1));
      socket.push_back(F::ret(refuse(EPERM)));
    }
    socket.push_back(F::ret(kAllow));
    p.on(__NR_socket, socket);
  }
  if (s.unix_refused) {
    // A connected pair cannot address a path, except a datagram one (a raw
    // one is a datagram one), which can send to any path it names.
    p.on(__NR_socketpair,
         {F::arg_low(0), F::jeq(AF_UNIX, 0, 5), F::arg_low(1), BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0xF),
          F::jeq(SOCK_STREAM, 2, 0), F::jeq(SOCK_SEQPACKET, 1, 0), F::ret(refuse(EPERM)), F::ret(kAllow)});
  }
  // Another architecture's numbers mean other calls: none of them is let
  // through (32-bit programs do not run under a filtered sandbox).
  return p.program({
    F::load(offsetof(seccomp_data, arch)), F::jeq(kArch, 1, 0), F::ret(refuse(ENOSYS)),
        F::load(offsetof(seccomp_data, nr)),
#if defined(__x86_64__)
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000U, 0, 1),  // the x32 numbers
        F::ret(refuse(ENOSYS))
#endif
  });
}

// ---- one watched call, as its caller made it -------------------------------

// What the call returns: a value, an errno, or a descriptor placed in the
// caller's table.
struct Reply {
  std::int64_t value = 0;
  int error = 0;
  UniqueFd send_fd;
  bool cloexec = false;
  bool proceed = false;  // the kernel makes the call as the caller asked (one without a pointer)
};
Reply failed(int e) {
  Reply r;
  r.error = e;
  return r;
}
Reply done(std::int64_t value) {
  Reply r;
  r.value = value;
  return r;
}
Reply from(long rc) { return rc < 0 ? failed(errno) : done(rc); }

// What is kept about the threads that made watched calls, between calls.
//
// Their process descriptors: opening one (and checking the caller is still
// the one it names) costs as much as the rest of a simple call. A kept
// descriptor never names another thread: once its thread is gone it names
// nothing, and is replaced.
//
// Their umask, which every creation needs and only the status file tells
// (reading it costs more than the rest of the call). The umask changes only
// through umask(2), which the filter sends here too: every kept umask is then
// forgotten, and none is kept again until each thread that changed it has
// come back with another call (its change is done by then). A value read
// while a change may be under way is used once and not kept.
class CallerCache {
 public:
  struct Kept {
    std::shared_ptr<UniqueFd> pidfd;
    int umask = -1;
    std::shared_ptr<UniqueFd> task;  // its directory in /proc
  };

  Kept find(pid_t tid) {
    std::lock_guard lock(mutex_);
    auto it = kept_.find(tid);
    return it == kept_.end() ? Kept{} : it->second;
  }
  void keep_pidfd(pid_t tid, std::shared_ptr<UniqueFd> fd) {
    std::lock_guard lock(mutex_);
    if (kept_.size() >= kMax && !kept_.count(tid)) kept_.clear();
    auto& k = kept_[tid];
    k.pidfd = std::move(fd);
    k.umask = -1;
  }
  void keep_task(pid_t tid, std::shared_ptr<UniqueFd> fd) {
    std::lock_guard lock(mutex_);
    if (kept_.size() >= kMax && !kept_.count(tid)) kept_.clear();
    kept_[tid].task = std::move(fd);
  }
  void drop(pid_t tid) {
    std::lock_guard lock(mutex_);
    kept_.erase(tid);
  }

  // A snapshot to read the umask against, and the read value kept if nothing
  // changed since.
  std::uint64_t generation() {
    std::lock_guard lock(mutex_);
    return generation_;
  }
  void keep_umask(pid_t tid, const std::shared_ptr<UniqueFd>& pidfd, std::uint64_t seen, int umask) {
    std::lock_guard lock(mutex_);
    if (seen != generation_ || !changing_.empty()) return;
    auto it = kept_.find(tid);
    if (it != kept_.end() && it->second.pidfd == pidfd) it->second.umask = umask;
  }

  // umask(2) is about to be made by `tid`; and any call by a thread.
  void umask_changing(pid_t tid) {
    std::lock_guard lock(mutex_);
    changing_.insert(tid);
    forget_umasks();
  }
  void called(pid_t tid) {
    std::lock_guard lock(mutex_);
    if (changing_.erase(tid)) forget_umasks();
  }

 private:
  void forget_umasks() {
    ++generation_;
    for (auto& [_, k] : kept_) k.umask = -1;
  }
  static constexpr std::size_t kMax = 256;
  std::mutex mutex_;
  std::unordered_map<pid_t, Kept> kept_;
  std::set<pid_t> changing_;
  std::uint64_t generation_ = 0;
};

class Caller {
 public:
  Caller(int listener, const seccomp_notif& n, CallerCache& cache) : listener_(listener), n_(n), cache_(cache) {}

  int nr() const { return n_.data.nr; }
  std::uint64_t arg(int i) const { return n_.data.args[i]; }
  int int_arg(int i) const { return static_cast<int>(static_cast<std::uint32_t>(n_.data.args[i])); }
  pid_t tid() const { return static_cast<pid_t>(n_.pid); }

  // The notification is still pending, so the pid still names the caller.
  bool waiting() const {
    std::uint64_t id = n_.id;
    return ioctl(listener_, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) == 0;
  }

  // Copies of the caller's memory. What the caller changes afterwards
  // changes nothing here.
  int read(std::uint64_t addr, void* out, std::size_t n) const {
    if (n == 0) return 0;
    iovec local{out, n};
    iovec remote{reinterpret_cast<void*>(addr), n};
    ssize_t got = process_vm_readv(tid(), &local, 1, &remote, 1, 0);
    if (got != static_cast<ssize_t>(n)) return got < 0 && errno != EFAULT ? ESRCH : EFAULT;
    return waiting() ? 0 : ESRCH;
  }

  int read_string(std::uint64_t addr, std::string& out) const {
    out.clear();
    if (addr == 0) return EFAULT;
    char page[4096];
    while (out.size() < PATH_MAX) {
      std::size_t chunk = 4096 - (addr % 4096);  // never across a page that may not be mapped
      iovec local{page, chunk};
      iovec remote{reinterpret_cast<void*>(addr), chunk};
      ssize_t got = process_vm_readv(tid(), &local, 1, &remote, 1, 0);
      if (got <= 0) return EFAULT;
      const char* end = static_cast<const char*>(std::memchr(page, 0, static_cast<std::size_t>(got)));
      if (end) {
        out.append(page, static_cast<std::size_t>(end - page));
        return waiting() ? 0 : ESRCH;
      }
      out.append(page, static_cast<std::size_t>(got));
      addr += static_cast<std::uint64_t>(got);
    }
    return ENAMETOOLONG;
  }

  // A duplicate of one of the caller's descriptors: the same open file.
  int fd(int n, UniqueFd& out) {
    if (n < 0) return EBADF;
    if (int e = open_pidfd(); e) return e;
    int got = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd_->get(), n, 0));
    if (got < 0 && errno == ESRCH && kept_) {
      // The kept descriptor's thread is gone: the caller is a new one.
      cache_.drop(tid());
      pidfd_.reset();
      if (int e = open_pidfd(); e) return e;
      got = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd_->get(), n, 0));
    }
    if (got < 0) return errno == EBADF ? EBADF : errno;
    alive_ = true;  // its thread, the caller, was there to take it from
    out.reset(got);
    return 0;
  }

  // The directory a relative path starts from.
  int dir(int dirfd, UniqueFd& out) {
    if (dirfd == AT_FDCWD) {
      int d = -1;
      for (int attempt = 0; d < 0 && attempt < 2; ++attempt) {
        std::shared_ptr<UniqueFd> task;
        bool kept = false;
        if (int e = task_dir(task, kept); e) return e;
        d = openat(task->get(), "cwd", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (d >= 0 || !kept) break;
        // The kept directory's thread is gone: the caller is a new one.
        cache_.drop(tid());
        pidfd_.reset();
        kept_tried_ = true;
      }
      if (d < 0) return ESRCH;
      out.reset(d);
      return waiting() ? 0 : ESRCH;
    }
    // Not looked at here: a path resolved from anything but a directory
    // fails with ENOTDIR in the kernel, as the caller's own call would.
    return fd(dirfd, out);
  }

  // The caller's own umask (the supervisor's is 0). A kept one counts only
  // while its descriptor's thread lives: then the caller is that thread.
  mode_t umask() {
    if (int e = open_pidfd();
        e == 0 && kept_umask_ >= 0 && (alive_ || syscall(SYS_pidfd_send_signal, pidfd_->get(), 0, nullptr, 0) == 0))
      return static_cast<mode_t>(kept_umask_);
    std::uint64_t seen = cache_.generation();
    auto mask = static_cast<mode_t>(std::stoul(status_field("Umask:", "0022"), nullptr, 8));
    if (pidfd_ && waiting()) cache_.keep_umask(tid(), pidfd_, seen, static_cast<int>(mask));
    return mask;
  }

 private:
  int open_pidfd() {
    if (pidfd_) return 0;
    if (!kept_tried_) {
      kept_tried_ = true;
      auto kept = cache_.find(tid());
      if ((pidfd_ = kept.pidfd)) {
        kept_ = true;
        kept_umask_ = kept.umask;
        return 0;
      }
    }
    kept_ = false;
    kept_umask_ = -1;
    int p = static_cast<int>(syscall(SYS_pidfd_open, tid(), O_EXCL /* PIDFD_THREAD */));
    if (p < 0) p = static_cast<int>(syscall(SYS_pidfd_open, tid(), 0));
    if (p < 0) return ESRCH;
    pidfd_ = std::make_shared<UniqueFd>(p);
    if (!waiting()) return ESRCH;
    cache_.keep_pidfd(tid(), pidfd_);
    return 0;
  }

  // The caller's directory in /proc, kept between calls (looking it up costs
  // more than what is then opened in it). Like a process descriptor it names
  // the thread it was opened for, and nothing once that thread is gone.
  int task_dir(std::shared_ptr<UniqueFd>& out, bool& kept) {
    if ((out = cache_.find(tid()).task)) {
      kept = true;
      return 0;
    }
    kept = false;
    int d = open(fmt::format("/proc/{}", tid()).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (d < 0) return ESRCH;
    out = std::make_shared<UniqueFd>(d);
    cache_.keep_task(tid(), out);
    return 0;
  }

  // One read of the status file, without a stream: it is asked for on every
  // creation.
  std::string status_field(const std::string& key, const std::string& fallback) {
    char buf[1024];
    int fd = open(fmt::format("/proc/{}/status", tid()).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fallback;
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return fallback;
    std::string_view text(buf, static_cast<std::size_t>(n));
    auto at = text.find("\n" + key);
    if (at == std::string_view::npos) return fallback;
    auto start = text.find_first_not_of(" \t", at + 1 + key.size());
    auto end = text.find('\n', start);
    if (start == std::string_view::npos || end == std::string_view::npos) return fallback;
    return std::string(text.substr(start, end - start));
  }

  int listener_;
  const seccomp_notif& n_;
  CallerCache& cache_;
  std::shared_ptr<UniqueFd> pidfd_;
  bool kept_ = false, kept_tried_ = false, alive_ = false;
  int kept_umask_ = -1;
};

// ---- paths, resolved by the kernel in the supervisor -----------------------

// The supervisor's own /proc/self/fd, opened once: every decision reads a
// link there, and looking the directory up each time costs more than the read.
int own_fd_dir = -1;

std::string fd_path(int fd) {
  char buf[PATH_MAX + 1];
  char name[16];
  auto [end, ec] = std::to_chars(name, name + sizeof name - 1, fd);
  *end = '\0';
  ssize_t n = own_fd_dir >= 0 ? readlinkat(own_fd_dir, name, buf, PATH_MAX)
                              : readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), buf, PATH_MAX);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

// The directory that holds a path's last component, opened here, and the
// component itself: the call is then made on (directory, name), so a link
// swapped in above the name after the check changes nothing.
struct Target {
  UniqueFd dir;
  std::string name;
  std::string path;  // the directory's real path joined with the name
  bool trailing_slash = false;
  bool dot = false;  // the last component is "." or ".."
};

// The supervisor resolves paths as itself: in /proc, "self", the descriptor
// links and the other magic links would answer for the supervisor (its
// memory, its environment, its open files), not for the caller. So no path
// it resolves crosses a magic link, and nothing it reaches may lie in /proc:
// such a call is refused (nothing is ever created there anyway).
constexpr std::uint64_t kNoMagic = RESOLVE_NO_MAGICLINKS;

bool in_proc(int fd) {
  struct statfs sf {};
  return fstatfs(fd, &sf) != 0 || sf.f_type == PROC_SUPER_MAGIC;
}

// With `real_path` false the directory's real path is not looked up (`path` stays
// empty): for a name made without a decision.
int resolve(Caller& c, int dirfd, std::string path, std::uint64_t resolve_flags, Target& t, bool real_path = true) {
  if (path.empty()) return ENOENT;
  while (path.size() > 1 && path.back() == '/') {
    path.pop_back();
    t.trailing_slash = true;
  }
  std::string parent;
  auto slash = path.rfind('/');
  if (slash == std::string::npos) {
    parent = ".";
    t.name = path;
  } else {
    parent = slash == 0 ? "/" : path.substr(0, slash);
    t.name = path.substr(slash + 1);
  }
  if (t.name.empty() || t.name == "." || t.name == "..") {
    t.dot = true;
    if (t.name.empty()) t.name = ".";
  }
  UniqueFd base;
  if (path[0] != '/' || resolve_flags != 0) {
    if (int e = c.dir(dirfd, base); e) return e;
  }
  if (parent == "." && base.get() >= 0) {
    // A name in the directory the call starts from: that directory itself
    // (a plain file there fails below, as the kernel's lookup would).
    t.dir = std::move(base);
  } else {
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = resolve_flags | kNoMagic;
    int d = static_cast<int>(
        syscall(SYS_openat2, base.get() >= 0 ? base.get() : AT_FDCWD, parent.c_str(), &how, sizeof how));
    if (d < 0) return errno;
    t.dir.reset(d);
  }
  const int d = t.dir.get();
  if (!real_path) return 0;
  if (in_proc(d)) return EPERM;
  std::string real = fd_path(d);
  const std::string deleted = " (deleted)";
  if (real.empty() || real[0] != '/' ||
      (real.size() > deleted.size() && real.compare(real.size() - deleted.size(), deleted.size(), deleted) == 0))
    return ENOENT;
  t.path = real == "/" ? "/" + t.name : real + "/" + t.name;
  return 0;
}

FileType type_of(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR: return FileType::Directory;
    case S_IFLNK: return FileType::Symlink;
    case S_IFIFO: return FileType::Fifo;
    case S_IFSOCK: return FileType::Socket;
    case S_IFCHR: return FileType::CharDevice;
    case S_IFBLK: return FileType::BlockDevice;
    default: return FileType::Regular;
  }
}

// The last component of a path without a trailing slash, or nothing for "."
// and "..", which make and remove no name.
std::string_view last_name(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return name == "." || name == ".." ? std::string_view() : name;
}

// ---- the supervisor --------------------------------------------------------

constexpr int kMaxWorkers = 256;
constexpr std::size_t kMaxSend = 4 << 20;  // bytes one supervised send carries
constexpr int kMaxLinkHops = 40;

class Supervisor {
 public:
  Supervisor(int listener, const ConfinementPlan::Supervision& s, const CallPolicy& policy)
      : listener_(listener), s_(s), policy_(policy) {}

  [[noreturn]] void run() {
    seccomp_notif_sizes sizes{};
    if (syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) _exit(1);
    notif_size_ = std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif));
    resp_size_ = std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp));
    ioctl(listener_, kNotifSetFlags, kSyncWakeUp);  // older kernels: the ordinary wake-up
    // This thread is the first worker: no thread is started for a command
    // that makes no watched call. A worker ends the process when the last
    // process under the filter is gone.
    workers_.fetch_add(1);
    worker();
  }

 private:
  void spawn() {
    if (workers_.fetch_add(1) >= kMaxWorkers) {
      workers_.fetch_sub(1);
      return;
    }
    std::thread([this] { worker(); }).detach();
  }

  bool gone() const {
    pollfd p{listener_, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL));
  }

  // A name that no rule can refuse wherever the kernel lets the command make
  // (or remove) it: the call is made at once, on the copied path, without
  // looking up where its directory is.
  bool quick(std::string_view name, bool removal) const {
    if (!(removal ? s_.quick_remove : s_.quick_create) || name.empty()) return false;
    return !std::binary_search(s_.decided_names.begin(), s_.decided_names.end(), name);
  }
  bool quick(const std::string& path, bool removal) const {
    return path.find_first_not_of('/') != std::string::npos && path.back() != '/' && quick(last_name(path), removal);
  }

  // A call that may wait (a peer, a FIFO) keeps a spare worker receiving.
  void may_block() {
    if (idle_.load() == 0) spawn();
  }

  [[noreturn]] void worker() {
    // Each worker has its own current directory, for binding by name.
    unshare(CLONE_FS);
    std::vector<char> buf(notif_size_), resp_buf(resp_size_);
    while (true) {
      std::memset(buf.data(), 0, buf.size());
      ++idle_;
      // Waiting in the receive call itself: the caller's synchronous wake-up
      // reaches a receiver as it reaches a poller, and this way each call
      // costs one system call less.
      int rc = ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, buf.data());
      --idle_;
      if (rc != 0) {
        // ENOENT: a call withdrawn before it was taken, or no process left
        // under the filter (the listener then reads as hung up).
        if (errno == ENOENT && gone()) _exit(0);
        if (errno == EINTR || errno == ENOENT) continue;
        // A listener we can no longer read would leave the command stuck on
        // its next watched call. Ending closes it, and the kernel then fails
        // those calls instead.
        _exit(70);
      }
      const auto& n = *reinterpret_cast<const seccomp_notif*>(buf.data());
      Caller c(listener_, n, cache_);
      cache_.called(c.tid());
      Reply r = handle(c);
      if (r.send_fd.get() >= 0) {
        seccomp_notif_addfd add{};
        add.id = n.id;
        add.flags = SECCOMP_ADDFD_FLAG_SEND;
        add.srcfd = static_cast<std::uint32_t>(r.send_fd.get());
        add.newfd_flags = r.cloexec ? O_CLOEXEC : 0;
        if (ioctl(listener_, SECCOMP_IOCTL_NOTIF_ADDFD, &add) >= 0) continue;
        r = failed(errno == ENOENT ? EINTR : errno);  // gone, or its table is full
      }
      std::memset(resp_buf.data(), 0, resp_buf.size());
      auto& resp = *reinterpret_cast<seccomp_notif_resp*>(resp_buf.data());
      resp.id = n.id;
      resp.val = r.error ? 0 : r.value;
      resp.error = r.error ? -r.error : 0;
      if (r.proceed) resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
      ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, &resp);
    }
  }

  Reply handle(Caller& c) {
    const int nr = c.nr();
    switch (nr) {
#ifdef __NR_mkdir
      case __NR_mkdir: return make(c, AT_FDCWD, c.arg(0), S_IFDIR | (c.arg(1) & 07777), 0);
      case __NR_mknod: return make(c, AT_FDCWD, c.arg(0), static_cast<mode_t>(c.arg(1)), c.arg(2));
      case __NR_symlink: return symlink(c, c.arg(0), AT_FDCWD, c.arg(1));
      case __NR_link: return link(c, AT_FDCWD, c.arg(0), AT_FDCWD, c.arg(1), 0);
      case __NR_rename: return rename(c, AT_FDCWD, c.arg(0), AT_FDCWD, c.arg(1), 0);
      case __NR_unlink: return remove(c, AT_FDCWD, c.arg(0), 0);
      case __NR_rmdir: return remove(c, AT_FDCWD, c.arg(0), AT_REMOVEDIR);
      case __NR_creat: return open_file(c, AT_FDCWD, c.arg(0), O_CREAT | O_WRONLY | O_TRUNC, c.arg(1), 0);
      case __NR_open: return open_file(c, AT_FDCWD, c.arg(0), c.int_arg(1), c.arg(2), 0);
#endif
#ifdef __NR_renameat
      case __NR_renameat: return rename(c, c.int_arg(0), c.arg(1), c.int_arg(2), c.arg(3), 0);
#endif
      case __NR_mkdirat: return make(c, c.int_arg(0), c.arg(1), S_IFDIR | (c.arg(2) & 07777), 0);
      case __NR_mknodat: return make(c, c.int_arg(0), c.arg(1), static_cast<mode_t>(c.arg(2)), c.arg(3));
      case __NR_symlinkat: return symlink(c, c.arg(0), c.int_arg(1), c.arg(2));
      case __NR_linkat: return link(c, c.int_arg(0), c.arg(1), c.int_arg(2), c.arg(3), c.int_arg(4));
      case __NR_renameat2:
        return rename(c, c.int_arg(0), c.arg(1), c.int_arg(2), c.arg(3), static_cast<unsigned>(c.arg(4)));
      case __NR_unlinkat: return remove(c, c.int_arg(0), c.arg(1), c.int_arg(2));
      case __NR_openat: return open_file(c, c.int_arg(0), c.arg(1), c.int_arg(2), c.arg(3), 0);
      case __NR_openat2: return openat2(c);
      case __NR_bind: return bind(c);
      case __NR_umask: {
        // Nothing to decide; the kept umasks are forgotten before it is made.
        cache_.umask_changing(c.tid());
        Reply r;
        r.proceed = true;
        return r;
      }
      case __NR_connect: return connect(c);
      case __NR_sendto: return sendto(c);
      case __NR_sendmsg: return sendmsg(c);
      default: return failed(ENOSYS);
    }
  }

  // mkdir and mknod.
  Reply make(Caller& c, int dirfd, std::uint64_t path_addr, mode_t mode, std::uint64_t dev) {
    std::string path;
    if (int e = c.read_string(path_addr, path); e) return failed(e);
    Target t;
    const bool decided = !quick(path, false);
    if (int e = resolve(c, dirfd, path, 0, t, decided); e) return failed(e);
    const bool dir = (mode & S_IFMT) == S_IFDIR;
    if (t.dot) return failed(EEXIST);
    if (t.trailing_slash && !dir) return failed(ENOENT);
    mode_t type = (mode & S_IFMT) ? (mode & S_IFMT) : S_IFREG;
    if (decided && !policy_.may_create(t.path, type_of(type))) return failed(EPERM);
    mode_t perms = mode & 07777 & ~c.umask();
    if (dir) return from(mkdirat(t.dir.get(), t.name.c_str(), perms));
    return from(mknodat(t.dir.get(), t.name.c_str(), (mode & S_IFMT) | perms, static_cast<dev_t>(dev)));
  }

  // The name a call is to make: read, resolved, and not "." or "..".
  // With `decided` false (a symbolic link's name no rule can refuse) the
  // directory's real path is not looked up.
  int new_name(Caller& c, int dirfd, std::uint64_t addr, Target& t, bool* decided = nullptr) {
    std::string path;
    if (int e = c.read_string(addr, path); e) return e;
    if (decided) *decided = !quick(path, false);
    if (int e = resolve(c, dirfd, path, 0, t, !decided || *decided); e) return e;
    return t.dot || t.trailing_slash ? EEXIST : 0;
  }

  Reply symlink(Caller& c, std::uint64_t target_addr, int dirfd, std::uint64_t path_addr) {
    std::string target;
    if (int e = c.read_string(target_addr, target); e) return failed(e);
    Target t;
    bool decided = true;
    if (int e = new_name(c, dirfd, path_addr, t, &decided); e) return failed(e);
    if (decided && !policy_.may_create(t.path, FileType::Symlink)) return failed(EPERM);
    return from(symlinkat(target.c_str(), t.dir.get(), t.name.c_str()));
  }

  // Follows the last component while it is a symbolic link, as the kernel
  // would, deciding on each name it comes to.
  // A link to one of the caller's own descriptors ("/dev/stderr") ends the
  // walk with its number in `own`.
  int follow(Caller& c, Target& t, struct stat& st, bool& exists, int* own = nullptr) {
    for (int hops = 0;; ++hops) {
      exists = fstatat(t.dir.get(), t.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
      if (!exists) return errno == ENOENT ? 0 : errno;
      if (!S_ISLNK(st.st_mode)) return 0;
      if (hops >= kMaxLinkHops) return ELOOP;
      char buf[PATH_MAX + 1];
      ssize_t n = readlinkat(t.dir.get(), t.name.c_str(), buf, PATH_MAX);
      if (n <= 0) return n == 0 ? ENOENT : errno;
      std::string link(buf, static_cast<std::size_t>(n));
      if (own && (*own = own_descriptor(link)) >= 0) return 0;
      // A relative target starts from the link's own directory.
      Target next;
      if (link[0] == '/') {
        if (int e = resolve(c, AT_FDCWD, link, 0, next); e) return e;
      } else {
        std::string base = fd_path(t.dir.get());
        if (int e = resolve(c, AT_FDCWD, (base == "/" ? "" : base) + "/" + link, 0, next); e) return e;
      }
      if (next.dot) return EISDIR;
      t = std::move(next);
    }
  }

  Reply open_file(Caller& c, int dirfd, std::uint64_t path_addr, int flags, std::uint64_t mode,
                  std::uint64_t resolve_flags) {
    std::string path;
    if (int e = c.read_string(path_addr, path); e) return failed(e);
    if (flags & O_PATH) {  // the kernel ignores O_CREAT here: nothing is made
      open_how how{};
      how.flags = static_cast<std::uint64_t>(flags & (O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      how.resolve = resolve_flags;
      return open_as_asked(c, dirfd, path, how);
    }
    // Flags openat2 takes as open does (it refuses bits open would ignore).
    constexpr int kPlainFlags = O_ACCMODE | O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC | O_APPEND | O_NONBLOCK | O_SYNC |
                                O_DSYNC | O_DIRECT | O_DIRECTORY | O_NOFOLLOW | O_NOATIME | O_CLOEXEC;
    if (!(flags & ~kPlainFlags) && quick(path, false)) {
      // Made only if absent, in one call on the copied path: a name that
      // exists (a file to open, a link to follow) is decided below.
      UniqueFd base;
      if (path[0] != '/' || resolve_flags != 0) {
        if (int e = c.dir(dirfd, base); e) return failed(e);
      }
      open_how how{};
      how.flags = static_cast<std::uint64_t>(static_cast<unsigned>(flags | O_EXCL));
      how.mode = mode & 07777 & ~c.umask();
      how.resolve = resolve_flags | kNoMagic;
      int fd = static_cast<int>(
          syscall(SYS_openat2, base.get() >= 0 ? base.get() : AT_FDCWD, path.c_str(), &how, sizeof how));
      if (fd >= 0) {
        Reply r;
        r.send_fd.reset(fd);
        r.cloexec = flags & O_CLOEXEC;
        return r;
      }
      if ((errno != EEXIST && errno != ELOOP) || (flags & O_EXCL)) return failed(errno);
    }
    const int access = flags & O_ACCMODE;
    const bool no_follow = (flags & (O_NOFOLLOW | O_EXCL)) || (resolve_flags & RESOLVE_NO_SYMLINKS);
    if (!no_follow) {
      if (int own = own_descriptor(path); own >= 0) return reopen(c, own, flags);
    }
    for (int attempt = 0; attempt < kMaxLinkHops; ++attempt) {
      Target t;
      if (int e = resolve(c, dirfd, path, resolve_flags, t); e) return failed(e);
      if (t.dot || t.trailing_slash) return failed(EISDIR);
      // With O_EXCL nothing existing is opened: the creation alone decides,
      // and the kernel says whether the name was taken (what an unpacker
      // does for every file, so one call less matters).
      if (flags & O_EXCL) {
        if (!policy_.may_create(t.path, FileType::Regular)) {
          struct stat st {};
          return failed(fstatat(t.dir.get(), t.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? EEXIST : EPERM);
        }
        int fd =
            openat(t.dir.get(), t.name.c_str(), flags | O_NOFOLLOW, static_cast<mode_t>(mode & 07777 & ~c.umask()));
        if (fd < 0) return failed(errno);
        Reply r;
        r.send_fd.reset(fd);
        r.cloexec = flags & O_CLOEXEC;
        return r;
      }
      struct stat st {};
      bool exists = fstatat(t.dir.get(), t.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
      if (!exists && errno != ENOENT) return failed(errno);
      if (exists && S_ISLNK(st.st_mode) && !no_follow) {
        int own = -1;
        if (int e = follow(c, t, st, exists, &own); e) return failed(e);
        if (own >= 0) return reopen(c, own, flags);
      }
      int fd;
      if (exists) {
        if (flags & O_EXCL) return failed(EEXIST);
        if (!policy_.may_use_existing(t.path, access != O_WRONLY, access != O_RDONLY)) return failed(EPERM);
        if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) may_block();
        // Opened without creating: a name that vanished since is looked at again.
        fd = openat(t.dir.get(), t.name.c_str(), (flags & ~(O_CREAT | O_EXCL)) | O_NOFOLLOW);
        if (fd < 0 && errno == ENOENT) continue;
      } else {
        if (!policy_.may_create(t.path, FileType::Regular)) return failed(EPERM);
        // Created only if it is still absent: never an open the decision was not about.
        fd = openat(t.dir.get(), t.name.c_str(), flags | O_EXCL | O_NOFOLLOW,
                    static_cast<mode_t>(mode & 07777 & ~c.umask()));
        if (fd < 0 && errno == EEXIST && !(flags & O_EXCL)) continue;
      }
      if (fd < 0) return failed(errno);
      Reply r;
      r.send_fd.reset(fd);
      r.cloexec = flags & O_CLOEXEC;
      return r;
    }
    return failed(ELOOP);
  }

  // "/proc/self/fd/N" (and "/dev/fd/N", "/proc/thread-self/fd/N", where
  // "/dev/stdout" and its kin lead) names the caller's descriptor N, not the
  // supervisor's: the file it holds is opened anew, as the kernel would for
  // the caller.
  static int own_descriptor(const std::string& path) {
    for (std::string_view prefix : {"/proc/self/fd/", "/proc/thread-self/fd/", "/dev/fd/"}) {
      if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) continue;
      std::string_view digits = std::string_view(path).substr(prefix.size());
      if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string_view::npos) return -1;
      return std::stoi(std::string(digits));
    }
    return -1;
  }

  Reply reopen(Caller& c, int n, int flags) {
    if (flags & O_EXCL) return failed(EEXIST);
    UniqueFd theirs;
    if (int e = c.fd(n, theirs); e) return failed(e);
    const int access = flags & O_ACCMODE;
    if (!policy_.may_use_existing(fd_path(theirs.get()), access != O_WRONLY, access != O_RDONLY)) return failed(EPERM);
    may_block();  // a FIFO or a terminal
    int fd = open(fmt::format("/proc/self/fd/{}", theirs.get()).c_str(), flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW));
    if (fd < 0) return failed(errno);
    Reply r;
    r.send_fd.reset(fd);
    r.cloexec = flags & O_CLOEXEC;
    return r;
  }

  Reply openat2(Caller& c) {
    open_how how{};
    if (c.arg(3) < sizeof how) return failed(EINVAL);
    if (int e = c.read(c.arg(2), &how, sizeof how); e) return failed(e);
    const int dirfd = c.int_arg(0);
    if (how.flags & O_CREAT) return open_file(c, dirfd, c.arg(1), static_cast<int>(how.flags), how.mode, how.resolve);
    std::string path;
    if (int e = c.read_string(c.arg(1), path); e) return failed(e);
    return open_as_asked(c, dirfd, path, how);
  }

  // Nothing to decide: the open is made as asked, on copies of its arguments.
  Reply open_as_asked(Caller& c, int dirfd, const std::string& path, open_how how) {
    UniqueFd base;
    if (path.empty() || path[0] != '/' || how.resolve != 0) {
      if (int e = c.dir(dirfd, base); e) return failed(e);
    }
    how.resolve |= kNoMagic;
    int fd =
        static_cast<int>(syscall(SYS_openat2, base.get() >= 0 ? base.get() : AT_FDCWD, path.c_str(), &how, sizeof how));
    if (fd < 0) return failed(errno);
    if (in_proc(fd)) {
      close(fd);
      return failed(EPERM);
    }
    Reply r;
    r.send_fd.reset(fd);
    r.cloexec = how.flags & O_CLOEXEC;
    return r;
  }

  Reply link(Caller& c, int olddirfd, std::uint64_t old_addr, int newdirfd, std::uint64_t new_addr, int flags) {
    std::string oldpath;
    if (int e = c.read_string(old_addr, oldpath); e) return failed(e);
    Target to;
    if (int e = new_name(c, newdirfd, new_addr, to); e) return failed(e);
    if ((flags & AT_EMPTY_PATH) && oldpath.empty()) {
      // A file the caller holds open: it can read it already.
      UniqueFd file;
      if (int e = c.fd(olddirfd, file); e) return failed(e);
      struct stat st {};
      if (fstat(file.get(), &st) != 0) return failed(errno);
      if (!policy_.may_create(to.path, type_of(st.st_mode))) return failed(EPERM);
      return from(linkat(file.get(), "", to.dir.get(), to.name.c_str(), AT_EMPTY_PATH));
    }
    Target from_t;
    if (int e = resolve(c, olddirfd, oldpath, 0, from_t); e) return failed(e);
    if (from_t.dot) return failed(EPERM);
    struct stat st {};
    bool exists = false;
    if (flags & AT_SYMLINK_FOLLOW) {
      if (int e = follow(c, from_t, st, exists); e) return failed(e);
    } else {
      exists = fstatat(from_t.dir.get(), from_t.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    }
    if (!exists) return failed(ENOENT);
    // A new name for a file is a new way to read it.
    if (!policy_.may_use_existing(from_t.path, true, false) || !policy_.may_create(to.path, type_of(st.st_mode)))
      return failed(EPERM);
    return from(linkat(from_t.dir.get(), from_t.name.c_str(), to.dir.get(), to.name.c_str(), 0));
  }

  Reply rename(Caller& c, int olddirfd, std::uint64_t old_addr, int newdirfd, std::uint64_t new_addr, unsigned flags) {
    std::string oldpath, newpath;
    if (int e = c.read_string(old_addr, oldpath); e) return failed(e);
    if (int e = c.read_string(new_addr, newpath); e) return failed(e);
    Target from_t, to;
    if (int e = resolve(c, olddirfd, oldpath, 0, from_t); e) return failed(e);
    if (int e = resolve(c, newdirfd, newpath, 0, to); e) return failed(e);
    if (from_t.dot || to.dot) return failed(EBUSY);
    struct stat src {
    }, dst{};
    if (fstatat(from_t.dir.get(), from_t.name.c_str(), &src, AT_SYMLINK_NOFOLLOW) != 0) return failed(errno);
    if ((from_t.trailing_slash || to.trailing_slash) && !S_ISDIR(src.st_mode)) return failed(ENOTDIR);
    bool replaces = fstatat(to.dir.get(), to.name.c_str(), &dst, AT_SYMLINK_NOFOLLOW) == 0;
    bool ok =
        policy_.may_remove(from_t.path, type_of(src.st_mode)) && policy_.may_create(to.path, type_of(src.st_mode));
    if (ok && replaces) ok = policy_.may_remove(to.path, type_of(dst.st_mode));
    if (ok && (flags & RENAME_EXCHANGE) && replaces) ok = policy_.may_create(from_t.path, type_of(dst.st_mode));
    if (!ok) return failed(EPERM);
    return from(renameat2(from_t.dir.get(), from_t.name.c_str(), to.dir.get(), to.name.c_str(), flags));
  }

  Reply remove(Caller& c, int dirfd, std::uint64_t path_addr, int flags) {
    std::string path;
    if (int e = c.read_string(path_addr, path); e) return failed(e);
    Target t;
    const bool dir = flags & AT_REMOVEDIR;
    if (quick(path, true)) {
      if (int e = resolve(c, dirfd, path, 0, t, false); e) return failed(e);
      return from(unlinkat(t.dir.get(), t.name.c_str(), dir ? AT_REMOVEDIR : 0));
    }
    if (int e = resolve(c, dirfd, path, 0, t); e) return failed(e);
    if (t.dot) return failed(dir ? (t.name == "." ? EINVAL : ENOTEMPTY) : EISDIR);
    struct stat st {};
    if (fstatat(t.dir.get(), t.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failed(errno);
    if (t.trailing_slash && !dir) return failed(S_ISDIR(st.st_mode) ? EISDIR : ENOTDIR);
    // What kind of file goes is fixed by the call: unlink never takes a directory.
    FileType type = dir ? FileType::Directory : type_of(st.st_mode);
    if (!policy_.may_remove(t.path, type)) return failed(EPERM);
    return from(unlinkat(t.dir.get(), t.name.c_str(), dir ? AT_REMOVEDIR : 0));
  }

  // ---- sockets ----

  struct Address {
    sockaddr_storage storage{};
    socklen_t len = 0;
    UniqueFd socket_file;  // a path socket, opened: sent to through /proc/self/fd
    sockaddr_un via{};
    socklen_t via_len = 0;
    const sockaddr* addr() const {
      return via_len ? reinterpret_cast<const sockaddr*>(&via) : reinterpret_cast<const sockaddr*>(&storage);
    }
    socklen_t size() const { return via_len ? via_len : len; }
  };

  static bool path_address(const Address& a, std::string& path) {
    if (a.storage.ss_family != AF_UNIX || a.len <= offsetof(sockaddr_un, sun_path)) return false;
    const auto& un = reinterpret_cast<const sockaddr_un&>(a.storage);
    std::size_t max = a.len - offsetof(sockaddr_un, sun_path);
    if (un.sun_path[0] == '\0') return false;  // abstract: the network namespace confines it
    path.assign(un.sun_path, strnlen(un.sun_path, max));
    return true;
  }

  int read_address(Caller& c, std::uint64_t addr, std::uint64_t len, Address& a) {
    if (len > sizeof a.storage) return EINVAL;
    a.len = static_cast<socklen_t>(len);
    return c.read(addr, &a.storage, a.len);
  }

  // A socket reached by path: the file is opened (following links, as
  // connect does), the decision is about where it really is, and the call
  // goes to that very file.
  int reach(Caller& c, Address& a) {
    std::string path;
    if (!path_address(a, path)) return 0;
    UniqueFd base;
    if (path[0] != '/') {
      if (int e = c.dir(AT_FDCWD, base); e) return e;
    }
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = kNoMagic;
    int f =
        static_cast<int>(syscall(SYS_openat2, base.get() >= 0 ? base.get() : AT_FDCWD, path.c_str(), &how, sizeof how));
    if (f < 0) return errno;
    a.socket_file.reset(f);
    if (in_proc(f)) return EPERM;
    std::string real = fd_path(f);
    if (real.empty() || !policy_.may_connect(real)) return EPERM;
    a.via.sun_family = AF_UNIX;
    auto text = fmt::format("/proc/self/fd/{}", f);
    std::memcpy(a.via.sun_path, text.c_str(), text.size() + 1);
    a.via_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + 1);
    return 0;
  }

  Reply connect(Caller& c) {
    Address a;
    UniqueFd sock;
    if (int e = read_address(c, c.arg(1), c.arg(2), a); e) return failed(e);
    if (int e = c.fd(c.int_arg(0), sock); e) return failed(e);
    if (int e = reach(c, a); e) return failed(e);
    may_block();
    return from(::connect(sock.get(), a.addr(), a.size()));
  }

  Reply bind(Caller& c) {
    Address a;
    UniqueFd sock;
    if (int e = read_address(c, c.arg(1), c.arg(2), a); e) return failed(e);
    if (int e = c.fd(c.int_arg(0), sock); e) return failed(e);
    std::string path;
    if (!path_address(a, path)) return from(::bind(sock.get(), a.addr(), a.size()));
    Target t;
    if (int e = resolve(c, AT_FDCWD, path, 0, t); e) return failed(e);
    if (t.dot || t.trailing_slash) return failed(EADDRINUSE);
    if ((s_.unix_bind || s_.unix_refused) && !policy_.may_bind(t.path)) return failed(EPERM);
    if (s_.files && !policy_.may_create(t.path, FileType::Socket)) return failed(EPERM);
    // Bound by its last name from its own directory, so that nothing above
    // it can be swapped; the socket's address reads as that name.
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    if (t.name.size() >= sizeof un.sun_path) return failed(ENAMETOOLONG);
    std::memcpy(un.sun_path, t.name.c_str(), t.name.size() + 1);
    if (fchdir(t.dir.get()) != 0) return failed(errno);
    return from(::bind(sock.get(), reinterpret_cast<sockaddr*>(&un),
                       static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + t.name.size() + 1)));
  }

  Reply sendto(Caller& c) {
    Address a;
    UniqueFd sock;
    std::size_t len = std::min<std::uint64_t>(c.arg(2), kMaxSend);
    std::vector<char> data(len);
    if (int e = read_address(c, c.arg(4), c.arg(5), a); e) return failed(e);
    if (int e = c.read(c.arg(1), data.data(), len); e) return failed(e);
    if (int e = c.fd(c.int_arg(0), sock); e) return failed(e);
    if (int e = reach(c, a); e) return failed(e);
    may_block();
    return from(::sendto(sock.get(), data.data(), len, c.int_arg(3), a.addr(), a.size()));
  }

  // The whole message is copied: its address, its bytes (up to kMaxSend,
  // a short send as a stream socket may make) and the descriptors it passes,
  // taken from the caller. Credentials are the kernel's to add.
  Reply sendmsg(Caller& c) {
    msghdr m{};
    if (int e = c.read(c.arg(1), &m, sizeof m); e) return failed(e);
    Address a;
    if (m.msg_name && m.msg_namelen) {
      if (int e = read_address(c, reinterpret_cast<std::uint64_t>(m.msg_name), m.msg_namelen, a); e) return failed(e);
    }
    if (m.msg_iovlen > IOV_MAX) return failed(EMSGSIZE);
    std::vector<iovec> iov(m.msg_iovlen);
    if (int e = c.read(reinterpret_cast<std::uint64_t>(m.msg_iov), iov.data(), iov.size() * sizeof(iovec)); e)
      return failed(e);
    std::vector<char> data;
    for (const auto& v : iov) {
      std::size_t take = std::min(v.iov_len, kMaxSend - data.size());
      std::size_t at = data.size();
      data.resize(at + take);
      if (int e = c.read(reinterpret_cast<std::uint64_t>(v.iov_base), data.data() + at, take); e) return failed(e);
    }
    std::vector<char> control_in(std::min<std::size_t>(m.msg_controllen, 1 << 16));
    if (m.msg_control) {
      if (int e = c.read(reinterpret_cast<std::uint64_t>(m.msg_control), control_in.data(), control_in.size()); e)
        return failed(e);
    }
    std::vector<UniqueFd> passed;
    std::vector<char> control;
    if (int e = copy_control(c, control_in, control, passed); e) return failed(e);
    UniqueFd sock;
    if (int e = c.fd(c.int_arg(0), sock); e) return failed(e);
    if (int e = reach(c, a); e) return failed(e);
    iovec one{data.data(), data.size()};
    msghdr out{};
    if (a.len) {
      out.msg_name = const_cast<sockaddr*>(a.addr());
      out.msg_namelen = a.size();
    }
    out.msg_iov = &one;
    out.msg_iovlen = 1;
    out.msg_control = control.empty() ? nullptr : control.data();
    out.msg_controllen = control.size();
    may_block();
    return from(::sendmsg(sock.get(), &out, c.int_arg(2)));
  }

  int copy_control(Caller& c, const std::vector<char>& in, std::vector<char>& out, std::vector<UniqueFd>& passed) {
    msghdr view{};
    view.msg_control = const_cast<char*>(in.data());
    view.msg_controllen = in.size();
    for (cmsghdr* h = in.empty() ? nullptr : CMSG_FIRSTHDR(&view); h; h = CMSG_NXTHDR(&view, h)) {
      if (h->cmsg_len < CMSG_LEN(0) || h->cmsg_len > in.size()) return EINVAL;
      std::size_t payload = h->cmsg_len - CMSG_LEN(0);
      if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_CREDENTIALS) continue;
      std::vector<char> body(CMSG_DATA(h), CMSG_DATA(h) + payload);
      if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_RIGHTS) {
        for (std::size_t i = 0; i + sizeof(int) <= payload; i += sizeof(int)) {
          int theirs;
          std::memcpy(&theirs, body.data() + i, sizeof theirs);
          UniqueFd mine;
          if (int e = c.fd(theirs, mine); e) return e;
          int fd = mine.get();
          std::memcpy(body.data() + i, &fd, sizeof fd);
          passed.push_back(std::move(mine));
        }
      }
      std::size_t at = out.size();
      out.resize(at + CMSG_SPACE(payload));
      auto* o = reinterpret_cast<cmsghdr*>(out.data() + at);
      o->cmsg_len = CMSG_LEN(payload);
      o->cmsg_level = h->cmsg_level;
      o->cmsg_type = h->cmsg_type;
      std::memcpy(CMSG_DATA(o), body.data(), payload);
    }
    return 0;
  }

  int listener_;
  ConfinementPlan::Supervision s_;
  const CallPolicy& policy_;
  std::size_t notif_size_ = sizeof(seccomp_notif), resp_size_ = sizeof(seccomp_notif_resp);
  std::atomic<int> idle_{0}, workers_{0};
  CallerCache cache_;
};

// ---- start-up --------------------------------------------------------------

common::Result<int> install_filter(std::vector<sock_filter>& code, bool listener) {
  sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
  unsigned flags = listener ? SECCOMP_FILTER_FLAG_NEW_LISTENER : 0;
  // A caller waiting for the supervisor is not woken by an ordinary signal
  // once the supervisor has its call: the call is made once or not at all.
  if (listener) flags |= SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV;
  long fd = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &prog);
  if (fd < 0 && listener && errno == EINVAL) {
    flags &= ~static_cast<unsigned>(SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV);
    fd = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &prog);
  }
  if (fd < 0) return sys_error("installing the seccomp filter");
  return static_cast<int>(fd);
}

// How the listener reaches the supervisor. Sent over the channel, the
// command need not wait for it; but where the filter watches sendmsg, that
// send would wait for this very supervisor, so it is taken from the
// command's table instead while the command waits.
bool listener_is_sent(const ConfinementPlan::Supervision& s) { return !s.unix_connect; }

int take_listener(int channel, pid_t command) {
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, command, 0));
  int theirs = -1;
  if (pidfd < 0 || read(channel, &theirs, sizeof theirs) != sizeof theirs) return -1;
  int listener = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, theirs, 0));
  close(pidfd);
  char ack = 'k';
  if (listener < 0 || write(channel, &ack, 1) != 1) return -1;
  return listener;
}

[[noreturn]] void supervisor_main(int channel, pid_t command, const ConfinementPlan::Supervision& s,
                                  const CallPolicy& policy) {
  char byte = 0;
  int listener = -1;
  if (listener_is_sent(s)) {
    if (!receive_with_fd(channel, &byte, 1, listener)) listener = -1;
  } else {
    listener = take_listener(channel, command);
  }
  close(channel);
  if (listener < 0) _exit(1);
  ::umask(0);
  if (listener != 3 && dup2(listener, 3) != 3) _exit(1);
  syscall(SYS_close_range, 4U, ~0U, 0U);
  own_fd_dir = open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
  // Each calling thread keeps two descriptors here, and each worker holds a
  // few while it answers: room beyond the usual soft limit.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  Supervisor(3, s, policy).run();
}

}  // namespace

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

bool needs_supervisor(const ConfinementPlan::Supervision& s) { return s.files || s.unix_connect || s.unix_bind; }

common::Status install_supervision(const ConfinementPlan::Supervision& s, const CallPolicy* policy, int keeper) {
  // A session keyring of its own, empty: the caller's keys are not the
  // command's. The filter refuses every key call as well, so where keys
  // cannot be had at all (a kernel without them, a container that refuses
  // them, the user's key quota spent) the sandbox goes on without it.
  if (syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) < 0 && errno != ENOSYS && errno != EPERM &&
      errno != EACCES && errno != EDQUOT)
    return sys_error("starting a session keyring of the sandbox's own");
  // Built before the supervisor is started: from then on, each page this
  // process writes to is copied first, as the supervisor shares it.
  auto code = build_filter(s);
  if (!needs_supervisor(s)) {
    auto fd = install_filter(code, keeper >= 0);
    if (!fd) return std::move(fd).error();
    if (keeper < 0) return {};
    UniqueFd l(*fd);
    if (!hand_listener_to_keeper(keeper, l.get())) return sys_error("handing the filter's listener to the name keeper");
    return {};
  }
  if (keeper >= 0) return common::Error("a plan with a supervisor gives no name keeper the listener");
  if (!policy) return common::Error("the plan supervises calls but no policy was given to decide them");
  auto beside = start_beside(
      SOCK_STREAM, [&](int channel, pid_t command) { supervisor_main(channel, command, s, *policy); },
      "the supervisor");
  if (!beside) return std::move(beside).error();
  UniqueFd channel(beside->channel);
  pid_t supervisor = beside->pid;
  // Where Yama limits tracing to ancestors, the supervisor (which is not
  // one) must still read this process's memory and take its descriptors.
  prctl(PR_SET_PTRACER, supervisor, 0, 0, 0);
  auto listener = install_filter(code, true);
  if (!listener) return std::move(listener).error();
  UniqueFd l(*listener);
  if (listener_is_sent(s)) {
    if (!send_with_fd(channel.get(), "l", 1, l.get()))
      return sys_error("handing the filter's listener to the supervisor");
    return {};
  }
  char ack = 0;
  int fd = l.get();
  if (write(channel.get(), &fd, sizeof fd) != sizeof fd || read(channel.get(), &ack, 1) != 1 || ack != 'k')
    return common::Error("the supervisor could not take the filter's listener");
  return {};
}

std::vector<std::string> describe_supervision(const ConfinementPlan::Supervision& s) {
  std::vector<std::string> out;
  if (needs_supervisor(s)) {
    std::string watched;
    if (s.files)
      watched +=
          " mkdir mkdirat mknod mknodat symlink symlinkat link linkat rename renameat renameat2 unlink unlinkat rmdir "
          "creat open(O_CREAT) openat(O_CREAT) openat2 umask (made as asked; the kept umasks forgotten)";
    if (s.files || s.unix_bind) watched += " bind";
    if (s.unix_connect) watched += " connect sendto(with an address) sendmsg";
    out.push_back(
        "supervisor (seccomp user notification; a process beside the command that ends with it): decides each "
        "watched call from the profile and makes it itself:" +
        watched);
  } else {
    out.push_back("seccomp filter, no supervisor:");
  }
  if (s.files)
    out.push_back(
        "  files: names created, replaced or removed after the start are decided one by one (protected names, "
        "deny-read patterns)");
  if (s.files && (s.quick_create || s.quick_remove)) {
    std::string names, held;
    for (const auto& n : s.decided_names) names += " " + n;
    for (const auto& d : s.fixed_dirs) held += " " + d;
    out.push_back(fmt::format(
        "  files: names other than these are {} by the supervisor at once, without a decision (no rule can refuse "
        "them where the command may write):{}",
        s.quick_create && s.quick_remove ? "made and removed"
        : s.quick_create                 ? "made"
                                         : "removed",
        names.empty() ? " (none)" : names));
    out.push_back(
        "    renames and links are always decided; a refused name that exists is a read-only mount" +
        (held.empty() ? std::string() : "; only while each of these is a mount point in the sandbox:" + held));
  }
  if (s.unix_refused)
    out.push_back(
        "  unix sockets: no path reachable: socket(AF_UNIX) and datagram socketpair refused (EPERM), stream and "
        "seqpacket pairs allowed");
  else
    out.push_back(fmt::format("  unix sockets by path: connect and addressed sends {}, bind {}",
                              s.unix_connect ? "decided by path" : "unrestricted",
                              s.unix_bind ? "decided by path" : "unrestricted"));
  if (s.families_limited)
    out.push_back(
        "  socket families: only unix, IPv4, IPv6, netlink and packet sockets (what the network namespace confines); "
        "VSOCK and every other family refused (EAFNOSUPPORT)");
  out.push_back(std::string("  refused: io_uring_setup (ENOSYS), calls of other architectures (ENOSYS)") +
                (s.unix_connect ? ", sendmmsg (ENOSYS)" : "") +
                ", ioctl TIOCSTI and TIOCLINUX (EPERM: nothing typed into a terminal), keyctl add_key request_key "
                "(EPERM), prlimit64 setting another process's limits (EPERM), setpriority and ioprio_set for every "
                "process of the user or of a process group (EPERM)");
  out.push_back("keyring: a new, empty session keyring");
  return out;
}

}  // namespace seatbelt
