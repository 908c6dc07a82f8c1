#include "platform/workspace/bundle.hpp"

#include <sys/stat.h>

#include <filesystem>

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

std::optional<Bundle> Bundle::main() {
  std::error_code ec;
  auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return enclosingApplication(executable.string());
}

}  // namespace workspace
