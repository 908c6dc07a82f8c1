#include "daemons/TamselLidHelper/log.hpp"

#include "common/lid_helper/protocol.hpp"

namespace lid_helper {

const system_log::Logger& daemonLog() {
  static const system_log::Logger logger(kLogSubsystem, kLogCategory);
  return logger;
}

}  // namespace lid_helper
