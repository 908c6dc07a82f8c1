#pragma once
// The root domain's "SleepDisabled" flag, read directly: true, false, or
// nothing when the root domain or the property is missing or not a boolean.

#include <optional>
#include <string>

namespace nightlatch::SleepDisabledReader {

// `state` is the root domain's state file (the system's in the installed addon).
std::optional<bool> read(const std::string& state);

}  // namespace nightlatch::SleepDisabledReader
