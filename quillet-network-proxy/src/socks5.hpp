#pragma once
// The SOCKS5 listener's connection service.

#include <memory>
#include <optional>
#include <string>

#include "listeners.hpp"
#include "network_policy.hpp"
#include "runtime.hpp"

namespace quillet::network_proxy {

ConnectionService socks5_proxy_service(NetworkProxyState state,
                                       std::shared_ptr<NetworkPolicyDecider> decider,
                                       std::optional<std::string> environment, bool enable_udp);

}  // namespace quillet::network_proxy
