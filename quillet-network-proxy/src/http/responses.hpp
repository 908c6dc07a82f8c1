#pragma once
// The answers the proxy gives itself: refusals (403 with `x-proxy-error`),
// internal errors (500) and the disabled proxy (503). Texts are fixed; an
// error's own message only ever goes to the log.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/error/error.hpp"
#include "quillet-network-proxy/src/core/network_policy.hpp"
#include "quillet-network-proxy/src/core/runtime.hpp"
#include "quillet-network-proxy/src/http/message.hpp"

namespace quillet::network_proxy {

inline constexpr std::string_view kProxyErrorHeader = "x-proxy-error";

// The one table of reason texts and `x-proxy-error` values.
std::string_view blocked_message(std::string_view reason);
std::string_view blocked_error_code(std::string_view reason);
inline std::string_view blocked_header_value(std::string_view reason) { return blocked_error_code(reason); }

struct PolicyDecisionDetails {
  std::uint16_t port = 0;
  DecisionSource source = DecisionSource::BaselinePolicy;
  NetworkProtocol protocol = NetworkProtocol::Http;
  NetworkDecision::Kind decision = NetworkDecision::Kind::Deny;  // Deny or Ask
};

Response text_response(unsigned status, std::string_view body);
Response internal_error(std::string_view context, common::Error error);
Response json_blocked(std::string_view host, std::string_view reason, const PolicyDecisionDetails* details = nullptr);
Response blocked_text_with_details(std::string_view reason);
Response blocked_text_response(std::string_view reason);
// A request past the bound on requests in work (src/transport/requests_in_work.hpp):
// 503, to be asked again shortly.
Response requests_in_work_answer();
// A tunnel that found no place among those open within its wait: 503.
Response tunnels_open_answer();

boost::asio::awaitable<Response> proxy_disabled_response(
    NetworkProxyState state, std::string host, std::uint16_t port, NetworkProtocol protocol,
    std::optional<std::string> client, std::optional<std::string> method,
    std::optional<std::pair<std::string, std::uint16_t>> audit_target = std::nullopt);

}  // namespace quillet::network_proxy
