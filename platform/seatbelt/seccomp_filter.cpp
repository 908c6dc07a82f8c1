#include "platform/seatbelt/seccomp_filter.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <span>

#include "platform/seatbelt/sys_error.hpp"

namespace seatbelt {
namespace {

#if defined(__x86_64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
#error "the sandbox's seccomp filter knows x86-64 and AArch64 only"
#endif
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the filter reads the low half of an argument first");

constexpr std::uint32_t kAllow = SECCOMP_RET_ALLOW;
constexpr std::uint32_t kNotify = SECCOMP_RET_USER_NOTIF;
constexpr std::uint32_t refuse(int e) { return SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(e); }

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

constexpr std::uint32_t kIoprioWhoProcess = 1;  // IOPRIO_WHO_PROCESS

}  // namespace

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
  // The same for the scheduling, processor affinity and priorities of
  // other processes: a command that moves the user's next start (its git
  // queries, the keeper) to the idle class on one busy processor makes it
  // wait as surely as a stop would. Only the calling thread's own (pid 0,
  // what `nice`, `taskset` and `chrt` pass for themselves) may be changed;
  // a thread id given explicitly, the caller's own included, is refused,
  // as a filter cannot tell it from another process's. For `setpriority`
  // and `ioprio_set`, every process of the user or of a process group at
  // once too.
  for (long nr : {static_cast<long>(__NR_sched_setscheduler), static_cast<long>(__NR_sched_setparam),
                  static_cast<long>(__NR_sched_setattr), static_cast<long>(__NR_sched_setaffinity)})
    p.on(nr, {F::arg_low(0), F::jeq(0, 1, 0), F::ret(refuse(EPERM)), F::ret(kAllow)});
  p.on(__NR_setpriority, {F::arg_low(0), F::jeq(PRIO_PROCESS, 0, 2), F::arg_low(1), F::jeq(0, 1, 0),
                          F::ret(refuse(EPERM)), F::ret(kAllow)});
  p.on(__NR_ioprio_set, {F::arg_low(0), F::jeq(kIoprioWhoProcess, 0, 2), F::arg_low(1), F::jeq(0, 1, 0),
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

}  // namespace seatbelt
