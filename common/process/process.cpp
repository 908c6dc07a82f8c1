#include "common/process/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace process {
namespace {

// Destroyed on every road out of `spawn`.
struct SpawnActions {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnActions() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnActions() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
}

bool holds_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

// The program a name stands for: the first absolute PATH entry holding an
// executable file of that name. An empty or relative entry, which exec's own
// search takes as the working directory, is passed over.
common::Result<std::string> look_up(const std::string& name) {
  const char* variable = std::getenv("PATH");
  std::string_view path = variable != nullptr ? variable : "/bin:/usr/bin";
  int cause = ENOENT;
  while (true) {
    auto colon = path.find(':');
    std::string_view entry = path.substr(0, colon);
    if (!entry.empty() && entry.front() == '/') {
      std::string candidate = std::string(entry) + "/" + name;
      struct stat info {};
      if (::stat(candidate.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        cause = EACCES;
      }
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return common::os_error(cause);
}

}  // namespace

std::vector<Descriptor> standard_streams() {
  return {Descriptor::copy_of(STDIN_FILENO, STDIN_FILENO), Descriptor::copy_of(STDOUT_FILENO, STDOUT_FILENO),
          Descriptor::copy_of(STDERR_FILENO, STDERR_FILENO)};
}

Exit Exit::from_wait_status(int status) {
  Exit exit;
  if (WIFEXITED(status)) exit.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) exit.signal = WTERMSIG(status);
  return exit;
}

common::Result<Child> spawn(const Command& command) {
  if (command.argv.empty()) return common::os_error(EINVAL);
  for (const auto& a : command.argv)
    if (holds_nul(a)) return common::os_error(EINVAL).context("an argument holds a NUL byte");
  if (command.directory && holds_nul(*command.directory))
    return common::os_error(EINVAL).context("the working directory holds a NUL byte");
  if (command.environment) {
    for (const auto& [name, value] : *command.environment)
      if (holds_nul(name) || holds_nul(value))
        return common::os_error(EINVAL).context("the environment holds a NUL byte");
  }
  std::string program = command.argv[0];
  if (command.search_path && program.find('/') == std::string::npos) {
    auto found = look_up(program);
    if (!found) return std::move(found).error();
    program = std::move(*found);
  }
  SpawnActions spawn;
  // Each source is copied above every number the plan names first: the
  // copies cannot be overwritten by a placement before their own, whatever
  // order the plan is in (0 and 1 exchanged, say).
  int highest = STDERR_FILENO;
  for (const auto& d : command.descriptors) highest = std::max(highest, d.number);
  std::vector<file::UniqueFd> copies;
  std::vector<bool> placed(static_cast<std::size_t>(highest) + 1, false);
  for (const auto& d : command.descriptors) {
    if (d.number < 0) return common::os_error(EBADF);
    if (d.source == Descriptor::kNull) {
      int flags = d.number == STDIN_FILENO ? O_RDONLY : O_WRONLY;
      if (int rc = posix_spawn_file_actions_addopen(&spawn.actions, d.number, "/dev/null", flags, 0); rc != 0)
        return common::os_error(rc);
    } else {
      int copy = ::fcntl(d.source, F_DUPFD_CLOEXEC, highest + 1);
      if (copy < 0) {
        if (errno == EBADF) continue;  // closed here, so closed there
        return common::os_error(errno);
      }
      copies.emplace_back(copy);
      if (int rc = posix_spawn_file_actions_adddup2(&spawn.actions, copy, d.number); rc != 0)
        return common::os_error(rc);
    }
    placed[static_cast<std::size_t>(d.number)] = true;
  }
  for (int n = 0; n <= highest; ++n) {
    if (placed[static_cast<std::size_t>(n)]) continue;
    if (int rc = posix_spawn_file_actions_addclose(&spawn.actions, n); rc != 0) return common::os_error(rc);
  }
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&spawn.actions, highest + 1); rc != 0)
    return common::os_error(rc);
  if (command.directory) {
    if (int rc = posix_spawn_file_actions_addchdir_np(&spawn.actions, command.directory->c_str()); rc != 0)
      return common::os_error(rc);
  }

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&spawn.attributes, &none);
  posix_spawnattr_setsigdefault(&spawn.attributes, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (command.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&spawn.attributes, flags);

  std::vector<char*> argv;
  for (const auto& a : command.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::optional<EnvironmentBlock> environment;
  if (command.environment) environment.emplace(*command.environment);
  char** envp = environment ? environment->get() : environ;

  // glibc waits until the child has executed the program or failed, and
  // reports a failed exec (or file action) as the result.
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &spawn.actions, &spawn.attributes, argv.data(), envp);
  if (rc != 0) return common::os_error(rc);
  file::UniqueFd pidfd(open_pidfd(pid));
  if (!pidfd) {
    int cause = errno;
    ::kill(pid, SIGKILL);
    reap(pid);
    return common::os_error(cause);
  }
  return Child(pid, std::move(pidfd));
}

common::Result<Child> Child::adopt(pid_t pid) {
  file::UniqueFd pidfd(open_pidfd(pid));
  if (!pidfd) return common::os_error(errno);
  return Child(pid, std::move(pidfd));
}

common::Result<Exit> Child::wait() {
  if (exit_) return *exit_;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return common::os_error(errno);
  }
  exit_ = Exit::from_wait_status(status);
  return *exit_;
}

common::Result<Exit> Child::wait_unreaped() {
  if (exit_) return *exit_;
  siginfo_t info{};
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOWAIT) < 0) {
    if (errno != EINTR) return common::os_error(errno);
  }
  Exit exit;
  if (info.si_code == CLD_EXITED)
    exit.code = info.si_status;
  else
    exit.signal = info.si_status;
  return exit;
}

common::Result<std::optional<Exit>> Child::wait_until(Clock::time_point deadline) {
  while (!exit_) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{pidfd_.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return common::os_error(errno);
    if (ready > 0) break;
    if (left <= 0) return std::optional<Exit>();
  }
  auto exit = wait();
  if (!exit) return std::move(exit).error();
  return std::optional<Exit>(*exit);
}

common::Status Child::kill(int signal) {
  if (exit_) return common::os_error(ESRCH);
  if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), signal, nullptr, 0) != 0) return common::os_error(errno);
  return common::Status::success();
}

std::optional<file::UniqueFd> start_detached(std::vector<std::string> argv, Clock::time_point deadline) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return std::nullopt;
  file::UniqueFd ours(ends[0]), theirs(ends[1]);
  Command command;
  command.argv = std::move(argv);
  command.descriptors = {Descriptor::copy_of(0, theirs.get()), Descriptor::copy_of(1, theirs.get()),
                         Descriptor::null(2)};
  command.new_session = true;
  auto child = spawn(command);
  theirs.reset();
  if (!child) return std::nullopt;
  auto started = child->wait_until(deadline);
  if (!started || !*started) {
    (void)child->kill(SIGKILL);
    (void)child->wait();
    return std::nullopt;
  }
  if (!(*started)->success()) return std::nullopt;
  return ours;
}

common::Result<Pipe> make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return common::os_error(errno);
  return Pipe{file::UniqueFd(ends[0]), file::UniqueFd(ends[1])};
}

EnvironmentBlock::EnvironmentBlock(const std::map<std::string, std::string>& environment) {
  lines_.reserve(environment.size());
  for (const auto& [name, value] : environment) lines_.push_back(name + "=" + value);
  for (auto& line : lines_) pointers_.push_back(line.data());
  pointers_.push_back(nullptr);
}

namespace {

// What waits in a pipe now, read without waiting for more.
common::Status take_waiting(file::UniqueFd& fd, std::string& into, std::size_t room) {
  int waiting = 0;
  if (::ioctl(fd.get(), FIONREAD, &waiting) != 0) return common::os_error(errno);
  if (static_cast<std::size_t>(waiting) > room) return common::os_error(EFBIG);
  std::string bytes(static_cast<std::size_t>(waiting), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  into.append(bytes, 0, got);
  fd.reset();
  return common::Status::success();
}

// `communicate`, and with a pidfd also until that child ends: then what its
// outputs hold at that moment is taken and the reading stops, whoever else
// still holds them open.
common::Result<Output> pump(file::UniqueFd in, std::string_view input, file::UniqueFd out, file::UniqueFd err,
                            const Bounds& bounds, int pidfd) {
  Output output;
  if (in && input.empty()) in.reset();
  if (in && ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK) != 0) return common::os_error(errno);
  std::size_t written = 0;
  char chunk[16384];
  while (in || out || err) {
    pollfd fds[4];
    nfds_t n = 0;
    int io = -1, ie = -1, ii = -1, ic = -1;
    if (out) {
      fds[n] = {out.get(), POLLIN, 0};
      io = static_cast<int>(n++);
    }
    if (err) {
      fds[n] = {err.get(), POLLIN, 0};
      ie = static_cast<int>(n++);
    }
    if (in) {
      fds[n] = {in.get(), POLLOUT, 0};
      ii = static_cast<int>(n++);
    }
    if (pidfd >= 0) {
      fds[n] = {pidfd, POLLIN, 0};
      ic = static_cast<int>(n++);
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(bounds.deadline - Clock::now()).count();
    int ready = ::poll(fds, n, static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return common::os_error(errno);
    }
    if (ready == 0) {
      if (left > 0) continue;
      return common::os_error(ETIMEDOUT);
    }
    if (ic >= 0 && fds[ic].revents != 0) {
      // The child has ended: everything it wrote is in the pipes now.
      if (in) output.input_taken = false;
      in.reset();
      for (file::UniqueFd* fd : {&out, &err}) {
        if (!*fd) continue;
        std::string& into = fd == &out ? output.out : output.err;
        std::size_t room = bounds.max_output - std::min(bounds.max_output, output.out.size() + output.err.size());
        if (auto s = take_waiting(*fd, into, room); !s) return std::move(s).error();
      }
      break;
    }
    auto drain = [&](int index, file::UniqueFd& fd, std::string& into) -> common::Status {
      if (index < 0 || fds[index].revents == 0) return common::Status::success();
      ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) return common::Status::success();
      if (got < 0) return common::os_error(errno);
      if (got == 0) {
        fd.reset();
        return common::Status::success();
      }
      if (output.out.size() + output.err.size() + static_cast<std::size_t>(got) > bounds.max_output)
        return common::os_error(EFBIG);
      into.append(chunk, static_cast<std::size_t>(got));
      return common::Status::success();
    };
    if (auto s = drain(io, out, output.out); !s) return std::move(s).error();
    if (auto s = drain(ie, err, output.err); !s) return std::move(s).error();
    if (ii >= 0 && fds[ii].revents != 0) {
      ssize_t put = ::write(in.get(), input.data() + written, input.size() - written);
      if (put < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (put <= 0) {
        output.input_taken = false;
        in.reset();
        continue;
      }
      written += static_cast<std::size_t>(put);
      if (written == input.size()) in.reset();
    }
  }
  return output;
}

}  // namespace

common::Result<Output> communicate(file::UniqueFd in, std::string_view input, file::UniqueFd out, file::UniqueFd err,
                                   const Bounds& bounds) {
  return pump(std::move(in), input, std::move(out), std::move(err), bounds, -1);
}

common::Result<Finished> finish(Child& child, file::UniqueFd in, std::string_view input, file::UniqueFd out,
                                file::UniqueFd err, const Bounds& bounds) {
  auto output = pump(std::move(in), input, std::move(out), std::move(err), bounds, child.pidfd());
  Finished finished;
  if (output) {
    finished.output = std::move(*output);
    finished.output_complete = true;
    // Its outputs ended, or it did: its end is waited for within what is left.
    auto ended = child.wait_until(bounds.deadline);
    if (!ended) return std::move(ended).error();
    if (*ended) {
      finished.exit = **ended;
      return finished;
    }
    finished.overrun = ETIMEDOUT;
  } else {
    auto cause = output.error().raw_os_error();
    if (cause != ETIMEDOUT && cause != EFBIG) {
      (void)child.kill(SIGKILL);
      (void)child.wait();
      return std::move(output).error();
    }
    finished.overrun = *cause;
  }
  (void)child.kill(SIGKILL);
  auto exit = child.wait();
  if (!exit) return std::move(exit).error();
  finished.exit = *exit;
  return finished;
}

common::Status become_subreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return common::os_error(errno);
  return common::Status::success();
}

namespace {

// This process's children now, from the kernel's process table. A process
// that ends while it is read is passed over.
std::vector<pid_t> children() {
  std::vector<pid_t> found;
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    file::UniqueFd stat(::open(("/proc/" + std::string(entry->d_name) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
    if (!stat) continue;
    char buffer[1024];
    ssize_t n = ::read(stat.get(), buffer, sizeof buffer - 1);
    if (n <= 0) continue;
    buffer[n] = '\0';
    // "pid (name) state ppid ...": the name may hold anything, the last ')' ends it.
    const char* close = std::strrchr(buffer, ')');
    char state = 0;
    long parent = 0;
    if (close != nullptr && std::sscanf(close + 1, " %c %ld", &state, &parent) == 2 && parent == self)
      found.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return found;
}

}  // namespace

void end_descendants() {
  // Those this process may not signal (a program that became another user):
  // not waited for, which would be for ever.
  std::vector<pid_t> untouchable;
  for (;;) {
    std::vector<pid_t> killed;
    for (pid_t pid : children()) {
      if (std::find(untouchable.begin(), untouchable.end(), pid) != untouchable.end()) continue;
      // A child keeps its pid until it is reaped here: this reaches no other process.
      if (::kill(pid, SIGKILL) == 0 || errno == ESRCH) {
        killed.push_back(pid);
      } else {
        untouchable.push_back(pid);
      }
    }
    if (killed.empty()) return;
    // Reaping each one hands its own children to this process, for the next round.
    for (pid_t pid : killed) reap(pid);
  }
}

}  // namespace process
