#include "quillet-network-proxy/src/core/network_policy.hpp"

#include <chrono>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "common/log/log.hpp"

namespace quillet::network_proxy {

std::string_view to_string(NetworkProtocol p) {
  switch (p) {
    case NetworkProtocol::Http: return "http";
    case NetworkProtocol::HttpsConnect: return "https_connect";
    case NetworkProtocol::Socks5Tcp: return "socks5_tcp";
    case NetworkProtocol::Socks5Udp: return "socks5_udp";
  }
  return "http";
}

std::string_view to_string(DecisionSource s) {
  switch (s) {
    case DecisionSource::BaselinePolicy: return "baseline_policy";
    case DecisionSource::ModeGuard: return "mode_guard";
    case DecisionSource::ProxyState: return "proxy_state";
    case DecisionSource::Decider: return "decider";
  }
  return "baseline_policy";
}

std::string_view NetworkDecision::text() const {
  switch (kind) {
    case Kind::Allow: return "allow";
    case Kind::Deny: return "deny";
    case Kind::Ask: return "ask";
  }
  return "allow";
}

std::string rfc3339_millis_now() {
  const auto now = std::chrono::system_clock::now();
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(now);
  const auto secs = std::chrono::floor<std::chrono::seconds>(ms);
  const auto frac = (ms - secs).count();
  const std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // Fields written one by one: fmt's calendar formatting goes through the C
  // library's locale machinery, a cost every decision would pay.
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

namespace {

logging::FieldValue optional_field(const std::optional<std::string>& v) {
  if (!v) return std::monostate{};
  return *v;
}

}  // namespace

void emit_policy_audit_event(const NetworkProxyState& state, const PolicyAuditRecord& r) {
  if (!logging::enabled(logging::Level::Info, kAuditTarget)) return;
  const auto& m = state.audit_metadata();
  // Host and method come from the client: escaped like every client text
  // that reaches a log.
  logging::Event e;
  e.level = logging::Level::Info;
  e.target = std::string(kAuditTarget);
  // Moved in one by one: an initializer list would copy each field again.
  e.fields.reserve(22);
  const auto add = [&e](std::string_view name, logging::FieldValue value) {
    e.fields.push_back(logging::Field{std::string(name), std::move(value)});
  };
  add("event.name", std::string(kAuditEventName));
  add("event.timestamp", rfc3339_millis_now());
  add("conversation.id", optional_field(m.conversation_id));
  add("app.version", optional_field(m.app_version));
  add("auth_mode", optional_field(m.auth_mode));
  add("originator", optional_field(m.originator));
  add("user.account_id", optional_field(m.user_account_id));
  add("user.email", optional_field(m.user_email));
  add("terminal.type", optional_field(m.terminal_type));
  add("model", optional_field(m.model));
  add("slug", optional_field(m.slug));
  add("network.policy.scope", r.scope);
  add("network.policy.decision", r.decision);
  add("network.policy.source", r.source);
  add("network.policy.reason", logging::escape(r.reason));
  add("network.transport.protocol", std::string(to_string(r.protocol)));
  add("server.address", logging::escape(r.host));
  add("server.port", static_cast<std::uint64_t>(r.port));
  add("http.request.method", r.method ? logging::escape(*r.method) : std::string("none"));
  add("client.address", r.client_addr ? logging::escape(*r.client_addr) : std::string("unknown"));
  add("execution.id", optional_field(r.execution_id));
  add("network.policy.override", r.override_);
  logging::emit(std::move(e));
}

void emit_non_domain_policy_audit_event(const NetworkProxyState& state, const NonDomainAuditArgs& a,
                                        std::string_view decision) {
  PolicyAuditRecord r;
  r.method = a.method;
  r.client_addr = a.client_addr;
  if (state.execution_id()) r.execution_id = *state.execution_id();
  r.scope = "non_domain";
  r.decision = std::string(decision);
  r.source = std::string(to_string(a.source));
  r.reason = a.reason;
  r.host = a.host;
  r.port = a.port;
  r.protocol = a.protocol;
  r.override_ = false;
  emit_policy_audit_event(state, r);
}

boost::asio::awaitable<common::Result<NetworkDecision>> evaluate_host_policy(
    std::shared_ptr<NetworkPolicyDecider> decider, NetworkProxyState state, NetworkPolicyRequest request) {
  std::optional<std::string> execution_id;
  if (state.execution_id()) execution_id = *state.execution_id();

  // One configuration for the whole decision, held across the decider's
  // answer and the lookup.
  auto pinned = co_await state.pinned();
  if (!pinned) co_return std::move(pinned).error();
  const NetworkProxyState& view = *pinned;

  // The text first, then whoever holds the execution's policy; only a host
  // one of them lets through is looked up, to see where it leads. A name
  // nothing lets through is never looked up: the lookup alone would carry
  // the name to whoever serves its domain, and its outcome would show in
  // the refusal.
  auto baseline = co_await view.host_text_verdict(request.host, request.port);
  if (!baseline) co_return std::move(baseline).error();

  NetworkDecision result;
  std::string event_source = std::string(to_string(DecisionSource::BaselinePolicy));
  std::string event_reason;
  bool override_flag = false;
  bool let_through = false;

  switch (*baseline) {
    case HostBlockDecision::Allowed:
      let_through = true;
      result = NetworkDecision::allow();
      event_reason = "allow";
      break;
    case HostBlockDecision::Denied:
    case HostBlockDecision::NotAllowedLocal:
    case HostBlockDecision::LookupTimedOut:
      result = NetworkDecision::deny(std::string(reason_code(*baseline)), DecisionSource::BaselinePolicy);
      event_reason = result.reason;
      break;
    case HostBlockDecision::NotAllowed:
      if (!decider) {
        result = NetworkDecision::deny(std::string(block_reason::kNotAllowed), DecisionSource::BaselinePolicy);
        event_reason = result.reason;
        break;
      }
      {
        NetworkPolicyRequest asked = request;
        if (!asked.environment && view.execution_environment()) { asked.environment = *view.execution_environment(); }
        asked.execution_id = execution_id;
        // A request from an attributed connection carries its execution's
        // identity, so the decider can check it against its own registry.
        if (!asked.proxy_identity && execution_id && view.execution_token()) {
          asked.proxy_identity.emplace(*execution_id, *view.execution_token());
        }
        NetworkDecision answer = co_await decider->decide(std::move(asked));
        event_source = std::string(to_string(DecisionSource::Decider));
        if (answer.kind == NetworkDecision::Kind::Allow) {
          let_through = true;
          result = NetworkDecision::allow();
          event_reason = std::string(block_reason::kNotAllowed);
          override_flag = true;
        } else {
          result = NetworkDecision{answer.kind, answer.reason, DecisionSource::Decider};
          event_reason = answer.reason;
        }
      }
      break;
  }

  if (let_through) {
    auto local = co_await view.local_target_check(request.host, request.port);
    if (!local) co_return std::move(local).error();
    if (*local != HostBlockDecision::Allowed) {
      // The configuration's own refusal, whoever let the name through.
      result = NetworkDecision::deny(std::string(reason_code(*local)), DecisionSource::BaselinePolicy);
      event_source = std::string(to_string(DecisionSource::BaselinePolicy));
      event_reason = result.reason;
      override_flag = false;
    }
  }

  PolicyAuditRecord record;
  record.method = request.method;
  record.client_addr = request.client_addr;
  record.execution_id = execution_id;
  record.scope = "domain";
  record.decision = std::string(result.text());
  record.source = event_source;
  record.reason = event_reason;
  record.host = request.host;
  record.port = request.port;
  record.protocol = request.protocol;
  record.override_ = override_flag;
  emit_policy_audit_event(state, record);
  co_return result;
}

}  // namespace quillet::network_proxy
