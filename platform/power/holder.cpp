#include "platform/power/holder.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "platform/power/power.hpp"

namespace platform::power {
namespace {

// Longer than logind's own time limit, so its answer always arrives first.
constexpr int kReportTimeoutMs = 15000;

// False when the caller is gone. GIO leaves SIGPIPE ignored here, and no
// signal must end the holder anyway: the failure is the sign.
bool report(int fd, const std::string& line) {
  std::string text = line + "\n";
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// The caller's word that it read "held": its end closed (the caller killed
// before it read, or after), nothing within the report's time, or anything
// but "ok" means the caller never learnt of the inhibitor.
bool acknowledged(int fd) {
  pollfd p{fd, POLLIN, 0};
  int ready;
  while ((ready = ::poll(&p, 1, kReportTimeoutMs)) < 0 && errno == EINTR) {}
  if (ready <= 0) return false;
  char word[3] = {};
  ssize_t n;
  while ((n = ::recv(fd, word, sizeof word, MSG_WAITALL)) < 0 && errno == EINTR) {}
  return n == 3 && std::string(word, 3) == "ok\n";
}

// The holder's whole life. It runs in a fresh child of a single-threaded
// tool, so it may start the bus library's threads of its own.
[[noreturn]] void run_holder(const std::string& state_path, const logind::Bus& bus, int report_fd) {
  // Whatever the tool's caller blocked or ignored, the ending signals end the holder.
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_UNBLOCK, &all, nullptr);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) std::signal(signal, SIG_DFL);
  ::setsid();
  (void)::chdir("/");
  // The tool's caller reads the tool's output to its end: none of it may stay open here.
  int null = ::open("/dev/null", O_RDWR);
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(null, fd);
  // Nor may the tool's lock, or the next run of the tool would wait for this one's end.
  int report_copy = ::fcntl(report_fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ::close_range(report_copy + 1, ~0U, 0);
  ::close_range(STDERR_FILENO + 1, report_copy - 1, 0);
  report_fd = report_copy;

  auto opened = open_private_lock(holder_lock_path(state_path), true);
  if (!opened) {
    report(report_fd, "refused " + common::chain_text(opened.error()));
    ::_exit(1);
  }
  int lock = *opened;
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (::fcntl(lock, F_SETLK, &whole) != 0) {
    report(report_fd,
           "refused " + common::chain_text(common::os_error(errno).context("locking " + holder_lock_path(state_path))));
    ::_exit(1);
  }
  logind::Inhibitor inhibitor = logind::take_lid_inhibitor(bus);
  switch (inhibitor.outcome) {
    case logind::Inhibitor::Outcome::held:
      // A caller gone before it was told would leave the machine awake with
      // nobody to end it: the holder ends instead, and with it the inhibitor.
      if (!report(report_fd, "held") || !acknowledged(report_fd)) ::_exit(1);
      break;
    case logind::Inhibitor::Outcome::noLogind: report(report_fd, "absent " + inhibitor.reason); ::_exit(0);
    case logind::Inhibitor::Outcome::refused: report(report_fd, "refused " + inhibitor.reason); ::_exit(1);
  }
  ::close(report_fd);
  // The inhibitor and the lock last exactly as long as this process: any
  // signal that ends it releases both.
  for (;;) ::pause();
}

}  // namespace

common::Result<Holding> hold_lid_inhibitor(const std::string& state_path, const logind::Bus& bus) {
  // A socket pair rather than a pipe: the caller answers "held" over it.
  int pipe_fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pipe_fds) != 0)
    return common::os_error(errno).context("making the holder's report socket");
  pid_t pid = ::fork();
  if (pid < 0) {
    int cause = errno;
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return common::os_error(cause).context("starting the inhibitor's holder");
  }
  if (pid == 0) {
    ::close(pipe_fds[0]);
    run_holder(state_path, bus, pipe_fds[1]);
  }
  ::close(pipe_fds[1]);
  std::string line;
  pollfd p{pipe_fds[0], POLLIN, 0};
  char chunk[512];
  while (line.find('\n') == std::string::npos) {
    int ready = ::poll(&p, 1, kReportTimeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    ssize_t n = ::read(pipe_fds[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.append(chunk, static_cast<std::size_t>(n));
  }
  line = line.substr(0, line.find('\n'));
  if (line == "held") {
    // Told: the holder keeps the inhibitor from here on.
    bool told = ::send(pipe_fds[0], "ok\n", 3, MSG_NOSIGNAL) == 3;
    ::close(pipe_fds[0]);
    if (told) return Holding{true, "", pid};
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
    return common::Error("the inhibitor's holder ended before it was told");
  }
  ::close(pipe_fds[0]);
  // The holder ends by itself on every other report; one that said nothing is ended here.
  if (line.empty()) ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
  if (line.rfind("absent ", 0) == 0) return Holding{false, line.substr(7)};
  if (line.rfind("refused ", 0) == 0) return common::Error(line.substr(8)).context("logind refused the inhibitor");
  return common::Error("the inhibitor's holder did not report");
}

}  // namespace platform::power
