#pragma once
// One prepared update: every check, a verified staged copy of the new
// bundle, the handshake with the parent, disarming the native updater, the
// wait for the parent to quit, the atomic swap and the relaunch, with a
// rollback for every failure once the native updater has been disarmed.

#include <string>

#include "platform/launchd/registry.hpp"
#include "updater/prepared-update/primitives.hpp"
#include "updater/prepared-update/request.hpp"

namespace prepared_update {

// What the installation takes from its process, so that a test can place it.
struct Environment {
  std::string self;  // the program's own executable, absolute
  std::string home;  // the user's home directory
  std::string copy_tool = "/bin/cp";
  std::string quarantine_tool;  // removes the quarantine attribute ("xattr")
  launchd::Registry* jobs = nullptr;
  Opener open;
  int input = 0;  // the parent's end of the handshake
};

// Returns after a completed installation and after a declined handshake.
Status install(const Request& request, const Environment& environment);

// A path made absolute, without "." and ".." components or a final "/".
std::string standardized(const std::string& path);

}  // namespace prepared_update
