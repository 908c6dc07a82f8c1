#include "platform/seatbelt/caller.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace seatbelt {

using file::UniqueFd;

CallerCache::Kept CallerCache::find(pid_t tid) {
  std::lock_guard lock(mutex_);
  auto it = kept_.find(tid);
  return it == kept_.end() ? Kept{} : it->second;
}

void CallerCache::keep_pidfd(pid_t tid, std::shared_ptr<UniqueFd> fd) {
  std::lock_guard lock(mutex_);
  if (kept_.size() >= kMax && !kept_.count(tid)) kept_.clear();
  auto& k = kept_[tid];
  k.pidfd = std::move(fd);
  k.umask = -1;
}

void CallerCache::keep_task(pid_t tid, std::shared_ptr<UniqueFd> fd) {
  std::lock_guard lock(mutex_);
  if (kept_.size() >= kMax && !kept_.count(tid)) kept_.clear();
  kept_[tid].task = std::move(fd);
}

void CallerCache::drop(pid_t tid) {
  std::lock_guard lock(mutex_);
  kept_.erase(tid);
}

std::uint64_t CallerCache::generation() {
  std::lock_guard lock(mutex_);
  return generation_;
}

void CallerCache::keep_umask(pid_t tid, const std::shared_ptr<UniqueFd>& pidfd, std::uint64_t seen, int umask) {
  std::lock_guard lock(mutex_);
  if (seen != generation_ || !changing_.empty()) return;
  auto it = kept_.find(tid);
  if (it != kept_.end() && it->second.pidfd == pidfd) it->second.umask = umask;
}

void CallerCache::umask_changing(pid_t tid) {
  std::lock_guard lock(mutex_);
  changing_.insert(tid);
  forget_umasks();
}

void CallerCache::called(pid_t tid) {
  std::lock_guard lock(mutex_);
  if (changing_.erase(tid)) forget_umasks();
}

void CallerCache::forget_umasks() {
  ++generation_;
  for (auto& [_, k] : kept_) k.umask = -1;
}

bool Caller::waiting() const {
  std::uint64_t id = n_.id;
  return ioctl(listener_, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) == 0;
}

int Caller::read(std::uint64_t addr, void* out, std::size_t n) const {
  if (n == 0) return 0;
  iovec local{out, n};
  iovec remote{reinterpret_cast<void*>(addr), n};
  ssize_t got = process_vm_readv(tid(), &local, 1, &remote, 1, 0);
  if (got != static_cast<ssize_t>(n)) return got < 0 && errno != EFAULT ? ESRCH : EFAULT;
  return waiting() ? 0 : ESRCH;
}

int Caller::read_string(std::uint64_t addr, std::string& out) const {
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

int Caller::fd(int n, UniqueFd& out) {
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

int Caller::dir(int dirfd, UniqueFd& out) {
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

mode_t Caller::umask() {
  if (int e = open_pidfd();
      e == 0 && kept_umask_ >= 0 && (alive_ || syscall(SYS_pidfd_send_signal, pidfd_->get(), 0, nullptr, 0) == 0))
    return static_cast<mode_t>(kept_umask_);
  std::uint64_t seen = cache_.generation();
  auto mask = static_cast<mode_t>(std::stoul(status_field("Umask:", "0022"), nullptr, 8));
  if (pidfd_ && waiting()) cache_.keep_umask(tid(), pidfd_, seen, static_cast<int>(mask));
  return mask;
}

int Caller::open_pidfd() {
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

int Caller::task_dir(std::shared_ptr<UniqueFd>& out, bool& kept) {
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

std::string Caller::status_field(const std::string& key, const std::string& fallback) {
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

}  // namespace seatbelt
