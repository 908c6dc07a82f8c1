#include "daemons/TamselLidHelper/Log.hpp"

#include "daemons/TamselLidHelper/LidHelperProtocol.hpp"

namespace lid_helper {

const system_log::Logger& daemonLog() {
  static const system_log::Logger logger(kLogSubsystem, kLogCategory);
  return logger;
}

}  // namespace lid_helper
