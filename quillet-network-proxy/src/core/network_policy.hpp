#pragma once
// The single entry through which every front end gets a verdict for a
// network target, the vocabulary of decisions, and the audit event that
// records each of them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "quillet-network-proxy/src/core/runtime.hpp"

namespace quillet::network_proxy {

inline constexpr std::string_view kAuditTarget = "quillet_otel.network_proxy";
inline constexpr std::string_view kAuditEventName = "quillet.network_proxy.policy_decision";

enum class NetworkProtocol : std::uint8_t { Http = 0, HttpsConnect = 1, Socks5Tcp = 2, Socks5Udp = 3 };
std::string_view to_string(NetworkProtocol p);

enum class DecisionSource : std::uint8_t { BaselinePolicy = 0, ModeGuard = 1, ProxyState = 2, Decider = 3 };
std::string_view to_string(DecisionSource s);

// Block reason codes.
namespace block_reason {
inline constexpr std::string_view kDenied = "denied";
inline constexpr std::string_view kNotAllowed = "not_allowed";
inline constexpr std::string_view kNotAllowedLocal = "not_allowed_local";
inline constexpr std::string_view kMethodNotAllowed = "method_not_allowed";
inline constexpr std::string_view kMitmHookDenied = "mitm_hook_denied";
inline constexpr std::string_view kMitmRequired = "mitm_required";
inline constexpr std::string_view kProxyDisabled = "proxy_disabled";
}  // namespace block_reason

struct NetworkDecision {
  enum class Kind { Allow, Deny, Ask };
  Kind kind = Kind::Allow;
  std::string reason;  // Deny and Ask only
  DecisionSource source = DecisionSource::BaselinePolicy;

  static NetworkDecision allow() { return {}; }
  static NetworkDecision deny(std::string reason, DecisionSource source) {
    return {Kind::Deny, std::move(reason), source};
  }
  static NetworkDecision ask(std::string reason, DecisionSource source) {
    return {Kind::Ask, std::move(reason), source};
  }
  std::string_view text() const;  // "allow", "deny", "ask"
  bool operator==(const NetworkDecision&) const = default;
};

struct NetworkPolicyRequest {
  std::string host;
  std::optional<std::string> environment;
  std::optional<std::string> client_addr;
  std::optional<std::string> method;
  std::optional<std::pair<std::string, std::string>> proxy_identity;
  std::optional<std::string> execution_id;
  std::uint16_t port = 0;
  NetworkProtocol protocol = NetworkProtocol::Http;
};

class NetworkPolicyDecider {
 public:
  virtual ~NetworkPolicyDecider() = default;
  // May wait as long as it likes; must accept concurrent calls, from the
  // proxy's several worker threads. A call still waiting when the proxy
  // stops must be ended first: its executor ends with the proxy.
  virtual boost::asio::awaitable<NetworkDecision> decide(NetworkPolicyRequest request) = 0;
};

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
