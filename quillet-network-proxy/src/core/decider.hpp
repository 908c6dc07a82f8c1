#pragma once
// What a user of the proxy implements to have a say over each connection:
// the request it is asked about, the decision it returns, and the reason
// codes a refusal carries.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "quillet-network-proxy/src/core/cancel_signal.hpp"

namespace quillet::network_proxy {

enum class NetworkProtocol : std::uint8_t { Http = 0, HttpsConnect = 1, Socks5Tcp = 2, Socks5Udp = 3 };
std::string_view to_string(NetworkProtocol p);

enum class DecisionSource : std::uint8_t { BaselinePolicy = 0, ModeGuard = 1, ProxyState = 2, Decider = 3 };
std::string_view to_string(DecisionSource s);

// Block reason codes.
namespace block_reason {
inline constexpr std::string_view kDenied = "denied";
inline constexpr std::string_view kNotAllowed = "not_allowed";
inline constexpr std::string_view kNotAllowedLocal = "not_allowed_local";
inline constexpr std::string_view kDnsLookupTimedOut = "dns_lookup_timed_out";
inline constexpr std::string_view kMethodNotAllowed = "method_not_allowed";
inline constexpr std::string_view kMitmHookDenied = "mitm_hook_denied";
inline constexpr std::string_view kMitmRequired = "mitm_required";
inline constexpr std::string_view kProxyDisabled = "proxy_disabled";
}  // namespace block_reason

// Every spelling the system resolver reads as an address (the inet_aton
// forms such as 16909060, 0x01020304, 01.02.03.04 and 1.2.772, any IPv6
// text form) comes out as that address's one text: dotted decimal, or
// compressed lower-case IPv6; an IPv4-mapped or IPv4-compatible IPv6
// address as the IPv4 address it carries. So a deny, an allow and the
// local-target check see the address the proxy will dial, however the
// client wrote it.
std::string normalize_host(std::string_view host);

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
  // Given up once nobody waits for the decision (the client left, the
  // request's deadline passed): a decider that waits long (a person asked)
  // registers on it what ends its wait. Lives as long as the decision is
  // awaited; none when nothing can give it up.
  CancelSignal* given_up = nullptr;
};

class NetworkPolicyDecider {
 public:
  virtual ~NetworkPolicyDecider() = default;
  // May wait as long as it likes; must accept concurrent calls, from the
  // proxy's several worker threads. A call still waiting when the proxy
  // stops must be ended first: its executor ends with the proxy. The
  // request's `given_up` is given up on the thread the call runs on.
  virtual boost::asio::awaitable<NetworkDecision> decide(NetworkPolicyRequest request) = 0;
};

}  // namespace quillet::network_proxy
