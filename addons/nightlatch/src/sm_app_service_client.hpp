#pragma once
// The daemon's registration with the app-service registry, always for the
// property list "com.velmora.lidhelper.plist" inside the main bundle.

#include <optional>
#include <string>
#include <variant>

#include "common/error/error.hpp"
#include "platform/foundation/error.hpp"

namespace nightlatch::SMAppServiceClient {

struct Error {
  enum class Kind { registerFailed, unregisterFailed, unsupportedOS };
  Kind kind;
  std::optional<foundation::Error> systemError;  // registerFailed, unregisterFailed
};

using Status = common::Result<void, Error>;

// `registry` is the registry file to use (the system's in the installed addon).
Status registerDaemon(const std::string& registry);
Status unregisterDaemon(const std::string& registry);
// "notRegistered", "enabled", "requiresApproval", "notFound" or "unknown".
std::string status(const std::string& registry);
std::string statusText(int status);

}  // namespace nightlatch::SMAppServiceClient
