#include "addons/nightlatch/src/sm_app_service_client.hpp"

#include "common/lid_helper/protocol.hpp"
#include "platform/launchd/registry.hpp"
#include "platform/workspace/bundle.hpp"

namespace nightlatch::SMAppServiceClient {

Status registerDaemon(const std::string& registry) {
  std::optional<workspace::Bundle> bundle = workspace::Bundle::main();
  auto registered =
      launchd::Registry(registry).register_daemon(bundle ? &*bundle : nullptr, lid_helper::kDaemonPlistName);
  if (!registered) return Error{Error::Kind::registerFailed, registered.error()};
  return {};
}

Status unregisterDaemon(const std::string& registry) {
  auto unregistered = launchd::Registry(registry).unregister_daemon(lid_helper::kDaemonPlistName);
  if (!unregistered) return Error{Error::Kind::unregisterFailed, unregistered.error()};
  return {};
}

std::string statusText(int status) {
  switch (status) {
    case launchd::kNotRegistered: return "notRegistered";
    case launchd::kEnabled: return "enabled";
    case launchd::kRequiresApproval: return "requiresApproval";
    case launchd::kNotFound: return "notFound";
    default: return "unknown";
  }
}

std::string status(const std::string& registry) {
  return statusText(launchd::Registry(registry).daemon_status(lid_helper::kDaemonPlistName));
}

}  // namespace nightlatch::SMAppServiceClient
