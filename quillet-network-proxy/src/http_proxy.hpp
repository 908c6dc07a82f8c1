#pragma once
// The HTTP proxy listener's connection service.

#include <memory>
#include <optional>
#include <string>

#include "listeners.hpp"
#include "network_policy.hpp"
#include "runtime.hpp"

namespace quillet::network_proxy {

inline constexpr std::string_view kHttpProxyTarget = "quillet_network_proxy::http_proxy";

ConnectionService http_proxy_service(NetworkProxyState state,
                                     std::shared_ptr<NetworkPolicyDecider> decider,
                                     std::optional<std::string> environment);

}  // namespace quillet::network_proxy
