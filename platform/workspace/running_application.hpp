#pragma once
// Running applications: every process whose executable lies inside an
// application bundle is that bundle's application, found by scanning /proc.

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

}  // namespace workspace
