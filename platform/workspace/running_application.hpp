#pragma once
// Running applications: every process whose executable lies inside an
// application bundle is that bundle's application, found by scanning /proc.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace workspace {

struct RunningApplication {
  int pid = 0;
  std::string bundlePath;  // links resolved
  std::optional<std::string> bundleIdentifier;
  // The bundle's display name, else its name, else the folder's name without ".app".
  std::string localizedName;
};

// In process-id order.
std::vector<RunningApplication> runningApplications();
std::optional<RunningApplication> runningApplication(int pid);

// The processes (in process-id order) whose executable, as the kernel holds
// it (links resolved), lies inside `folder`, a path with links resolved:
// read from the processes' links, each process counted only where it runs
// the very file its link names here (a program of another mount namespace
// names paths of its own), no bundle or file system asked.
// Processes of other users are seen only where the caller may read their
// links (root, or the same user).
std::vector<int> processesRunningFrom(const std::string& folder);

// The bundle path of the first running application (in process-id order)
// whose bundle has this identifier, as the workspace finds an application
// for a bundle identifier; none when no such application runs.
std::optional<std::string> applicationForBundleIdentifier(const std::string& bundleIdentifier);

// The workspace's did-launch-application notifications, made by rescanning:
// each rescan hands the handler every application whose process appeared, or
// whose executable changed (a process that exec'd into a bundle), since the
// previous scan. What runs when the watch is made is no launch. Whoever owns
// the watch decides how often it rescans.
class ApplicationLaunchWatch {
 public:
  using Handler = std::function<void(const RunningApplication&)>;
  explicit ApplicationLaunchWatch(Handler handler);
  void rescan();

 private:
  // pid -> the executable link's text at the last scan
  std::map<int, std::string> seen_;
  Handler handler_;
};

}  // namespace workspace
