#pragma once
// The operating system's version (NSProcessInfo's operatingSystemVersion and
// isOperatingSystemAtLeastVersion:). Here there is no macOS release to read:
// the version is one process-wide value, the newest release our code gates on
// (26.0) unless a test driver lowers it before the first reader, so that every
// gate of the process answers from the same value.

#include <cstdint>

namespace foundation {

struct OperatingSystemVersion {
  std::int64_t majorVersion = 0;
  std::int64_t minorVersion = 0;
  std::int64_t patchVersion = 0;
};

OperatingSystemVersion operatingSystemVersion();
bool isOperatingSystemAtLeastVersion(const OperatingSystemVersion& version);

// Test drivers only, before the first gate is read.
void setOperatingSystemVersion(const OperatingSystemVersion& version);

}  // namespace foundation
