#include "platform/foundation/version.hpp"

#include <mutex>
#include <tuple>

namespace foundation {

namespace {

std::mutex g_mutex;
OperatingSystemVersion g_version{26, 0, 0};

}  // namespace

OperatingSystemVersion operatingSystemVersion() {
  std::lock_guard lock(g_mutex);
  return g_version;
}

bool isOperatingSystemAtLeastVersion(const OperatingSystemVersion& version) {
  auto current = operatingSystemVersion();
  return std::tie(current.majorVersion, current.minorVersion, current.patchVersion) >=
         std::tie(version.majorVersion, version.minorVersion, version.patchVersion);
}

void setOperatingSystemVersion(const OperatingSystemVersion& version) {
  std::lock_guard lock(g_mutex);
  g_version = version;
}

}  // namespace foundation
