#include "platform/security/bundle_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>

#include "common/file/file.hpp"
#include "platform/security/crypto.hpp"

namespace platform::security {

using common::Error;
using common::Result;
using common::Status;
using file::UniqueFd;

namespace {

// No link anywhere on the way, not even the last component (which O_PATH
// with O_NOFOLLOW then opens as the link itself), and never above the bundle.
constexpr std::uint64_t kNoLinks = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
// The flags of an entry opened to be read.
constexpr int kRead = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

// openat2 below `dir`; the failure is the errno.
Result<UniqueFd, int> open_beneath(int dir, const std::string& relative, int flags, std::uint64_t resolve) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = resolve;
  // The kernel answers EAGAIN when a rename elsewhere raced the walk.
  for (int attempt = 0; attempt < 8; ++attempt) {
    long fd = ::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    if (errno != EAGAIN && errno != EINTR) break;
  }
  return errno;
}

// Why an entry could not be reached without a link, in the words of a check.
Error unreachable(int errnum, const std::string& what, const std::string& relative) {
  if (errnum == ELOOP || errnum == EXDEV) return Error(what + " is a symbolic link or lies behind one: " + relative);
  if (errnum == EINVAL) return Error(what + " is not a regular file: " + relative);
  if (errnum == ENOENT || errnum == ENOTDIR) return common::os_error(errnum).context(what + " is missing: " + relative);
  return common::os_error(errnum).context(what + " cannot be opened: " + relative);
}

// An entry itself (a link as the link), reached without following one.
struct Looked {
  UniqueFd fd;  // O_PATH
  struct stat info {};
};
Result<Looked, int> look_beneath(int dir, const std::string& relative) {
  auto entry = open_beneath(dir, relative, O_PATH | O_NOFOLLOW, kNoLinks);
  if (!entry) return entry.error();
  Looked looked{std::move(*entry), {}};
  if (::fstat(looked.fd.get(), &looked.info) != 0) return errno;
  return looked;
}

// A regular file below `dir`, looked at before it is opened so that neither
// a device's open nor a FIFO is ever reached, and checked again once open.
Result<UniqueFd, int> open_file_beneath(int dir, const std::string& relative) {
  auto looked = look_beneath(dir, relative);
  if (!looked) return looked.error();
  if (!S_ISREG(looked->info.st_mode)) return S_ISLNK(looked->info.st_mode) ? ELOOP : EINVAL;
  auto fd = open_beneath(dir, relative, kRead, kNoLinks);
  if (!fd) return fd.error();
  struct stat info {};
  if (::fstat(fd->get(), &info) != 0) return errno;
  if (!S_ISREG(info.st_mode)) return EINVAL;
  return fd;
}

EntryKind kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return EntryKind::Directory;
  if (S_ISREG(mode)) return EntryKind::File;
  if (S_ISLNK(mode)) return EntryKind::Link;
  return EntryKind::Other;
}

Result<std::string> link_target(int link) {
  std::string target(PATH_MAX, '\0');
  ssize_t n = ::readlinkat(link, "", target.data(), target.size());
  if (n < 0) return common::os_error(errno);
  target.resize(static_cast<std::size_t>(n));
  return target;
}

// Whether following the link at `relative` ends outside the bundle. Decided
// by the text first (an absolute target, or more ".." than the link is
// deep), then by the kernel, which follows every further hop and refuses to
// leave the bundle's folder. A target that does not exist cannot lead out.
Status stays_inside(int bundle, const std::string& relative, const std::string& target) {
  auto leaves = [&] { return Error("a symbolic link leaves the bundle: " + relative); };
  if (target.empty() || target.front() == '/') return leaves();
  auto joined = (std::filesystem::path(relative).parent_path() / target).lexically_normal();
  if (joined.empty() || *joined.begin() == "..") return leaves();
  auto followed = open_beneath(bundle, relative, O_PATH, RESOLVE_BENEATH);
  if (followed) return {};
  if (followed.error() == EXDEV) return leaves();
  if (followed.error() == ELOOP) return Error("a symbolic link never ends: " + relative);
  return {};
}

Status walk_folder(int folder, const std::string& prefix,
                   const std::function<Result<Walk>(const BundleEntry&)>& visit) {
  auto listing_failed = [&](int errnum) {
    return common::os_error(errnum).context("listing the bundle" + (prefix.empty() ? "" : ": " + prefix));
  };
  int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return listing_failed(errno);
  DIR* dir = ::fdopendir(listed);
  if (dir == nullptr) {
    int errnum = errno;
    ::close(listed);
    return listing_failed(errnum);
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  int errnum = errno;
  ::closedir(dir);
  if (errnum != 0) return listing_failed(errnum);
  std::sort(names.begin(), names.end());

  for (const auto& name : names) {
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return listing_failed(errno);
    BundleEntry entry{prefix.empty() ? name : prefix + "/" + name, kind_of(info.st_mode)};
    auto next = visit(entry);
    if (!next) return std::move(next).error();
    if (entry.kind != EntryKind::Directory || *next == Walk::Skip) continue;
    UniqueFd inner(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!inner) return listing_failed(errno);
    if (auto walked = walk_folder(inner.get(), entry.relative, visit); !walked) return walked;
  }
  return {};
}

// The signature file below a bundle's folder: nullopt when there is none.
Result<std::optional<std::string>> signature_file(int folder) {
  auto fd = open_file_beneath(folder, std::string(kBundleSignatureFile));
  if (!fd) {
    if (fd.error() == ENOENT || fd.error() == ENOTDIR) return std::optional<std::string>();
    return unreachable(fd.error(), "the signature file", std::string(kBundleSignatureFile));
  }
  auto text = file::read_bounded(fd->get(), kMaxBundleSignature);
  if (!text) return std::move(text).error().context("reading the signature file");
  return std::optional<std::string>(std::move(text).value());
}

}  // namespace

Result<UniqueFd> open_bundle(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return common::os_error(errno).context("opening the bundle " + path);
  return fd;
}

Status walk_bundle(int bundle, const std::function<Result<Walk>(const BundleEntry&)>& visit) {
  return walk_folder(bundle, "", visit);
}

Result<std::string> sealed_digest(int bundle, const std::string& relative) {
  auto entry = look_beneath(bundle, relative);
  if (!entry) return unreachable(entry.error(), "a sealed file", relative);
  if (S_ISLNK(entry->info.st_mode)) {
    auto target = link_target(entry->fd.get());
    if (!target) return std::move(target).error().context(relative);
    if (auto inside = stays_inside(bundle, relative, *target); !inside) return std::move(inside).error();
    return hex(sha256("symlink:" + *target));
  }
  auto fd = open_file_beneath(bundle, relative);
  if (!fd) return unreachable(fd.error(), "a sealed file", relative);
  struct stat info {};
  if (::fstat(fd->get(), &info) != 0) return common::os_error(errno).context(relative);
  auto digest = sha256_file(fd->get(), static_cast<std::uint64_t>(info.st_size));
  if (!digest) return std::move(digest).error().context(relative);
  return hex(*digest);
}

Result<std::optional<Envelope>> nested_envelope(int bundle, const std::string& relative) {
  auto entry = look_beneath(bundle, relative);
  if (!entry) return unreachable(entry.error(), "nested code", relative);
  if (S_ISDIR(entry->info.st_mode)) {
    auto text = signature_file(entry->fd.get());
    if (!text) return std::move(text).error();
    if (!text->has_value()) return std::optional<Envelope>();
    auto envelope = decode_envelope(**text);
    if (!envelope) return std::move(envelope).error();
    return std::optional<Envelope>(std::move(envelope).value());
  }
  auto fd = open_file_beneath(bundle, relative);
  if (!fd) return unreachable(fd.error(), "nested code", relative);
  auto embedded = read_embedded(fd->get());
  if (!embedded) return std::move(embedded).error();
  if (!embedded->has_value()) return std::optional<Envelope>();
  return std::optional<Envelope>((*embedded)->envelope);
}

Result<std::optional<std::string>> bundle_signature(int bundle) { return signature_file(bundle); }

}  // namespace platform::security
