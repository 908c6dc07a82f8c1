#include "tamsel-helper/src/exec_posix.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/file/unique_fd.hpp"
#include "common/process/process.hpp"
#include "common/text/utf8.hpp"
#include "platform/seatbelt/beside.hpp"
#include "platform/seatbelt/launcher.hpp"
#include "tamsel-helper/src/sandbox_command.hpp"
#include "tamsel-helper/src/threads.hpp"
#include "tamsel-helper/src/utf8_output.hpp"

extern char** environ;

namespace tamsel_helper {
namespace {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC: stands still while the system sleeps

// How long output is still waited for once the command is gone but something
// else keeps its pipes or terminal open, and how often that is looked at.
constexpr auto kDrain = std::chrono::milliseconds(250);
constexpr int kPollMs = 25;
// What a pseudo-terminal may hold beyond what its master reports ready to
// read: the buffer between its two sides, which the kernel keeps to a few
// KiB. Read with room to spare once the drain is over.
constexpr std::size_t kTerminalBacklog = 64 * 1024;

// ---- small descriptor and process helpers ---------------------------------

using Fd = file::UniqueFd;

// Writes everything; false on an error or a write that takes nothing.
bool write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

std::uint64_t elapsed_ms(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The exit code the run reports: the status when the command exited, -1 when
// a signal ended it, 124 when the watchdog killed it.
int exit_code_of(const process::Exit& exit, bool timed_out) {
  if (timed_out) return 124;
  return exit.code.value_or(-1);
}

// Signals go through its pidfd, so a recycled pid is never hit. The runs
// wait for it without reaping it, so that its pid stays its own for as long
// as the helper lives (see `end_command`).
using Child = process::Child;

// ---- ending with the helper ---------------------------------------------------

// The command, once started (0 before), and its pidfd once adopted (-1
// before). Never reaped while the helper lives, so the number names no
// other process and no other process group.
std::atomic<pid_t> running_command{0};
std::atomic<int> running_pidfd{-1};
// Set once the run is reporting how the command ended: the helper then ends
// by itself, and what the command left running outlives it, as it would have
// without the helper.
std::atomic<bool> run_reported{false};
// The write end of the pipe over which the sandbox's ender learns that the
// run completed (-1 once written, or before the start). Held by the helper
// alone: a helper that ends before it writes (killed, or failed) has the
// ender kill every process of the sandbox.
std::atomic<int> completion_notice{-1};
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
              std::atomic<bool>::is_always_lock_free);

// Once the run has reported (the result, "done", or the pass-through's end):
// what the command left running stays, as after a run without the sandbox.
void tell_ender_run_completed() {
  const int fd = completion_notice.exchange(-1);
  if (fd < 0) return;
  const char completed = 'c';
  (void)!write(fd, &completed, 1);
  close(fd);
}

// Requests to end the helper (the host's, or a terminal's that goes away):
// the command goes with it.
constexpr int kEndingSignals[] = {SIGHUP, SIGINT, SIGTERM};

// Kills the command and what it started in its own process group (the
// confinement makes the command a session, and so a group, of its own).
// Bare system calls only: this also runs in the holder below. The command
// is asked first whether it is still unreaped, which the helper never does,
// but the process that takes it over once the helper is gone may.
[[gnu::no_sanitize("address", "undefined")]] void end_command() {
  const pid_t pid = running_command.load();
  if (pid <= 0 || run_reported.load()) return;
  const int pidfd = running_pidfd.load();
  auto signal = [&](int sig) {
    return pidfd >= 0 ? syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) : syscall(SYS_kill, pid, sig);
  };
  if (signal(0) != 0) return;
  syscall(SYS_kill, -pid, SIGKILL);
  signal(SIGKILL);
}

// Ends the command, then the helper as the signal would have ended it.
// Only async-signal-safe calls; the signal is blocked while this runs and
// comes again at once.
void end_with_the_helper(int sig) {
  end_command();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  (void)sigaction(sig, &dfl, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  (void)raise(sig);
  (void)pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
}

// A helper ended by SIGKILL runs nothing, and the command's parent-death
// signal ends the command alone (and only while it keeps the signal set).
// Its ends of the command's pipes and terminal close a moment before the
// kernel sends that signal, and in that moment a command waiting on its
// input would see it end and go on. So a second holder of the helper's
// descriptor table (a process sharing it, and the helper's memory) keeps
// them open, waits for the helper's end (its own parent-death signal, which
// comes after the command's: it is the helper's child after the command),
// ends the command and its group as the helper's handler does, and only
// then lets them go. It leaves the helper's process group, so that a kill of
// the group leaves it to that signal.
constexpr int kHelperGone = SIGTERM;
struct Holder {
  pid_t helper;
  alignas(64) char stack[16 * 1024];
};
Holder holder;

// Bare system calls on the holder's own stack: the C library's state
// (errno above all) is the helper's thread's.
[[gnu::no_sanitize("address", "undefined")]] int hold_descriptors(void* arg) {
  const auto* h = static_cast<const Holder*>(arg);
  const unsigned long all = ~0UL, gone = 1UL << (kHelperGone - 1);
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, nullptr, sizeof all);
  syscall(SYS_prctl, PR_SET_PDEATHSIG, kHelperGone, 0, 0, 0);
  if (syscall(SYS_getppid) == h->helper) {
    syscall(SYS_setpgid, 0, 0);
    while (syscall(SYS_rt_sigtimedwait, &gone, nullptr, nullptr, sizeof gone) != kHelperGone) {}
  }
  end_command();
  syscall(SYS_exit_group, 0);
  return 0;
}

// Best effort: without it only that moment is lost, and what the command
// started in its group.
void start_holder() {
  holder.helper = getpid();
  (void)clone(hold_descriptors, holder.stack + sizeof holder.stack, CLONE_VM | CLONE_FILES | SIGCHLD, &holder);
}

sigset_t ending_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kEndingSignals) sigaddset(&set, sig);
  return set;
}

// Held from before the fork until the command is known (or its start
// failed): a request to end the helper meanwhile waits, and then finds the
// command to end.
class EndingHeld {
 public:
  EndingHeld() {
    sigset_t set = ending_signals();
    pthread_sigmask(SIG_BLOCK, &set, &before_);
    struct sigaction act {};
    act.sa_handler = end_with_the_helper;
    act.sa_mask = set;
    for (int sig : kEndingSignals) {
      struct sigaction old {};
      // One the host set to be ignored stays ignored, as it would without us.
      if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
      (void)sigaction(sig, &act, nullptr);
    }
  }
  ~EndingHeld() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  EndingHeld(const EndingHeld&) = delete;
  EndingHeld& operator=(const EndingHeld&) = delete;

 private:
  sigset_t before_;
};

struct Stdio {
  int in = -1, out = -1, err = -1;
  // A pseudo-terminal made in the sandbox once it is in place, which becomes
  // all three; its master comes back over this channel (a unix socket).
  int terminal_channel = -1;
};

// Lets go of the controlling terminal without leaving the process group:
// the helper's terminal is the user's, and a command that kept it could type
// into it or take its foreground. This process leads no session, so nothing
// is signalled.
void leave_terminal_in_group() {
  int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (tty < 0) return;
  (void)ioctl(tty, TIOCNOTTY);
  close(tty);
}

// What the child does between the fork and the confinement: it ends with the
// helper, takes the command's standard streams (or terminal, in a session of
// its own), default signal dispositions and an empty mask (the helper ignores
// SIGPIPE, and the command must not inherit that), its working directory and
// environment. A failure here is sent back as its errno and nothing runs: the
// spawn then fails with that system error, as the process runner's spawns do.
[[noreturn]] void become_command(const PreparedCommand& cmd, seatbelt::PreparedSandbox& sandbox, const Stdio& stdio,
                                 char** envp, pid_t helper, int report) {
  auto refuse = [report](int e) {
    (void)!write(report, &e, sizeof e);
    _exit(127);
  };
  // However the helper ends, SIGKILL included, which no handler sees: the
  // kernel sends this when the helper's thread that forked ends (the main
  // thread, which lasts as long as the helper), and it survives the exec and
  // the confinement, which changes no user or group id. A helper gone before
  // it was set has left this process another parent.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) refuse(errno);
  if (getppid() != helper) _exit(127);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) (void)sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // With a terminal, the command leads a session of its own, whose
  // controlling terminal that becomes. With pipes it stays in the helper's
  // process group, so that a kill of the group ends it too.
  if (stdio.terminal_channel >= 0) {
    if (setsid() < 0) refuse(errno);
  } else {
    leave_terminal_in_group();
  }
  const int streams[3] = {stdio.in, stdio.out, stdio.err};
  for (int fd = 0; fd < 3; ++fd)
    if (streams[fd] >= 0 && dup2(streams[fd], fd) < 0) refuse(errno);
  if (!cmd.cwd.empty() && chdir(cmd.cwd.c_str()) != 0) refuse(errno);
  // Nothing the helper inherited beyond the standard streams reaches the
  // command: a descriptor open on a file outside the roots would be a way
  // out. Closed at the exec, so that the report pipe serves until then.
  if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) refuse(errno);
  close(report);
  // The command is looked up through PATH as the spec's environment sets it.
  environ = envp;
  seatbelt::exec_prepared(sandbox, stdio.terminal_channel);
}

// The child confines itself and then becomes the command (platform/seatbelt's
// launcher, the road sandbox-exec takes): the helper's and the command's are
// the only programs started, and the child's pid is the command's. The helper
// goes on as soon as the child is past what can fail as a spawn; what fails
// in the confinement reaches the command's stderr and exit status, as
// sandbox-exec's failures do.
common::Result<Child> spawn(const PreparedCommand& cmd, const Stdio& stdio) {
  process::EnvironmentBlock envp(cmd.env);
  // Compiled here rather than in the child, which would copy on write every
  // page the compilation touches.
  // Its policy refuses roots spelled through a link: one on the way while
  // the sandbox starts was swapped in, and is followed nowhere. What the
  // command leaves running goes on after a run that completed, and ends
  // with a helper ended before that.
  int completion[2];
  if (pipe2(completion, O_CLOEXEC) != 0) return common::os_error(errno);
  completion_notice = completion[1];
  Fd notice_read(completion[0]);
  seatbelt::PreparedSandbox sandbox(cmd.sandbox_args, seatbelt::UserLinks::Refused,
                                    seatbelt::Leftovers{notice_read.get()});

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return common::os_error(errno);
  const pid_t helper = getpid();
  pid_t pid;
  {
    EndingHeld held;
    pid = fork();
    if (pid == 0) {
      close(report[0]);
      become_command(cmd, sandbox, stdio, envp.get(), helper, report[1]);
    }
    if (pid > 0) {
      running_command = pid;
      start_holder();
    }
  }
  if (pid < 0) {
    int saved = errno;
    close(report[0]);
    close(report[1]);
    return common::os_error(saved);
  }
  close(report[1]);
  int child_errno = 0;
  ssize_t n;
  while ((n = read(report[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {}
  close(report[0]);
  // A child that failed is ending; like every child of the helper, it is
  // left unreaped until the helper ends.
  if (n == sizeof child_errno) return common::os_error(child_errno);
  auto child = Child::adopt(pid);
  if (!child) {
    // A command the helper could neither watch nor time out is not left running.
    ::kill(pid, SIGKILL);
    return std::move(child).error();
  }
  running_pidfd = child->pidfd();
  return std::move(*child);
}

// ---- the watchdog -----------------------------------------------------------

// Shared by the run and its watchdog: the cancel message and the timed-out
// flag, which only the watchdog sets, and only after its kill succeeded.
struct WatchdogState {
  std::mutex mutex;
  std::condition_variable cv;
  bool cancelled = false;
  bool timed_out = false;

  void cancel() {
    std::lock_guard lock(mutex);
    cancelled = true;
    cv.notify_all();
  }
  bool fired() {
    std::lock_guard lock(mutex);
    return timed_out;
  }
};

// The instant `timeout_ms` from now, or none when the clock cannot hold it:
// a limit that far away is no limit, and adding it would overflow.
std::optional<Clock::time_point> deadline_after(std::uint64_t timeout_ms) {
  auto now = Clock::now();
  auto headroom = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now).count();
  if (headroom <= 0 || timeout_ms >= static_cast<std::uint64_t>(headroom)) return std::nullopt;
  return now + std::chrono::milliseconds(timeout_ms);
}

std::shared_ptr<WatchdogState> start_watchdog(std::uint64_t timeout_ms, const Child& child) {
  auto state = std::make_shared<WatchdogState>();
  int pidfd = fcntl(child.pidfd(), F_DUPFD_CLOEXEC, 0);
  pid_t pid = child.pid();
  auto deadline = deadline_after(timeout_ms);
  start_thread([state, pidfd, pid, deadline] {
    Fd own(pidfd);
    std::unique_lock lock(state->mutex);
    auto cancelled = [&] { return state->cancelled; };
    if (!deadline) return state->cv.wait(lock, cancelled);
    if (state->cv.wait_until(lock, *deadline, cancelled)) return;
    // The child's process only, never its group.
    int rc =
        own ? static_cast<int>(syscall(SYS_pidfd_send_signal, own.get(), SIGKILL, nullptr, 0)) : ::kill(pid, SIGKILL);
    if (rc == 0) state->timed_out = true;
  }).detach();
  return state;
}

// ---- standard input ---------------------------------------------------------

void forward_stdin(SpecReader& input, int fd) {
  char buf[SpecReader::kCapacity];
  while (true) {
    ssize_t n = input.read(buf, sizeof buf);
    if (n <= 0) return;
    if (!write_all(fd, buf, static_cast<std::size_t>(n))) return;
  }
}

// Whether the input has already ended, found without waiting: nothing held
// past the spec line and the descriptor at its end now.
bool input_at_end(const SpecReader& input) {
  if (!input.buffered().empty()) return false;
  pollfd p{input.fd(), POLLIN, 0};
  if (poll(&p, 1, 0) != 1 || (p.revents & POLLIN)) return false;
  return (p.revents & POLLHUP) != 0;
}

// The helper's input goes on to the command's on a thread of its own, which
// closes the command's end when the input ends. A host that wrote the spec
// and closed the helper's input leaves nothing to forward: the command's
// input is then closed at once, and no thread is started to learn it.
void start_forwarding(SpecReader& input, Fd command_input) {
  if (input_at_end(input)) return;
  int fd = command_input.release();
  start_thread([&input, fd] {
    Fd own(fd);
    forward_stdin(input, own.get());
  }).detach();
}

// A descriptor several threads write to, one line at a time.
struct SharedFd {
  std::mutex mutex;
  Fd fd;
};

void forward_stdin_lines(SpecReader& input, const std::shared_ptr<SharedFd>& target) {
  while (true) {
    // The spec line's bound is not the command's: its lines go whole.
    auto line = input.read_line(SIZE_MAX);
    if (!line || line->empty()) return;
    std::string& l = *line;
    if (l.back() == '\n') {
      l.pop_back();
      if (!l.empty() && l.back() == '\r') l.pop_back();
    }
    l += '\n';
    std::lock_guard lock(target->mutex);
    if (!target->fd || !write_all(target->fd.get(), l.data(), l.size())) return;
  }
}

// ---- output -----------------------------------------------------------------

std::mutex& stdout_lock() {
  static std::mutex m;
  return m;
}

void write_event_line(const std::string& text) {
  std::lock_guard lock(stdout_lock());
  std::string line = text + "\n";
  (void)write_all(STDOUT_FILENO, line.data(), line.size());
}

// When set (nanoseconds on the steady clock), output readers stop waiting
// for more at that instant, even if something still holds the command's
// pipes or terminal open.
using Deadline = std::atomic<Clock::rep>;

bool past(const Deadline& deadline) {
  auto d = deadline.load();
  return d != 0 && Clock::now().time_since_epoch().count() >= d;
}

void arm(Deadline& deadline) { deadline = (Clock::now() + kDrain).time_since_epoch().count(); }

// One of the command's output streams: a pipe, or a terminal's master. It
// is read until it ends, or, once the drain deadline has passed, until what
// it held at that moment has been read. The deadline only ends a wait on a
// stream with nothing to read: bytes the command wrote before it ended are
// never left behind because their reader came late (a host that reads
// slowly keeps it waiting in its writes), and bytes a descendant keeps
// adding do not keep the run going.
class OutputStream {
 public:
  OutputStream(Fd fd, bool terminal) : fd_(std::move(fd)), terminal_(terminal) {}
  explicit operator bool() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }
  void close() { fd_.reset(); }

  // The next piece, at most `size` bytes; 0 once the stream is over.
  std::size_t next(char* buf, std::size_t size, const Deadline& deadline) {
    while (fd_) {
      if (!left_ && past(deadline)) left_ = held();
      if (left_ && *left_ == 0) break;
      pollfd p{fd_.get(), POLLIN, 0};
      int r = poll(&p, 1, left_ ? 0 : kPollMs);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) break;
      if (r == 0) {
        if (left_) break;
        continue;
      }
      ssize_t n = ::read(fd_.get(), buf, left_ ? std::min(size, *left_) : size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (left_) *left_ -= static_cast<std::size_t>(n);
      return static_cast<std::size_t>(n);
    }
    fd_.reset();
    return 0;
  }

 private:
  // What the stream holds now, all of it written before this moment: a
  // pipe counts its unread bytes exactly; a terminal's master counts only
  // what has crossed to its side (after a poll, which moves what it can).
  std::size_t held() const {
    int n = 0;
    if (ioctl(fd_.get(), FIONREAD, &n) != 0 || n < 0) n = 0;
    return static_cast<std::size_t>(n) + (terminal_ ? kTerminalBacklog : 0);
  }

  Fd fd_;
  bool terminal_;
  std::optional<std::size_t> left_;  // set once the deadline has passed
};

void pump_output_events(OutputStream stream, const char* kind, const std::shared_ptr<Deadline>& deadline,
                        bool terminal) {
  std::string pending;
  auto emit = [&](const std::string& text) {
    if (text.empty()) return;
    nlohmann::json event = {{"type", kind}, {"data", text}};
    write_event_line(event.dump());
  };
  char buf[8192];
  while (std::size_t n = stream.next(buf, terminal ? 4096 : sizeof buf, *deadline)) {
    for (std::size_t off = 0; off < n; off += 4096) {
      std::size_t piece = std::min<std::size_t>(4096, n - off);
      emit(decode_utf8_chunk(pending, std::string_view(buf + off, piece)));
    }
  }
  emit(utf8::decode_lossy(pending));
}

// The helper's standard output in the pass-through modes: line-buffered
// with 1024 bytes, as a terminal-facing stream would be.
class LineBufferedOut {
 public:
  bool write(const char* data, std::size_t n) {
    std::lock_guard lock(mutex_);
    std::string_view piece(data, n);
    auto nl = piece.rfind('\n');
    if (nl != std::string_view::npos) {
      buffer_.append(piece.substr(0, nl + 1));
      piece.remove_prefix(nl + 1);
      if (!flush_locked()) return false;
    }
    if (buffer_.size() + piece.size() > kCapacity) {
      if (!flush_locked()) return false;
      if (piece.size() > kCapacity) return write_all(STDOUT_FILENO, piece.data(), piece.size());
    }
    buffer_.append(piece);
    return true;
  }
  void flush() {
    std::lock_guard lock(mutex_);
    (void)flush_locked();
  }

 private:
  static constexpr std::size_t kCapacity = 1024;
  bool flush_locked() {
    bool ok = write_all(STDOUT_FILENO, buffer_.data(), buffer_.size());
    buffer_.clear();
    return ok;
  }
  std::mutex mutex_;
  std::string buffer_;
};

LineBufferedOut& agent_stdout() {
  static LineBufferedOut out;
  return out;
}

std::mutex& agent_stderr_lock() {
  static std::mutex m;
  return m;
}

void pass_through_output(OutputStream stream, const std::shared_ptr<Deadline>& deadline, bool to_stdout) {
  char buf[16384];
  while (std::size_t n = stream.next(buf, sizeof buf, *deadline)) {
    bool ok;
    if (to_stdout) {
      ok = agent_stdout().write(buf, n);
    } else {
      std::lock_guard lock(agent_stderr_lock());
      ok = write_all(STDERR_FILENO, buf, n);
    }
    if (!ok) break;
  }
  if (to_stdout) agent_stdout().flush();
}

// Reads both output pipes until they end, or, once the command is gone and
// the watchdog killed it, for a short drain and then what they hold: a
// descendant that keeps the pipes open must not keep a timed-out run
// waiting for ever.
common::Result<process::Exit> collect_output(Child& child, Fd out, Fd err, std::string& out_bytes,
                                             std::string& err_bytes, const std::shared_ptr<WatchdogState>& watchdog) {
  OutputStream streams[2] = {OutputStream(std::move(out), false), OutputStream(std::move(err), false)};
  std::string* into[2] = {&out_bytes, &err_bytes};
  Deadline deadline{0};
  bool exited = false;
  char buf[65536];
  while (streams[0] || streams[1]) {
    if (exited && deadline.load() == 0 && watchdog && watchdog->fired()) arm(deadline);
    if (past(deadline)) {
      for (int i = 0; i < 2; ++i)
        while (std::size_t got = streams[i].next(buf, sizeof buf, deadline)) into[i]->append(buf, got);
      break;
    }
    pollfd fds[3];
    int n = 0, at[2] = {-1, -1}, ip = -1;
    for (int i = 0; i < 2; ++i) {
      if (!streams[i]) continue;
      fds[n] = {streams[i].fd(), POLLIN, 0};
      at[i] = n++;
    }
    if (!exited) {
      fds[n] = {child.pidfd(), POLLIN, 0};
      ip = n++;
    }
    int r = poll(fds, n, exited ? kPollMs : -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return common::os_error(errno);
    for (int i = 0; i < 2; ++i) {
      if (at[i] < 0 || !fds[at[i]].revents) continue;
      ssize_t got = ::read(streams[i].fd(), buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return common::os_error(errno);
      if (got == 0)
        streams[i].close();
      else
        into[i]->append(buf, static_cast<std::size_t>(got));
    }
    if (ip >= 0 && fds[ip].revents) exited = true;
  }
  return child.wait_unreaped();
}

// What every executor does before it starts anything: the command is
// checked and prepared; text it would get cut short is refused as a spawn
// failure, before anything runs.
common::Result<PreparedCommand> prepare_command(const RunFields& spec, const std::vector<std::string>& sockets,
                                                const char* spawn_context) {
  if (spec.argv.empty()) return common::Error("argv must not be empty");
  if (auto s = check_no_nul(spec, sockets); !s) return std::move(s).error().context(spawn_context);
  return build_sandbox_command(spec, sockets);
}

}  // namespace

// ---- oneshot ------------------------------------------------------------------

common::Result<int> run_oneshot(const OneshotSpec& spec, SpecReader& input) {
  auto cmd = prepare_command(spec, {}, "failed to spawn sandbox-exec");
  if (!cmd) return std::move(cmd).error();

  auto in = process::make_pipe(), out = process::make_pipe(), err = process::make_pipe();
  if (!in || !out || !err) return common::Error("failed to spawn sandbox-exec");
  Stdio stdio{in->read.get(), out->write.get(), err->write.get()};
  auto start = Clock::now();
  auto child = spawn(*cmd, stdio);
  if (!child) return std::move(child).error().context("failed to spawn sandbox-exec");
  in->read.reset();
  out->write.reset();
  err->write.reset();

  start_forwarding(input, std::move(in->write));

  std::shared_ptr<WatchdogState> watchdog;
  if (spec.timeout_ms) watchdog = start_watchdog(*spec.timeout_ms, *child);

  std::string out_bytes, err_bytes;
  auto status = collect_output(*child, std::move(out->read), std::move(err->read), out_bytes, err_bytes, watchdog);
  if (!status) return std::move(status).error().context("waiting for sandboxed process");
  std::uint64_t duration = elapsed_ms(start);
  if (watchdog) watchdog->cancel();

  nlohmann::ordered_json result;
  result["exitCode"] = exit_code_of(*status, watchdog && watchdog->fired());
  result["stdout"] = utf8::decode_lossy(out_bytes);
  result["stderr"] = utf8::decode_lossy(err_bytes);
  result["durationMs"] = duration;
  std::string line;
  try {
    line = result.dump() + "\n";
  } catch (const std::exception&) { return common::Error("serializing result"); }
  std::lock_guard lock(stdout_lock());
  run_reported = true;
  if (!write_all(STDOUT_FILENO, line.data(), line.size())) return common::Error("writing result");
  tell_ender_run_completed();
  return 0;
}

// ---- stream ---------------------------------------------------------------------

namespace {

void write_started(pid_t pid) {
  nlohmann::json event = {{"type", "started"}, {"childPid", static_cast<std::uint64_t>(pid)}};
  write_event_line(event.dump());
}

void write_done(std::uint64_t duration, int code) {
  nlohmann::json event = {{"type", "done"}, {"durationMs", duration}, {"exitCode", code}};
  write_event_line(event.dump());
}

// Waits for a streamed command under its watchdog and reports "done". After
// the wait the output of a command killed by the watchdog, or of one that
// had a terminal, is drained for a moment, not for as long as some
// descendant keeps it open. A terminal's output ends with its command: the
// target platform takes the terminal from every holder when its session
// leader exits, which Linux does not do for one that left the session.
common::Result<int> finish_stream(const StreamSpec& spec, Child& child, Clock::time_point start,
                                  std::vector<std::thread>& readers, Deadline& deadline, bool terminal,
                                  const char* wait_context) {
  std::shared_ptr<WatchdogState> watchdog;
  if (spec.timeout_ms) watchdog = start_watchdog(*spec.timeout_ms, child);

  auto status = child.wait_unreaped();
  if (!status) {
    if (watchdog) watchdog->cancel();
    for (auto& t : readers) t.detach();
    return std::move(status).error().context(wait_context);
  }
  std::uint64_t duration = elapsed_ms(start);
  if (watchdog) watchdog->cancel();
  if (terminal || (watchdog && watchdog->fired())) arm(deadline);
  for (auto& t : readers) t.join();
  run_reported = true;
  write_done(duration, exit_code_of(*status, watchdog && watchdog->fired()));
  tell_ender_run_completed();
  return 0;
}

common::Result<int> run_stream_pipes(const StreamSpec& spec, const PreparedCommand& cmd, SpecReader& input) {
  auto in = process::make_pipe(), out = process::make_pipe(), err = process::make_pipe();
  if (!in || !out || !err) return common::Error("failed to spawn sandbox-exec");
  Stdio stdio{in->read.get(), out->write.get(), err->write.get()};
  auto start = Clock::now();
  auto child = spawn(cmd, stdio);
  if (!child) return std::move(child).error().context("failed to spawn sandbox-exec");
  in->read.reset();
  out->write.reset();
  err->write.reset();
  write_started(child->pid());

  auto deadline = std::make_shared<Deadline>(0);
  std::vector<std::thread> readers;
  int out_fd = out->read.release(), err_fd = err->read.release();
  readers.push_back(start_thread(
      [out_fd, deadline] { pump_output_events(OutputStream(Fd(out_fd), false), "stdout", deadline, false); }));
  readers.push_back(start_thread(
      [err_fd, deadline] { pump_output_events(OutputStream(Fd(err_fd), false), "stderr", deadline, false); }));
  auto target = std::make_shared<SharedFd>();
  target->fd = std::move(in->write);
  start_thread([&input, target] {
    forward_stdin_lines(input, target);
    std::lock_guard lock(target->mutex);
    target->fd.reset();
  }).detach();

  return finish_stream(spec, *child, start, readers, *deadline, false, "waiting for sandboxed process");
}

common::Result<int> run_stream_pty(const StreamSpec& spec, const PreparedCommand& cmd, SpecReader& input) {
  // The terminal is made in the sandbox, from its own pseudo-terminal
  // instance (where the command finds it by its name; the host's are out of
  // its sight), and its master handed back here. Until then the command's
  // output (a sandbox that could not be enforced says why) comes through a
  // pipe, shown as the terminal's would be.
  int channel[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0)
    return common::os_error(errno).context("failed to spawn sandbox-exec with PTY");
  Fd ours(channel[0]), theirs(channel[1]);
  auto early = process::make_pipe();
  if (!early) return common::Error("failed to spawn sandbox-exec with PTY");
  Fd nothing(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!nothing) return common::os_error(errno).context("failed to spawn sandbox-exec with PTY");

  Stdio stdio{nothing.get(), early->write.get(), early->write.get(), theirs.get()};
  auto start = Clock::now();
  auto child = spawn(cmd, stdio);
  if (!child) return std::move(child).error().context("failed to spawn sandbox-exec with PTY");
  theirs.reset();
  early->write.reset();
  nothing.reset();
  write_started(child->pid());

  char kind = 0;
  int master_fd = -1;
  (void)seatbelt::receive_with_fd(ours.get(), &kind, 1, master_fd);
  Fd master(master_fd);
  ours.reset();
  auto deadline = std::make_shared<Deadline>(0);
  std::vector<std::thread> readers;
  int early_fd = early->read.release();
  readers.push_back(start_thread(
      [early_fd, deadline] { pump_output_events(OutputStream(Fd(early_fd), false), "stdout", deadline, false); }));
  if (master) {
    int reader_fd = fcntl(master.get(), F_DUPFD_CLOEXEC, 0);
    if (reader_fd < 0) return common::os_error(errno).context("clone PTY master for reading");
    readers.push_back(start_thread(
        [reader_fd, deadline] { pump_output_events(OutputStream(Fd(reader_fd), true), "stdout", deadline, true); }));
    auto shared_master = std::make_shared<SharedFd>();
    shared_master->fd = std::move(master);
    start_thread([&input, shared_master] { forward_stdin_lines(input, shared_master); }).detach();
  }

  return finish_stream(spec, *child, start, readers, *deadline, true, "waiting for PTY sandboxed process");
}

}  // namespace

common::Result<int> run_stream(const StreamSpec& spec, SpecReader& input) {
  auto cmd =
      prepare_command(spec, {}, spec.pty ? "failed to spawn sandbox-exec with PTY" : "failed to spawn sandbox-exec");
  if (!cmd) return std::move(cmd).error();
  return spec.pty ? run_stream_pty(spec, *cmd, input) : run_stream_pipes(spec, *cmd, input);
}

// ---- run-agent and raw-stream ---------------------------------------------------------

common::Result<int> run_agent(const RunAgentSpec& spec, SpecReader& input) {
  auto cmd = prepare_command(spec, spec.allow_unix_sockets, "failed to spawn sandboxed agent");
  if (!cmd) return std::move(cmd).error();

  auto in = process::make_pipe(), out = process::make_pipe(), err = process::make_pipe();
  if (!in || !out || !err) return common::Error("failed to spawn sandboxed agent");
  Stdio stdio{in->read.get(), out->write.get(), err->write.get()};
  auto child = spawn(*cmd, stdio);
  if (!child) return std::move(child).error().context("failed to spawn sandboxed agent");
  in->read.reset();
  out->write.reset();
  err->write.reset();

  // Once the command has ended, its output is drained for a moment, not for
  // as long as a background process keeps the pipes open.
  auto deadline = std::make_shared<Deadline>(0);
  start_forwarding(input, std::move(in->write));
  int out_fd = out->read.release(), err_fd = err->read.release();
  std::thread out_thread =
      start_thread([out_fd, deadline] { pass_through_output(OutputStream(Fd(out_fd), false), deadline, true); });
  std::thread err_thread =
      start_thread([err_fd, deadline] { pass_through_output(OutputStream(Fd(err_fd), false), deadline, false); });

  auto status = child->wait_unreaped();
  if (!status) {
    out_thread.detach();
    err_thread.detach();
    return std::move(status).error().context("waiting for sandboxed agent");
  }
  arm(*deadline);
  out_thread.join();
  err_thread.join();
  run_reported = true;
  tell_ender_run_completed();
  return status->code.value_or(-1);
}

}  // namespace tamsel_helper
