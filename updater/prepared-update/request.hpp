#pragma once
// What the host hands the prepared installer: the request file, the update
// marker it wrote for the attempt, and the two kinds of failure the program
// reports. An `InstallError` is one of the program's own checks and prints as
// its text; any other failure is the platform's error value and prints as its
// domain and code.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/error/error.hpp"
#include "platform/foundation/error.hpp"

namespace prepared_update {

struct InstallError {
  std::string description;
};

using Failure = std::variant<InstallError, foundation::Error>;
template <typename T>
using Result = common::Result<T, Failure>;
using Status = common::Result<void, Failure>;

inline Status require(bool condition, const char* message) {
  if (condition) return {};
  return Failure{InstallError{message}};
}

// The failure line's reason: the check's text, or "DOMAIN CODE".
std::string failure_reason(const Failure& failure);

// A system call's failure, by its errno.
foundation::Error posix_error(int errnum);

// JSON files of the host (the request, the update marker) hold a few paths.
inline constexpr std::size_t kMaxJsonFile = 1 << 20;

// A whole regular file of at most `limit` bytes, failing as the file manager
// words a read error (a link to a device, a FIFO or a file past the limit
// among them, at once).
Result<std::string> read_file(const std::string& path, std::size_t limit);

struct Request {
  std::string installed;
  std::string source;
  std::string version;
  std::int32_t parentPID = 0;
  std::string shipItCache;
  std::string installMarker;
  std::optional<std::string> slot;  // absent or null: the update slot
};

struct InstallMarker {
  std::string targetVersion;
  double startedAt = 0;  // milliseconds since 1970
};

// Decoding fails as the platform's JSON decoder does: a missing key or a null
// where a value is required is code 4865, anything else (not JSON, a wrong
// type, a number out of range) 4864, both in "NSCocoaErrorDomain".
Result<Request> decode_request(std::string_view text);
Result<InstallMarker> decode_marker(std::string_view text);

}  // namespace prepared_update
