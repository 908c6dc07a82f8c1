#include "quillet-network-proxy/src/http/responses.hpp"

#include <array>

#include <fmt/format.h>

#include "common/log/log.hpp"
#include "quillet-network-proxy/src/core/blocked_request.hpp"
#include "quillet-network-proxy/src/core/json_object.hpp"

namespace quillet::network_proxy {
namespace http = boost::beast::http;

namespace {

constexpr std::string_view kResponsesTarget = "quillet_network_proxy::responses";

struct ReasonRow {
  std::string_view code, message, header;
};

constexpr std::array<ReasonRow, 7> kReasons{{
    {"denied", "Domain denied by the sandbox policy.", "blocked-by-denylist"},
    {"not_allowed", "Domain not in allowlist.", "blocked-by-allowlist"},
    {"not_allowed_local", "Sandbox policy blocks local/private network addresses.", "blocked-by-allowlist"},
    {"method_not_allowed", "Method not allowed in limited mode.", "blocked-by-method-policy"},
    {"mitm_hook_denied", "HTTPS request denied by MITM hook policy.", "blocked-by-mitm-hook"},
    {"mitm_required", "MITM required for limited HTTPS.", "blocked-by-mitm-required"},
    {"proxy_disabled", "network proxy is disabled", "blocked-by-policy"},
}};
constexpr ReasonRow kDefaultReason{"", "Request blocked by network policy.", "blocked-by-policy"};

const ReasonRow& row(std::string_view reason) {
  for (const auto& r : kReasons) {
    if (r.code == reason) return r;
  }
  return kDefaultReason;
}

Response plain(unsigned status, std::string_view content_type, std::string body) {
  Response res{static_cast<http::status>(status), 11};
  res.set(http::field::content_type, bsv(content_type));
  res.body() = std::move(body);
  return res;
}

}  // namespace

std::string_view blocked_message(std::string_view reason) { return row(reason).message; }
std::string_view blocked_error_code(std::string_view reason) { return row(reason).header; }

Response text_response(unsigned status, std::string_view body) {
  return plain(status, "text/plain", std::string(body));
}

Response requests_in_work_answer() {
  Response res = text_response(503, "too many requests in work");
  res.set(http::field::retry_after, "1");
  return res;
}

Response tunnels_open_answer() {
  Response res = text_response(503, "too many tunnels open");
  res.set(http::field::retry_after, "1");
  return res;
}

Response internal_error(std::string_view context, common::Error error) {
  logging::logf(logging::Level::Error, kResponsesTarget, "{}: {}", context, error.message());
  return text_response(500, "error");
}

Response json_blocked(std::string_view host, std::string_view reason, const PolicyDecisionDetails* details) {
  JsonObjectBuffer json;
  serialize_text_field(json, "status", "blocked");
  serialize_text_field(json, "host", host);
  serialize_text_field(json, "reason", reason);
  if (details) {
    serialize_text_field(json, "decision", details->decision == NetworkDecision::Kind::Ask ? "ask" : "deny");
    serialize_text_field(json, "source", to_string(details->source));
    serialize_text_field(json, "protocol", to_string(details->protocol));
    serialize_port_field(json, details->port);
    serialize_optional_text_field(json, "message", std::string(blocked_message(reason)));
  }
  end_json_object(json);
  Response res = plain(403, "application/json", std::move(json.text));
  res.set(bsv(kProxyErrorHeader), bsv(blocked_header_value(reason)));
  return res;
}

Response blocked_text_with_details(std::string_view reason) {
  Response res = plain(403, "text/plain", std::string(blocked_message(reason)));
  res.set(bsv(kProxyErrorHeader), bsv(blocked_header_value(reason)));
  return res;
}

Response blocked_text_response(std::string_view reason) { return blocked_text_with_details(reason); }

boost::asio::awaitable<Response> proxy_disabled_response(
    NetworkProxyState state, std::string host, std::uint16_t port, NetworkProtocol protocol,
    std::optional<std::string> client, std::optional<std::string> method,
    std::optional<std::pair<std::string, std::uint16_t>> audit_target) {
  NonDomainAuditArgs audit;
  audit.method = method;
  audit.client_addr = client;
  audit.reason = std::string(block_reason::kProxyDisabled);
  audit.host = audit_target ? audit_target->first : host;
  audit.port = audit_target ? audit_target->second : port;
  audit.source = DecisionSource::ProxyState;
  audit.protocol = protocol;
  emit_non_domain_policy_audit_event(state, audit, "deny");

  auto blocked = BlockedRequest::make({.host = std::move(host),
                                       .reason = std::string(block_reason::kProxyDisabled),
                                       .client = std::move(client),
                                       .method = std::move(method),
                                       .mode = std::nullopt,
                                       .protocol = std::string(to_string(protocol)),
                                       .decision = "deny",
                                       .source = std::string(to_string(DecisionSource::ProxyState)),
                                       .port = port});
  (void)co_await state.record_blocked(std::move(blocked));
  co_return text_response(503, "network proxy is disabled");
}

}  // namespace quillet::network_proxy
