#include "platform/workspace/bundle.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "common/file/file.hpp"
#include "common/file/unique_fd.hpp"
#include "platform/process_info/process_info.hpp"

namespace workspace {

common::Result<Bundle> Bundle::at(const std::string& path) {
  auto info = PropertyList::read(path + "/Contents/Info.plist");
  if (!info) return std::move(info).error().context("opening the bundle " + path);
  if (!info->isDictionary())
    return common::Error("Info.plist is not a dictionary").context("opening the bundle " + path);
  return Bundle(path, std::move(*info));
}

std::optional<Bundle> Bundle::enclosingApplication(const std::string& executablePath) {
  std::filesystem::path folder = std::filesystem::path(executablePath).parent_path();
  for (; !folder.empty() && folder != folder.root_path(); folder = folder.parent_path()) {
    if (folder.extension() != ".app") continue;
    struct stat st {};
    if (::stat((folder / "Contents/Info.plist").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto bundle = at(folder.string());
    if (bundle) return std::move(*bundle);
  }
  return std::nullopt;
}

namespace {

// One name below `folder`, never through a link or a magic link; with
// `same_mount`, never onto another mount either.
file::UniqueFd step(int folder, const std::string& name, int flags, bool same_mount) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH | (same_mount ? RESOLVE_NO_XDEV : 0);
  return file::UniqueFd(static_cast<int>(::syscall(SYS_openat2, folder, name.c_str(), &how, sizeof how)));
}

bool onOwnMount(const platform::process_info::MountTable& mounts, int fd) {
  auto mount = mounts.mount_of(fd);
  return mount && *mount == platform::process_info::FileMount::own;
}

// The list of the .app folder open on `app`, or nothing. The list is first
// reached as a path only (no open reaches its file system or a device's
// driver), then opened for reading only as the regular file it was.
std::optional<PropertyList> foreignInfo(int app) {
  file::UniqueFd contents = step(app, "Contents", O_PATH | O_DIRECTORY, true);
  if (contents.get() < 0) return std::nullopt;
  file::UniqueFd place = step(contents.get(), "Info.plist", O_PATH, true);
  struct stat about {};
  if (place.get() < 0 || ::fstat(place.get(), &about) != 0 || !S_ISREG(about.st_mode) ||
      static_cast<std::size_t>(about.st_size) > kMaxForeignInfoPlist)
    return std::nullopt;
  file::UniqueFd list(
      ::open(("/proc/self/fd/" + std::to_string(place.get())).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (list.get() < 0 || ::fstat(list.get(), &about) != 0 || !S_ISREG(about.st_mode)) return std::nullopt;
  auto bytes = file::read_bounded(list.get(), kMaxForeignInfoPlist);
  if (!bytes) return std::nullopt;
  auto info = PropertyList::parse(*bytes);
  if (!info || !info->isDictionary()) return std::nullopt;
  return std::move(*info);
}

}  // namespace

std::optional<Bundle> Bundle::enclosingApplicationOfProcess(int pid, const std::string& executablePath) {
  // The kernel's path is absolute and plain; anything else names nothing here.
  std::vector<std::string> names;
  for (std::size_t at = 1; at < executablePath.size();) {
    std::size_t end = executablePath.find('/', at);
    if (end == std::string::npos) end = executablePath.size();
    names.push_back(executablePath.substr(at, end - at));
    at = end + 1;
  }
  if (executablePath.empty() || executablePath[0] != '/' || names.empty()) return std::nullopt;
  for (const auto& name : names)
    if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::vector<std::size_t> apps;  // nearest first
  for (std::size_t i = names.size() - 1; i-- > 0 && apps.size() < kMaxForeignBundles;)
    if (std::filesystem::path(names[i]).extension() == ".app") apps.push_back(i);
  if (apps.empty()) return std::nullopt;

  // Down from "/" one name at a time, each folder's mount checked before a
  // name is looked up in it, to the executable's own name; that must be
  // the very file the process runs, as the kernel holds it (asked without
  // syncing, so no file system is asked): a mount of another namespace
  // names a path that here leads elsewhere.
  auto mounts = platform::process_info::MountTable::read();
  if (!mounts) return std::nullopt;
  file::UniqueFd folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0 || !onOwnMount(*mounts, folder.get())) return std::nullopt;
  std::vector<file::UniqueFd> appFolders(names.size());
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    file::UniqueFd next = step(folder.get(), names[i], O_PATH | O_DIRECTORY, false);
    if (next.get() < 0 || !onOwnMount(*mounts, next.get())) return std::nullopt;
    if (std::find(apps.begin(), apps.end(), i) != apps.end()) {
      appFolders[i] = file::UniqueFd(::dup(next.get()));
      if (appFolders[i].get() < 0) return std::nullopt;
    }
    folder = std::move(next);
  }
  file::UniqueFd file = step(folder.get(), names.back(), O_PATH, false);
  if (file.get() < 0 || !onOwnMount(*mounts, file.get()) || !platform::process_info::runs_file(pid, file.get()))
    return std::nullopt;

  for (std::size_t i : apps) {
    auto info = foreignInfo(appFolders[i].get());
    if (!info) continue;
    std::string path;
    for (std::size_t j = 0; j <= i; ++j) path += "/" + names[j];
    return Bundle(std::move(path), std::move(*info));
  }
  return std::nullopt;
}

std::optional<Bundle> Bundle::main() {
  std::error_code ec;
  auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return enclosingApplication(executable.string());
}

}  // namespace workspace
