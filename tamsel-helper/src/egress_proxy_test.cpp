#include "tamsel-helper/src/egress_proxy.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

namespace tamsel_helper {
namespace {

namespace asio = boost::asio;
using D = SandboxNetworkPolicyDecision;
using S = SandboxNetworkPolicyScope;

TEST(Wildcard, Patterns) {
  struct Case {
    std::optional<std::string> pattern;
    std::string text;
    bool match;
  } cases[] = {
      {std::nullopt, "anything", true},
      {"*", "", true},
      {"example.com", "example.com", true},
      {"example.com", "Example.com", false},
      {"*.example.com", "api.example.com", true},
      {"*.example.com", "example.com", false},
      {"api.*", "api.example.com", true},
      {"api.*", "xapi.example.com", false},
      {"4*", "443", true},
      {"4*", "4", true},
      {"4*", "34", false},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "acb", false},
      {"a**c", "ac", true},
      {"ab*ab", "ab", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wildcard_match(c.pattern, c.text), c.match) << c.pattern.value_or("<none>") << " " << c.text;
}

SandboxNetworkPolicyRule rule(S scope, std::optional<std::string> host, D decision, std::int64_t specificity,
                              std::optional<std::string> port = std::nullopt) {
  return {"r", scope, {host, std::nullopt, port}, decision, specificity, 0};
}

TEST(PolicyEvaluation, ScopesSpecificityAndDefault) {
  SandboxNetworkPolicySnapshot s{D::Prompt,
                                 {rule(S::Global, "*.example.com", D::Allow, 100),
                                  rule(S::Exec, "*.example.com", D::Deny, 0), rule(S::Turn, "a.test", D::Allow, 5),
                                  rule(S::Turn, "a.test", D::Deny, 5), rule(S::Session, "b.test", D::Deny, 1),
                                  rule(S::Session, "b.test", D::Allow, 2), rule(S::Exec, "p.test", D::Allow, 0, "4*")}};
  EXPECT_EQ(evaluate_snapshot(s, "api.example.com", "http", 80), D::Deny);  // exec beats global
  EXPECT_EQ(evaluate_snapshot(s, "a.test", "http", 80), D::Allow);          // tie: the earlier
  EXPECT_EQ(evaluate_snapshot(s, "b.test", "http", 80), D::Allow);          // most specific
  EXPECT_EQ(evaluate_snapshot(s, "p.test", "socks5_tcp", 443), D::Allow);
  EXPECT_EQ(evaluate_snapshot(s, "p.test", "socks5_tcp", 80), D::Prompt);  // default
  EXPECT_EQ(evaluate_snapshot(s, "other.test", "http", 80), D::Prompt);
}

// Runs `decide` on a two-thread runtime and waits for its answer.
struct Runtime {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::vector<std::thread> threads;
  Runtime() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Runtime() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  std::future<np::NetworkDecision> decide(const std::shared_ptr<AskDecider>& d, np::NetworkPolicyRequest r) {
    return asio::co_spawn(io, d->decide(std::move(r)), asio::use_future);
  }
};

np::NetworkPolicyRequest request(std::optional<std::pair<std::string, std::string>> identity, std::string host) {
  np::NetworkPolicyRequest r;
  r.host = std::move(host);
  r.port = 443;
  r.protocol = np::NetworkProtocol::HttpsConnect;
  r.proxy_identity = std::move(identity);
  return r;
}

TEST(AskDecider, IdentityPolicyAndApprovals) {
  Runtime rt;
  std::mutex m;
  std::vector<ApprovalRequest> asked;
  bool channel_open = true;
  auto decider = std::make_shared<AskDecider>(
      [&](ApprovalRequest r) {
        std::lock_guard lock(m);
        if (!channel_open) return false;
        asked.push_back(std::move(r));
        return true;
      },
      std::chrono::milliseconds(200));
  decider->register_policy(
      "e1", {"tok", {D::Prompt, {rule(S::Exec, "deny.test", D::Deny, 0), rule(S::Exec, "ok.test", D::Allow, 0)}}, 7});
  auto reason = [&](np::NetworkPolicyRequest r) {
    auto d = rt.decide(decider, std::move(r)).get();
    return d.kind == np::NetworkDecision::Kind::Allow ? std::string("allow") : d.reason;
  };
  EXPECT_EQ(reason(request(std::nullopt, "ok.test")), "missing_proxy_identity");
  EXPECT_EQ(reason(request(std::pair{"e2", "tok"}, "ok.test")), "unknown_proxy_identity");
  EXPECT_EQ(reason(request(std::pair{"e1", "bad"}, "ok.test")), "invalid_proxy_identity");
  EXPECT_EQ(reason(request(std::pair{"e1", "tok"}, "OK.test.")), "allow");  // normalised first
  EXPECT_EQ(reason(request(std::pair{"e1", "tok"}, "deny.test")), "policy_denied");

  // Prompt: the host is asked, and its answer decides.
  auto wait_for_ask = [&](std::size_t n) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(m);
        if (asked.size() >= n) return asked[n - 1];
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return ApprovalRequest{};
  };
  auto allowed = rt.decide(decider, request(std::pair{"e1", "tok"}, "Ask.Test"));
  auto first = wait_for_ask(1);
  EXPECT_EQ(first.exec_id, "e1");
  EXPECT_EQ(first.host, "Ask.Test");  // as it arrived
  EXPECT_EQ(first.request_id.rfind("appr-", 0), 0u);
  decider->resolve_approval(first.request_id, true);
  decider->resolve_approval(first.request_id, false);  // a second answer finds nothing
  EXPECT_EQ(allowed.get().kind, np::NetworkDecision::Kind::Allow);

  auto denied = rt.decide(decider, request(std::pair{"e1", "tok"}, "ask.test"));
  auto second = wait_for_ask(2);
  EXPECT_NE(second.request_id, first.request_id);
  decider->resolve_approval(second.request_id, false);
  EXPECT_EQ(denied.get().reason, "user_denied");

  auto timed_out = rt.decide(decider, request(std::pair{"e1", "tok"}, "ask.test"));
  auto third = wait_for_ask(3);
  EXPECT_EQ(timed_out.get().reason, "approval timed out");
  decider->resolve_approval(third.request_id, true);  // too late: nothing happens

  {
    std::lock_guard lock(m);
    channel_open = false;
  }
  EXPECT_EQ(reason(request(std::pair{"e1", "tok"}, "ask.test")), "approval channel closed");

  decider->release_policy("e1");
  EXPECT_EQ(reason(request(std::pair{"e1", "tok"}, "ok.test")), "unknown_proxy_identity");

  // A stopping service drops the request still waiting and asks the host
  // nothing more.
  decider->register_policy("e1", {"tok", {D::Prompt, {}}, 7});
  {
    std::lock_guard lock(m);
    channel_open = true;
  }
  auto waiting = rt.decide(decider, request(std::pair{"e1", "tok"}, "ask.test"));
  const auto fourth = wait_for_ask(4);
  decider->close();
  EXPECT_EQ(waiting.get().reason, "approval dropped");
  decider->resolve_approval(fourth.request_id, true);  // nothing waits for it any more
  EXPECT_EQ(reason(request(std::pair{"e1", "tok"}, "ask.test")), "approval dropped");
  std::lock_guard lock(m);
  EXPECT_EQ(asked.size(), 4u);
}

TEST(EgressProxy, UdpRelayPorts) {
  EXPECT_EQ(udp_relay_ports(8081).front(), 8082);
  EXPECT_EQ(udp_relay_ports(8081).back(), 8113);
  EXPECT_EQ(udp_relay_ports(8081).size(), 32u);
  EXPECT_EQ(udp_relay_ports(65520).size(), 15u);
  EXPECT_EQ(udp_relay_ports(65520).back(), 65535);
  EXPECT_EQ(udp_relay_ports(65503).size(), 32u);
  EXPECT_TRUE(udp_relay_ports(0).empty());
  EXPECT_TRUE(udp_relay_ports(65535).empty());
}

TEST(BlockedEvents, RecordsBecomeEvents) {
  np::BlockedRequest r;
  r.host = "x.test";
  r.reason = "policy_denied";
  r.protocol = "Socks5-UDP";
  r.caller_identity = "e1";
  r.timestamp = -3;
  auto e = serialize_proxy_event(ProxyEvent{blocked_event_from(r)});
  EXPECT_EQ(e, R"({"type":"blocked","execId":"e1","ts":"1970-01-01T00:00:00.000Z","kind":"network","host":"x.test",)"
               R"("port":0,"protocol":"socks5_udp","decision":"deny","reason":"policy_denied"})");
  // Without a caller identity the refusal names the execution its
  // connection was attributed to.
  r.caller_identity.reset();
  r.execution_id = "e2";
  EXPECT_EQ(blocked_event_from(r).exec_id, "e2");
  r.execution_id.reset();
  EXPECT_EQ(blocked_event_from(r).exec_id, "");
  StaticConfigReloader reloader;
  EXPECT_EQ(reloader.source_label(), "tamsel-helper static config");
}

}  // namespace
}  // namespace tamsel_helper
