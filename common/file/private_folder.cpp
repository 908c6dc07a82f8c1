#include "common/file/private_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <optional>
#include <vector>

namespace file {
namespace {

// As the kernel's own bound on links in one lookup.
constexpr int kMaxLinks = 40;

std::deque<std::string> names_of(const std::string& path) {
  std::deque<std::string> names;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    if (end > at) names.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return names;
}

std::string joined(const std::vector<std::string>& names) {
  if (names.empty()) return "/";
  std::string out;
  for (const auto& n : names) out += "/" + n;
  return out;
}

common::Error refused(const std::string& where, const std::string& why) {
  return common::Error(where + " " + why + ": choose a folder that only this user can change");
}

// What makes an entry on the way unfit, if anything.
std::optional<std::string> fault_on_the_way(const struct stat& st, uid_t user) {
  if (st.st_uid != user && st.st_uid != 0) return "is owned by uid " + std::to_string(st.st_uid);
  if (S_ISLNK(st.st_mode)) return std::nullopt;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
    return std::string("is writable by others");
  return std::nullopt;
}

}  // namespace

common::Result<UniqueFd> open_private_folder(const std::string& path, MissingFolders missing) {
  if (path.empty()) return common::Error("no folder named");
  const uid_t user = ::geteuid();
  std::string full = path;
  if (full.front() != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return common::os_error(errno).context("working directory");
    full = std::string(cwd) + "/" + full;
  }

  // The folders walked so far, each held open, so that ".." and the check of
  // the last one act on what was checked rather than on a name.
  struct Step {
    UniqueFd fd;
    std::string name;
  };
  std::vector<Step> way;
  std::vector<std::string> where;
  auto top = [&] { return way.empty() ? -1 : way.back().fd.get(); };
  auto restart_at_root = [&]() -> common::Status {
    way.clear();
    where.clear();
    UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root) return common::os_error(errno).context("/");
    struct stat st {};
    if (::fstat(root.get(), &st) != 0) return common::os_error(errno).context("/");
    if (auto fault = fault_on_the_way(st, user)) return refused("/", *fault);
    if (!S_ISDIR(st.st_mode)) return common::os_error(ENOTDIR).context("/");
    way.push_back({std::move(root), ""});
    return {};
  };
  if (auto s = restart_at_root(); !s) return std::move(s).error();

  std::deque<std::string> rest = names_of(full);
  int links = 0;
  while (!rest.empty()) {
    const std::string name = std::move(rest.front());
    rest.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      if (way.size() > 1) {
        way.pop_back();
        where.pop_back();
      }
      continue;
    }
    where.push_back(name);
    const std::string here = joined(where);
    UniqueFd entry(::openat(top(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!entry && errno == ENOENT && missing == MissingFolders::Create) {
      if (::mkdirat(top(), name.c_str(), 0700) != 0 && errno != EEXIST) return common::os_error(errno).context(here);
      entry.reset(::openat(top(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!entry) return common::os_error(errno).context(here);
    struct stat st {};
    if (::fstat(entry.get(), &st) != 0) return common::os_error(errno).context(here);
    if (auto fault = fault_on_the_way(st, user)) return refused(here, *fault);
    if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) return common::os_error(ENOTDIR).context(here);
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return common::os_error(ELOOP).context(here);
      char target[PATH_MAX];
      const ssize_t n = ::readlinkat(entry.get(), "", target, sizeof target);
      if (n < 0 || static_cast<std::size_t>(n) >= sizeof target)
        return common::os_error(n < 0 ? errno : ENAMETOOLONG).context(here);
      where.pop_back();
      auto names = names_of(std::string(target, static_cast<std::size_t>(n)));
      rest.insert(rest.begin(), names.begin(), names.end());
      if (target[0] == '/') {
        if (auto s = restart_at_root(); !s) return std::move(s).error();
      }
      continue;
    }
    way.push_back({std::move(entry), name});
  }

  struct stat st {};
  const std::string here = joined(where);
  if (::fstat(top(), &st) != 0) return common::os_error(errno).context(here);
  if (st.st_uid != user) return refused(here, "is owned by uid " + std::to_string(st.st_uid));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return refused(here, "is writable by others");
  UniqueFd folder(::openat(top(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return common::os_error(errno).context(here);
  return folder;
}

}  // namespace file
