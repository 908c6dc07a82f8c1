#pragma once
// The operations the installation is built from: reading a bundle's version
// and its Electron framework's major version, opening and verifying code
// signatures, a metadata fingerprint of a whole bundle, running a preparation
// tool, the warm-launch check, the handshake's output line, the atomic swap of
// two bundles and launching an application with a time limit. Each fails with
// its own fixed message or passes the system's error up unchanged.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/security/code_signing.hpp"
#include "updater/prepared-update/request.hpp"

namespace prepared_update {

// The metadata of one entry as lstat reports it.
struct EntryStamp {
  std::uint64_t inode = 0;
  std::int32_t device = 0;
  std::uint16_t mode = 0;
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
  std::int64_t size = 0;
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanos = 0;
  std::int64_t changed_seconds = 0;
  std::int64_t changed_nanos = 0;
  bool operator==(const EntryStamp&) const = default;
};

// Absolute path of every entry of a bundle, the bundle itself included.
using Fingerprint = std::map<std::string, EntryStamp>;

// Time since boot, suspended time included, in seconds.
double uptime();

// The code-signing validation the program asks for: all architectures (1),
// nested code (8), strict (16). Nested and strict are what our signatures
// can check; there is one architecture here.
inline constexpr std::uint32_t kSignatureFlags = 25;

Result<std::string> bundle_version(const std::string& bundle);
Result<std::string> electron_major(const std::string& bundle);
// The first non-empty piece of a version split at its dots.
std::optional<std::string> major_of(std::string_view version);
Result<platform::security::StaticCode> static_code(const std::string& bundle);
Status verify(const std::string& bundle, const platform::security::Requirement* requirement);
Result<Fingerprint> fingerprint(const std::string& bundle);
// Runs a preparation tool, its output kept in a pipe: one that has not ended
// within `limit`, or writes more than 64 KiB, is ended and fails like one
// that exits non-zero.
Status command(const std::string& tool, const std::vector<std::string>& arguments, std::chrono::seconds limit);
// Starts `self` with "--load" on the staged frameworks and waits at most 30 s.
void warm_launch_checks(const std::string& self, const std::string& staged_bundle);
void reply(std::string_view line);
Status exchange(const std::string& first, const std::string& second);

// Starts an application and calls `done` with the outcome, on any thread.
using Opener =
    std::function<void(const std::string& bundle, std::function<void(std::optional<foundation::Error>)> done)>;
// Waits at most `limit` (30 s in the program) for the opener to report.
Status launch(const std::string& bundle, const Opener& open, double limit = 30);

}  // namespace prepared_update
