#include "platform/workspace/running_application.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "common/file/unique_fd.hpp"
#include "platform/process_info/process_info.hpp"
#include "platform/workspace/bundle.hpp"

namespace workspace {
namespace {

std::string displayName(const Bundle& bundle) {
  for (const char* key : {"CFBundleDisplayName", "CFBundleName"})
    if (auto name = bundle.info().stringForKey(key); name && !name->empty()) return *name;
  return std::filesystem::path(bundle.path()).stem().string();
}

std::string executableLink(int pid) {
  std::error_code ec;
  auto executable = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? std::string() : executable.string();
}

// Only the very file at `path` here counts (a program of another mount
// namespace names a path of ours without running it). The path lies inside
// the caller's own bundle; its last name is not followed.
bool runsTheFileAt(int pid, const std::string& path) {
  file::UniqueFd file(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  return file.get() >= 0 && platform::process_info::runs_file(pid, file.get());
}

std::vector<int> processIds() {
  std::vector<int> pids;
  if (DIR* proc = ::opendir("/proc")) {
    while (auto* entry = ::readdir(proc)) {
      char* end = nullptr;
      long pid = std::strtol(entry->d_name, &end, 10);
      if (end != entry->d_name && *end == '\0' && pid > 0) pids.push_back(static_cast<int>(pid));
    }
    ::closedir(proc);
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

// The kernel's link is the executable's real path; an executable replaced
// or removed since it started no longer names a bundle. Another program is
// judged here, so its bundle is looked at within bounds (see Bundle).
std::optional<RunningApplication> applicationOf(int pid, const std::string& executable) {
  if (executable.empty() || executable.ends_with(" (deleted)")) return std::nullopt;
  auto bundle = Bundle::enclosingApplicationOfProcess(pid, executable);
  if (!bundle) return std::nullopt;
  return RunningApplication{pid, bundle->path(), bundle->identifier(), displayName(*bundle)};
}

}  // namespace

std::optional<RunningApplication> runningApplication(int pid) {
  if (pid < 1) return std::nullopt;
  return applicationOf(pid, executableLink(pid));
}

std::vector<RunningApplication> runningApplications() {
  std::vector<RunningApplication> out;
  for (int pid : processIds())
    if (auto app = runningApplication(pid)) out.push_back(std::move(*app));
  return out;
}

std::vector<int> processesRunningFrom(const std::string& folder) {
  std::vector<int> out;
  if (folder.empty() || folder == "/") return out;
  std::string inside = folder + "/";
  for (int pid : processIds()) {
    std::string executable = executableLink(pid);
    if (executable.starts_with(inside) && !executable.ends_with(" (deleted)") && runsTheFileAt(pid, executable))
      out.push_back(pid);
  }
  return out;
}

std::optional<std::string> applicationForBundleIdentifier(const std::string& bundleIdentifier) {
  for (const auto& app : runningApplications())
    if (app.bundleIdentifier == bundleIdentifier) return app.bundlePath;
  return std::nullopt;
}

ApplicationLaunchWatch::ApplicationLaunchWatch(Handler handler) : handler_(std::move(handler)) {
  for (int pid : processIds()) seen_[pid] = executableLink(pid);
}

void ApplicationLaunchWatch::rescan() {
  std::map<int, std::string> now;
  std::vector<RunningApplication> launched;
  for (int pid : processIds()) {
    std::string executable = executableLink(pid);
    auto before = seen_.find(pid);
    // Only a new process, or one that exec'd since, is read further: a
    // rescan of an unchanged system costs one link read a process.
    if (before == seen_.end() || before->second != executable)
      if (auto app = applicationOf(pid, executable)) launched.push_back(std::move(*app));
    now.emplace(pid, std::move(executable));
  }
  seen_ = std::move(now);
  for (const auto& app : launched) handler_(app);
}

}  // namespace workspace
