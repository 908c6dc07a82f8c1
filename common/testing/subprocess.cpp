#include "common/testing/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "common/process/process.hpp"

namespace testing_support {

namespace {

// Test support fails loudly: a program that cannot start ends the test.
[[noreturn]] void spawn_failed(const common::Error& error) {
  throw std::runtime_error("spawn failed: " + common::chain_text(error));
}

process::Pipe pipe_or_throw() {
  auto pipe = process::make_pipe();
  if (!pipe) throw std::runtime_error("pipe failed");
  return std::move(*pipe);
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  process::Pipe in = pipe_or_throw(), out = pipe_or_throw(), err = pipe_or_throw();
  process::Command command{
      .argv = argv,
      .descriptors = {process::Descriptor::copy_of(0, in.read.get()), process::Descriptor::copy_of(1, out.write.get()),
                      process::Descriptor::copy_of(2, err.write.get())},
      .environment = options.env,
      .directory = options.cwd};
  auto child = process::spawn(command);
  in.read.reset();
  out.write.reset();
  err.write.reset();
  if (!child) spawn_failed(child.error());
  pid_t pid = child->pid();
  int in_fd = in.write.release();
  int out_fd = out.read.release();
  int err_fd = err.read.release();

  RunResult result;
  std::size_t written = 0;
  fcntl(in_fd, F_SETFL, O_NONBLOCK);
  if (options.stdin_data.empty() && options.close_stdin) {
    close(in_fd);
    in_fd = -1;
  }
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    pollfd fds[3];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_open) {
      fds[n] = {out_fd, POLLIN, 0};
      out_i = n++;
    }
    if (err_open) {
      fds[n] = {err_fd, POLLIN, 0};
      err_i = n++;
    }
    if (in_fd >= 0 && written < options.stdin_data.size()) {
      fds[n] = {in_fd, POLLOUT, 0};
      in_i = n++;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    int pr = poll(fds, n, static_cast<int>(left.count()));
    if (pr < 0 && errno == EINTR) continue;
    char buf[65536];
    auto drain = [&](int idx, int fd, bool& open, std::string& into) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t r = read(fd, buf, sizeof buf);
      if (r > 0)
        into.append(buf, static_cast<std::size_t>(r));
      else if (r == 0 || errno != EINTR)
        open = false;
    };
    drain(out_i, out_fd, out_open, result.out);
    drain(err_i, err_fd, err_open, result.err);
    if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = write(in_fd, options.stdin_data.data() + written, options.stdin_data.size() - written);
      if (w > 0)
        written += static_cast<std::size_t>(w);
      else if (w < 0 && errno != EAGAIN && errno != EINTR)
        written = options.stdin_data.size();
      if (written >= options.stdin_data.size() && options.close_stdin) {
        close(in_fd);
        in_fd = -1;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  close(out_fd);
  close(err_fd);
  // Reaped here rather than through `child`, for what the kernel counted.
  int status = 0;
  rusage usage{};
  pid_t reaped;
  while ((reaped = wait4(pid, &status, 0, &usage)) < 0 && errno == EINTR) {}
  if (reaped == pid) {
    const auto exit = process::Exit::from_wait_status(status);
    if (exit.code) result.exit_code = *exit.code;
    result.term_signal = exit.signal;
    result.max_rss_kib = usage.ru_maxrss;
  }
  return result;
}

}  // namespace testing_support

namespace testing_support {

Child::Child(const std::vector<std::string>& argv) {
  // Writing to a child that was killed must fail, not end the test program.
  signal(SIGPIPE, SIG_IGN);
  process::Pipe in = pipe_or_throw(), out = pipe_or_throw();
  auto child = process::spawn(process::Command{
      .argv = argv,
      .descriptors = {process::Descriptor::copy_of(0, in.read.get()), process::Descriptor::copy_of(1, out.write.get()),
                      process::Descriptor::copy_of(2, STDERR_FILENO)}});
  if (!child) spawn_failed(child.error());
  pid_ = child->pid();
  in_ = in.write.release();
  out_ = out.read.release();
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    wait();
  }
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
}

bool Child::write(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::write(in_, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
}

std::optional<std::string> Child::read_line(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    std::size_t nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fd{out_, POLLIN, 0};
    int pr = poll(&fd, 1, static_cast<int>(left.count()));
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) return std::nullopt;
    char buf[65536];
    ssize_t r = read(out_, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    buffered_.append(buf, static_cast<std::size_t>(r));
  }
}

void Child::close_stdin() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

void Child::kill(int signal) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, signal);
}

int Child::wait() {
  if (reaped_ || pid_ <= 0) return status_;
  while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {}
  reaped_ = true;
  return status_;
}

}  // namespace testing_support

namespace testing_support {

Process::Process(const std::vector<std::string>& argv, const Options& options) {
  signal(SIGPIPE, SIG_IGN);
  std::optional<process::Pipe> in, out;
  std::vector<file::UniqueFd> files;
  auto open_file = [&](const std::string& path) {
    files.emplace_back(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!files.back()) throw std::runtime_error("cannot open " + path);
    return files.back().get();
  };
  process::Command command{.argv = argv, .search_path = true, .environment = options.env};
  if (options.stdin_data) {
    in = pipe_or_throw();
    command.descriptors.push_back(process::Descriptor::copy_of(0, in->read.get()));
  } else {
    command.descriptors.push_back(process::Descriptor::null(0));
  }
  if (options.stdout_pipe) {
    out = pipe_or_throw();
    command.descriptors.push_back(process::Descriptor::copy_of(1, out->write.get()));
  } else {
    command.descriptors.push_back(process::Descriptor::copy_of(1, open_file(options.stdout_path)));
  }
  command.descriptors.push_back(process::Descriptor::copy_of(2, open_file(options.stderr_path)));
  // The child gets the signal dispositions a program expects, not the test's
  // (the runner's own rule).
  auto child = process::spawn(command);
  if (!child) spawn_failed(child.error());
  pid_ = child->pid();
  if (in) {
    in->read.reset();
    [[maybe_unused]] auto n = write(in->write.get(), options.stdin_data->data(), options.stdin_data->size());
  }
  if (out) out_ = out->read.release();
}

Process::~Process() {
  stop();
  if (out_ >= 0) close(out_);
}

bool Process::running() {
  if (reaped_) return false;
  if (waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

std::optional<int> Process::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
}

void Process::stop() {
  if (reaped_ || pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, &status_, 0);
  reaped_ = true;
}

}  // namespace testing_support
