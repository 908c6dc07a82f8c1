#pragma once
// The validated, compiled form of a configuration: the only gate through
// which a configuration enters the running proxy.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillet-network-proxy/src/core/blocked_request.hpp"
#include "quillet-network-proxy/src/core/config.hpp"
#include "quillet-network-proxy/src/core/mitm.hpp"
#include "quillet-network-proxy/src/core/mitm_hook.hpp"
#include "quillet-network-proxy/src/core/policy.hpp"

namespace quillet::network_proxy {

inline constexpr std::size_t kMaxBlockedRequests = 200;

struct ConfigState {
  NetworkProxyConfig config;
  DomainMatcher allow_matcher;
  DomainMatcher deny_matcher;
  std::deque<BlockedRequest> blocked;
  std::shared_ptr<const MitmState> mitm;
  MitmHookIndex mitm_hooks;
  std::uint64_t blocked_total = 0;
};

// Limits an embedder may put on a configuration; the egress proxy service
// passes none.
struct NetworkProxyConstraints {
  std::optional<std::vector<std::string>> allowed_domains;
  std::optional<bool> enabled;
};

struct NetworkProxyConstraintError {
  std::string field;
  std::string value;
  std::string allowed;
  // "invalid value for {}: {} (allowed {})"
  std::string to_string() const;
};

common::Result<ConfigState> build_config_state(NetworkProxyConfig config, NetworkProxyConstraints constraints,
                                               const MitmStateBuilder& mitm_builder = {});

}  // namespace quillet::network_proxy
