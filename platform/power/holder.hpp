#pragma once
// The holder of the tool's logind inhibitor: a process of its own, split off
// the tool, that takes the inhibitor and keeps its descriptor open until it
// is ended (`stop_holder` in power.hpp, or any signal that ends it). The tool
// itself returns as soon as the holder reports, as the power tool's callers
// wait for it to exit.

#include <sys/types.h>

#include <string>

#include "common/error/error.hpp"
#include "platform/power/logind.hpp"

namespace platform::power {

struct Holding {
  bool held = false;  // false: no logind answers (`reason` says why)
  std::string reason;
  pid_t pid = 0;  // the holder, when held
};

// Starts a holder for the tool's state file and waits for its report.
// Fails when logind refuses the inhibitor or the holder cannot start.
common::Result<Holding> hold_lid_inhibitor(const std::string& state_path, const logind::Bus& bus);

}  // namespace platform::power
