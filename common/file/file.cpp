#include "common/file/file.hpp"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/file/private_folder.hpp"

namespace file {

namespace {

using common::Error;

// The failure with errno left naming its cause, for callers that word it.
Error failed(int errnum, Error error) {
  errno = errnum;
  return error;
}

// The errno that names why an entry that is not a regular file is refused.
int not_regular(const struct stat& info) { return S_ISDIR(info.st_mode) ? EISDIR : EINVAL; }

}  // namespace

common::Result<std::string> read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return common::os_error(errno).context("reading " + path);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return common::os_error(errno).context("reading " + path);
  return text.str();
}

namespace {

// `open_regular` without the name of what it opened.
common::Result<UniqueFd> open_checked(const std::string& path, FinalLink link, int dirfd) {
  const bool follow = link == FinalLink::Follow;
  struct stat info {};
  if (::fstatat(dirfd, path.c_str(), &info, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    int errnum = errno;
    return failed(errnum, common::os_error(errnum));
  }
  if (S_ISLNK(info.st_mode)) return failed(ELOOP, Error("a symbolic link where a file must be"));
  if (!S_ISREG(info.st_mode)) return failed(not_regular(info), Error("not a regular file"));
  // Non-blocking and without a controlling terminal, in case the entry was
  // swapped for a FIFO or a device since the look above.
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW);
  UniqueFd fd(::openat(dirfd, path.c_str(), flags));
  if (!fd || ::fstat(fd.get(), &info) != 0) {
    int errnum = errno;
    return failed(errnum, common::os_error(errnum));
  }
  if (!S_ISREG(info.st_mode)) return failed(not_regular(info), Error("not a regular file"));
  return fd;
}

}  // namespace

common::Result<UniqueFd> open_regular(const std::string& path, FinalLink link, int dirfd) {
  auto fd = open_checked(path, link, dirfd);
  if (fd) return fd;
  int errnum = errno;
  return failed(errnum, std::move(fd).error().context("opening " + path));
}

common::Result<std::string> read_bounded(int fd, std::size_t limit) {
  auto too_large = [&] { return failed(EFBIG, Error("larger than " + std::to_string(limit) + " bytes")); };
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    int errnum = errno;
    return failed(errnum, common::os_error(errnum));
  }
  if (!S_ISREG(info.st_mode)) return failed(not_regular(info), Error("not a regular file"));
  if (static_cast<std::uintmax_t>(info.st_size) > limit) return too_large();
  // The size is a hint (the file may grow or shrink while it is read): read
  // to its end, one byte past the limit at most.
  std::string text;
  text.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[64 * 1024];
  for (;;) {
    std::size_t want = std::min(sizeof buffer, limit + 1 - text.size());
    ssize_t n = ::read(fd, buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int errnum = errno;
      return failed(errnum, common::os_error(errnum));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > limit) return too_large();
  }
  return text;
}

common::Result<std::string> read_bounded(const std::string& path, std::size_t limit, FinalLink link) {
  auto fd = open_checked(path, link, AT_FDCWD);
  auto text = fd ? read_bounded(fd->get(), limit) : common::Result<std::string>(std::move(fd).error());
  if (text) return text;
  int errnum = errno;
  return failed(errnum, std::move(text).error().context("reading " + path));
}

common::Result<UniqueFd> open_private_lock(const std::string& path, bool create) {
  std::filesystem::path file(path);
  std::string folder = file.parent_path().string();
  // The folders on the way as well: whoever could rename one could put a
  // folder of their own, with a lock they hold, in its place.
  auto dir = open_private_folder(folder, create ? MissingFolders::Create : MissingFolders::Refuse);
  if (!dir) return std::move(dir).error().context("opening " + folder);
  struct stat info {};
  struct stat named {};
  if (::fstat(dir->get(), &info) != 0 || (info.st_mode & 077) != 0 || ::lstat(folder.c_str(), &named) != 0 ||
      !S_ISDIR(named.st_mode))
    return common::Error(folder + " is not a folder of this user's alone");
  UniqueFd fd(
      ::openat(dir->get(), file.filename().c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0), 0600));
  if (!fd) return common::os_error(errno).context("opening " + path);
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || info.st_nlink != 1) {
    return common::Error(path + " is not a file of this user's alone");
  }
  return fd;
}

common::Status lock_within(int fd, std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno != EWOULDBLOCK && errno != EINTR) return common::os_error(errno).context("taking a lock");
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return common::os_error(EWOULDBLOCK)
          .context("another process held the lock for more than " + std::to_string(wait.count()) + " ms");
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace file
