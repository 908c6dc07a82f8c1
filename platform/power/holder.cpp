#include "platform/power/holder.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/power/power.hpp"

namespace platform::power {
namespace {

// Longer than logind's own time limit, so its answer always arrives first.
constexpr int kReportTimeoutMs = 15000;

void report(int fd, const std::string& line) {
  std::string text = line + "\n";
  (void)::write(fd, text.data(), text.size());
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

  int lock = ::open(holder_lock_path(state_path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (lock < 0 || ::fcntl(lock, F_SETLK, &whole) != 0) {
    report(report_fd,
           "refused " + common::chain_text(common::os_error(errno).context("locking " + holder_lock_path(state_path))));
    ::_exit(1);
  }
  logind::Inhibitor inhibitor = logind::take_lid_inhibitor(bus);
  switch (inhibitor.outcome) {
    case logind::Inhibitor::Outcome::held: report(report_fd, "held"); break;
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
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return common::os_error(errno).context("making the holder's report pipe");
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
  ::close(pipe_fds[0]);
  line = line.substr(0, line.find('\n'));
  if (line == "held") return Holding{true, ""};
  // The holder ends by itself on every other report; one that said nothing is ended here.
  if (line.empty()) ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
  if (line.rfind("absent ", 0) == 0) return Holding{false, line.substr(7)};
  if (line.rfind("refused ", 0) == 0) return common::Error(line.substr(8)).context("logind refused the inhibitor");
  return common::Error("the inhibitor's holder did not report");
}

}  // namespace platform::power
