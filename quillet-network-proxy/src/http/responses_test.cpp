#include "quillet-network-proxy/src/http/responses.hpp"

#include <gtest/gtest.h>

#include "common/log/log.hpp"
#include "quillet-network-proxy/testing/test_support.hpp"

namespace quillet::network_proxy {
namespace {

using namespace testing;

std::string header(const Response& r, std::string_view name) {
  auto it = r.find(boost::beast::string_view(name.data(), name.size()));
  return it == r.end() ? "<absent>" : std::string(it->value());
}

std::size_t header_count(const Response& r) { return std::distance(r.begin(), r.end()); }

TEST(BlockedReasons, OneTableOfTextsAndCodes) {
  struct Case {
    std::string reason;
    const char* message;
    const char* code;
  } cases[] = {
      {"denied", "Domain denied by the sandbox policy.", "blocked-by-denylist"},
      {"not_allowed", "Domain not in allowlist.", "blocked-by-allowlist"},
      {"not_allowed_local", "Sandbox policy blocks local/private network addresses.", "blocked-by-allowlist"},
      {"method_not_allowed", "Method not allowed in limited mode.", "blocked-by-method-policy"},
      {"mitm_hook_denied", "HTTPS request denied by MITM hook policy.", "blocked-by-mitm-hook"},
      {"mitm_required", "MITM required for limited HTTPS.", "blocked-by-mitm-required"},
      {"proxy_disabled", "network proxy is disabled", "blocked-by-policy"},
      {"NOT_ALLOWED", "Request blocked by network policy.", "blocked-by-policy"},
      {"denied ", "Request blocked by network policy.", "blocked-by-policy"},
      {"", "Request blocked by network policy.", "blocked-by-policy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(blocked_message(c.reason), c.message) << c.reason;
    EXPECT_EQ(blocked_error_code(c.reason), c.code) << c.reason;
    auto r = blocked_text_response(c.reason);
    EXPECT_EQ(r.result_int(), 403u);
    EXPECT_EQ(r.body(), c.message);
    EXPECT_EQ(header(r, "content-type"), "text/plain");
    EXPECT_EQ(header(r, "x-proxy-error"), c.code);
    EXPECT_EQ(header_count(r), 2u);
  }
  EXPECT_EQ(blocked_text_response("mitm_hook_denied").body().size(), 41u);
}

TEST(JsonBlocked, BodiesWithAndWithoutDetails) {
  auto plain = json_blocked("unix-socket", "not_allowed");
  EXPECT_EQ(plain.result_int(), 403u);
  EXPECT_EQ(header(plain, "content-type"), "application/json");
  EXPECT_EQ(header(plain, "x-proxy-error"), "blocked-by-allowlist");
  EXPECT_EQ(plain.body(), R"({"status":"blocked","host":"unix-socket","reason":"not_allowed"})");

  PolicyDecisionDetails d{80, DecisionSource::Decider, NetworkProtocol::Http, NetworkDecision::Kind::Ask};
  EXPECT_EQ(json_blocked("example.com", "not_allowed", &d).body(),
            R"({"status":"blocked","host":"example.com","reason":"not_allowed","decision":"ask",)"
            R"("source":"decider","protocol":"http","port":80,"message":"Domain not in allowlist."})");

  auto odd = json_blocked("a\"b\x01\n", "weird", &d);
  EXPECT_EQ(header(odd, "x-proxy-error"), "blocked-by-policy");
  EXPECT_NE(odd.body().find(R"("host":"a\"b\u0001\n")"), std::string::npos) << odd.body();
  EXPECT_NE(odd.body().find(R"("message":"Request blocked by network policy.")"), std::string::npos);

  auto disabled = json_blocked("h", "proxy_disabled", &d);
  EXPECT_EQ(header(disabled, "x-proxy-error"), "blocked-by-policy");
  EXPECT_NE(disabled.body().find(R"("message":"network proxy is disabled")"), std::string::npos);
}

TEST(Responses, InternalErrorsKeepTheirCauseInTheLog) {
  logging::ScopedCapture capture;
  auto r = internal_error("failed to read enabled state", common::Error("lock poisoned"));
  EXPECT_EQ(r.result_int(), 500u);
  EXPECT_EQ(r.body(), "error");
  EXPECT_EQ(header(r, "content-type"), "text/plain");
  auto events = capture.sink().events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, logging::Level::Error);
  EXPECT_EQ(events[0].message, "failed to read enabled state: lock poisoned");
  EXPECT_EQ(text_response(418, "teapot").body(), "teapot");
}

TEST(Responses, ProxyDisabledAuditsRecordsAndAnswers503) {
  StateFixture f;
  auto state = f.make(config_with({"a"}));
  logging::ScopedCapture capture;
  auto r = run_sync(proxy_disabled_response(state, "example.com", 443, NetworkProtocol::HttpsConnect, "127.0.0.1:4000",
                                            "CONNECT", std::pair<std::string, std::uint16_t>{"audit.example", 8443}));
  EXPECT_EQ(r.result_int(), 503u);
  EXPECT_EQ(r.body(), "network proxy is disabled");
  EXPECT_EQ(header(r, "content-type"), "text/plain");
  EXPECT_EQ(header(r, "x-proxy-error"), "<absent>");

  auto events = capture.sink().events();
  std::erase_if(events, [](const auto& e) { return e.target != kAuditTarget; });
  ASSERT_EQ(events.size(), 1u);
  auto value = [&](const char* n) { return logging::render_value(*events[0].field(n)); };
  EXPECT_EQ(value("server.address"), "audit.example");
  EXPECT_EQ(value("server.port"), "8443");
  EXPECT_EQ(value("network.policy.source"), "proxy_state");
  EXPECT_EQ(value("network.policy.reason"), "proxy_disabled");

  ASSERT_EQ(f.observer->seen.size(), 1u);
  const auto& b = f.observer->seen[0];
  EXPECT_EQ(b.host, "example.com");
  EXPECT_EQ(b.reason, "proxy_disabled");
  EXPECT_EQ(b.protocol, "https_connect");
  EXPECT_EQ(b.decision, "deny");
  EXPECT_EQ(b.source, "proxy_state");
  EXPECT_EQ(b.port, 443);
  EXPECT_EQ(b.client, "127.0.0.1:4000");
  EXPECT_FALSE(b.mode.has_value());
}

TEST(ViolationLine, ExactSerialisation) {
  BlockedRequest minimal;
  minimal.host = "example.com";
  minimal.reason = "not_allowed";
  minimal.protocol = "http";
  minimal.timestamp = 1700000000;
  EXPECT_EQ(blocked_request_violation_log_line(minimal),
            R"(QUILLET_NETWORK_POLICY_VIOLATION {"host":"example.com","reason":"not_allowed",)"
            R"("client":null,"method":null,"mode":null,"protocol":"http","timestamp":1700000000})");

  BlockedRequest full = minimal;
  full.host = "q\"\n";
  full.client = "127.0.0.1:1";
  full.method = "GET";
  full.mode = NetworkMode::Limited;
  full.caller_identity = "caller";
  full.execution_id = "hidden-exec";
  full.decision = "deny";
  full.source = "mode_guard";
  full.port = 0;
  full.timestamp = -5;
  EXPECT_EQ(blocked_request_violation_log_line(full),
            R"(QUILLET_NETWORK_POLICY_VIOLATION {"host":"q\"\n","reason":"not_allowed",)"
            R"("client":"127.0.0.1:1","method":"GET","mode":"limited","protocol":"http",)"
            R"("caller_identity":"caller","decision":"deny","source":"mode_guard","port":0,)"
            R"("timestamp":-5})");
}

TEST(ViolationLine, RecordsAreStampedWithWholeSeconds) {
  const auto before = unix_seconds_now();
  auto b = BlockedRequest::make({.host = "h", .reason = "r", .protocol = "socks5_udp", .port = 53});
  EXPECT_GE(b.timestamp, before);
  EXPECT_LE(b.timestamp, unix_seconds_now());
  EXPECT_FALSE(b.caller_identity.has_value());
  EXPECT_FALSE(b.execution_id.has_value());
}

}  // namespace
}  // namespace quillet::network_proxy
