#include "platform/workspace/running_application.hpp"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "platform/workspace/bundle.hpp"

namespace workspace {
namespace {

std::string displayName(const Bundle& bundle) {
  for (const char* key : {"CFBundleDisplayName", "CFBundleName"})
    if (auto name = bundle.info().string_for_key(key); name && !name->empty()) return *name;
  return std::filesystem::path(bundle.path()).stem().string();
}

}  // namespace

std::optional<RunningApplication> runningApplication(int pid) {
  if (pid < 1) return std::nullopt;
  std::error_code ec;
  // The kernel's link is the executable's real path; an executable replaced
  // or removed since it started no longer names a bundle.
  auto executable = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec || executable.string().ends_with(" (deleted)")) return std::nullopt;
  auto bundle = Bundle::enclosing_application(executable.string());
  if (!bundle) return std::nullopt;
  auto resolved = std::filesystem::canonical(bundle->path(), ec);
  return RunningApplication{pid, ec ? bundle->path() : resolved.string(), bundle->identifier(), displayName(*bundle)};
}

std::vector<RunningApplication> runningApplications() {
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
  std::vector<RunningApplication> out;
  for (int pid : pids)
    if (auto app = runningApplication(pid)) out.push_back(std::move(*app));
  return out;
}

}  // namespace workspace
