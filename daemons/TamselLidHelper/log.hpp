#pragma once
// The daemon's one logger: the unified log under its subsystem, category
// "daemon", and nowhere else.

#include "platform/syslog/logger.hpp"

namespace lid_helper {

const system_log::Logger& daemonLog();

}  // namespace lid_helper
