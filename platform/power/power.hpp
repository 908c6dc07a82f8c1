#pragma once
// The power-management root domain and its tool, as the stay-awake daemon and
// addon reach them: the system sleep setting kept in a root-owned state file,
// written only by our stand-in of the power-management tool (pmset_main.cpp)
// and read back as the root domain's "SleepDisabled" property.

#include <optional>
#include <string>

#include "common/error/error.hpp"

namespace platform::power {

// The tool stands where the system's power-management tool would, at a path
// fixed when the tree is built; it is never taken from the environment.
const std::string& pmset_tool_path();

// The state file the installed tool writes and the root domain reads.
const std::string& default_state_path();

// "SleepDisabled": true or false as the state file holds it; nothing when the
// file is missing or unreadable, or the value is not a boolean.
std::optional<bool> read_sleep_disabled(const std::string& state_path = default_state_path());

// Replaces the state file atomically (a new file renamed over the old one);
// its folder is made, owner-writable only, when missing.
common::Status write_sleep_disabled(const std::string& state_path, bool disabled);

}  // namespace platform::power
