#include "addons/nightlatch/src/sleep_disabled_reader.hpp"

#include "platform/power/power.hpp"

namespace nightlatch::SleepDisabledReader {

std::optional<bool> read(const std::string& state) { return platform::power::read_sleep_disabled(state); }

}  // namespace nightlatch::SleepDisabledReader
