#include "common/testing/fixtures.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace testing_support {
namespace fs = std::filesystem;

namespace {
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "test fixture failed: %s\n", what.c_str());
  std::abort();
}
}  // namespace

TempDir::TempDir() {
  std::string base = fs::temp_directory_path().string() + "/fixture-XXXXXX";
  if (::mkdtemp(base.data()) == nullptr) fail("mkdtemp " + base);
  path_ = fs::canonical(base).string();
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::operator/(std::string_view relative) const { return path_ + "/" + std::string(relative); }

std::string TempDir::mkdir(std::string_view relative) const {
  std::string p = *this / relative;
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) fail("mkdir " + p + ": " + ec.message());
  return p;
}

std::string TempDir::write(std::string_view relative, std::string_view content) const {
  std::string p = *this / relative;
  std::error_code ec;
  fs::create_directories(fs::path(p).parent_path(), ec);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) fail("write " + p);
  return p;
}

std::string TempDir::symlink(std::string_view relative, std::string_view target) const {
  std::string p = *this / relative;
  std::error_code ec;
  fs::create_directories(fs::path(p).parent_path(), ec);
  if (::symlink(std::string(target).c_str(), p.c_str()) != 0) fail("symlink " + p);
  return p;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) saved_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (saved_) {
    ::setenv(name_.c_str(), saved_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedCwd::ScopedCwd(const std::string& dir) : saved_fd_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  if (saved_fd_ < 0) fail("open current directory");
  if (::chdir(dir.c_str()) != 0) fail("chdir " + dir);
}

ScopedCwd::~ScopedCwd() {
  if (::fchdir(saved_fd_) != 0) std::perror("fchdir");
  ::close(saved_fd_);
}

bool wait_until_absent(const std::string& path, int limit_seconds) {
  auto gone = [&] {
    struct stat st {};
    return lstat(path.c_str(), &st) != 0;
  };
  const std::string dir = fs::path(path).parent_path().string();
  int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return gone();
  // Watched first, looked at after: a removal in between is not missed.
  inotify_add_watch(fd, dir.c_str(), IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
  bool absent = gone();
  while (!absent) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, static_cast<int>(left.count()));
    char events[4096];
    while (read(fd, events, sizeof events) > 0) {}
    absent = gone();
  }
  close(fd);
  return absent;
}

}  // namespace testing_support
