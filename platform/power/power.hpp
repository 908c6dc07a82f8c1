#pragma once
// The power-management root domain and its tool, as the stay-awake daemon and
// addon reach them. The tool (pmset_main.cpp) disables sleep with a logind
// inhibitor that a holder process of its own keeps open; where no logind
// answers it records the setting in a root-owned state file instead. The
// root domain's "SleepDisabled" property reads both.

#include <sys/types.h>

#include <optional>
#include <string>

#include "common/error/error.hpp"

namespace platform::power {

// The tool stands where the system's power-management tool would, at a path
// fixed when the tree is built; it is never taken from the environment.
const std::string& pmset_tool_path();

// The state file the installed tool writes and the root domain reads.
const std::string& default_state_path();

// "SleepDisabled": true while the tool's holder keeps its inhibitor; else
// true or false as the state file holds it; nothing when the file is missing
// or unreadable, or the value is not a boolean.
std::optional<bool> read_sleep_disabled(const std::string& state_path = default_state_path());

// Replaces the state file atomically (a new file renamed over the old one);
// its folder is made when missing. With a `holder`, the file also records
// that process and its start, for readers that may not ask its lock.
common::Status write_sleep_disabled(const std::string& state_path, bool disabled, pid_t holder = 0);

// The tool's locks live in "<state>.locks", a folder of root's alone (0700,
// never followed through a link): no other user can take part in the turns
// or hold a lock in the holder's place.
std::string turn_lock_path(const std::string& state_path);
// Opens (or, with `create`, makes) one of those locks, checking that the
// folder and the file are this user's alone.
common::Result<int> open_private_lock(const std::string& path, bool create);

// The holder of the tool's inhibitor: the process that keeps a write lock on
// "<state>.locks/holder" for as long as it lives (the kernel drops the lock
// with the process, so a killed holder is never taken for a live one).
// Nothing for a caller that may not open it.
std::string holder_lock_path(const std::string& state_path);
std::optional<pid_t> holder_pid(const std::string& state_path);

// Ends the holder, if there is one, and waits until it is gone (its
// inhibitor goes with it). Callers serialise on the tool's lock.
common::Status stop_holder(const std::string& state_path);

// Makes the state file's folder when it is missing.
common::Status make_state_folder(const std::string& state_path);

}  // namespace platform::power
