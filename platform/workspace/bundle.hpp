#pragma once
// Bundles: a folder that ends in ".app" (or another bundle extension) with
// "Contents/Info.plist", its information property list, and the folders
// inside it that the system looks in; and the main bundle, the application
// that encloses the running executable.

#include <cstddef>
#include <optional>
#include <string>

#include "common/error/error.hpp"
#include "platform/workspace/property_list.hpp"

namespace workspace {

// Another program's bundle is looked at only this far: the nearest .app
// folders around its executable, each list a regular file of at most this
// size; so a lookup reads at most kMaxForeignBundles * kMaxForeignInfoPlist
// bytes of lists, whatever the program's folders hold.
inline constexpr std::size_t kMaxForeignBundles = 4;
inline constexpr std::size_t kMaxForeignInfoPlist = 256 * 1024;

class Bundle {
 public:
  // The bundle at `path`; fails when "Contents/Info.plist" is missing or is
  // no property list.
  static common::Result<Bundle> at(const std::string& path);

  // The main bundle: the nearest ancestor folder of the running executable
  // that ends in ".app" and holds "Contents/Info.plist"; nothing when the
  // executable is in no application (node run from /usr/bin, a test binary).
  static std::optional<Bundle> main();
  // The same search for a given executable path.
  static std::optional<Bundle> enclosingApplication(const std::string& executablePath);
  // The same search for another program, process `pid`, whose executable the
  // kernel names `executablePath`, made as that program's judge: the walk
  // from "/" follows no link and asks nothing of a file system the program's
  // user may serve (FUSE, a mount of another namespace), only the nearest
  // kMaxForeignBundles .app folders are looked at, each list is opened
  // without blocking, not across a mount, and read only as a regular file
  // of at most kMaxForeignInfoPlist bytes. Nothing when the executable's
  // path does not name the process's file here, or lies on such a mount.
  static std::optional<Bundle> enclosingApplicationOfProcess(int pid, const std::string& executablePath);

  const std::string& path() const { return path_; }
  // "Contents" inside the bundle.
  std::string contentsPath() const { return path_ + "/Contents"; }
  // "Contents/PlugIns": built-in plug-ins and app extensions.
  std::string builtInPlugInsPath() const { return path_ + "/Contents/PlugIns"; }
  // Any path inside the bundle, relative to it ("Contents/Library/LaunchDaemons").
  std::string pathFor(const std::string& relative) const { return path_ + "/" + relative; }

  const PropertyList& info() const { return info_; }
  std::optional<std::string> identifier() const { return info_.stringForKey("CFBundleIdentifier"); }

 private:
  Bundle(std::string path, PropertyList info) : path_(std::move(path)), info_(std::move(info)) {}
  std::string path_;
  PropertyList info_;
};

}  // namespace workspace
