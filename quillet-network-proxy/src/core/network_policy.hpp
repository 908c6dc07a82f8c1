#pragma once
// The single entry through which every front end gets a verdict for a
// network target (the vocabulary of decisions and the decider are public:
// include/decider.hpp), and the audit event that records each of them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "quillet-network-proxy/src/core/decider.hpp"
#include "quillet-network-proxy/src/core/runtime.hpp"

namespace quillet::network_proxy {

inline constexpr std::string_view kAuditTarget = "quillet_otel.network_proxy";
inline constexpr std::string_view kAuditEventName = "quillet.network_proxy.policy_decision";

struct PolicyAuditRecord {
  std::optional<std::string> method;
  std::optional<std::string> client_addr;
  std::optional<std::string> execution_id;
  std::string scope;
  std::string decision;
  std::string source;
  std::string reason;
  std::string host;
  std::uint16_t port = 0;
  NetworkProtocol protocol = NetworkProtocol::Http;
  bool override_ = false;
};

struct NonDomainAuditArgs {
  std::optional<std::string> method;
  std::optional<std::string> client_addr;
  std::string reason;
  std::string host;
  std::uint16_t port = 0;
  DecisionSource source = DecisionSource::ModeGuard;
  NetworkProtocol protocol = NetworkProtocol::Http;
};

// Errors come only from the baseline check; then no event is emitted.
boost::asio::awaitable<common::Result<NetworkDecision>> evaluate_host_policy(
    std::shared_ptr<NetworkPolicyDecider> decider, NetworkProxyState state, NetworkPolicyRequest request);

void emit_policy_audit_event(const NetworkProxyState& state, const PolicyAuditRecord& record);
void emit_non_domain_policy_audit_event(const NetworkProxyState& state, const NonDomainAuditArgs& args,
                                        std::string_view decision);

// "2025-03-04T05:06:07.089Z"
std::string rfc3339_millis_now();

}  // namespace quillet::network_proxy
