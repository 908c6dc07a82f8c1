#include "quillet-network-proxy/src/core/network_policy.hpp"

#include <gtest/gtest.h>

#include "common/log/log.hpp"
#include "common/testing/text_shape.hpp"
#include "quillet-network-proxy/testing/test_support.hpp"

namespace quillet::network_proxy {
namespace {

using namespace testing;
using K = NetworkDecision::Kind;

NetworkPolicyRequest request(std::string host) {
  NetworkPolicyRequest r;
  r.host = std::move(host);
  r.port = 443;
  r.protocol = NetworkProtocol::HttpsConnect;
  r.method = "CONNECT";
  r.client_addr = "127.0.0.1:5555";
  return r;
}

struct AuditView {
  std::string decision, source, reason;
  bool override_flag;
};

AuditView audit_of(const logging::Event& e) {
  auto text = [&](const char* name) { return logging::render_value(*e.field(name)); };
  return {text("network.policy.decision"), text("network.policy.source"), text("network.policy.reason"),
          std::get<bool>(*e.field("network.policy.override"))};
}

TEST(EvaluateHostPolicy, DecisionsAndTheirAuditEvents) {
  struct Case {
    const char* what;
    const char* host;
    std::optional<NetworkDecision> decider;  // nullopt: no decider
    NetworkDecision want;
    AuditView event;
    bool decider_called;
  };
  std::vector<Case> cases = {
      {"allow-listed",
       "api.example.com",
       NetworkDecision::deny("x", DecisionSource::Decider),
       NetworkDecision::allow(),
       {"allow", "baseline_policy", "allow", false},
       false},
      {"denied",
       "bad.example.com",
       NetworkDecision::allow(),
       NetworkDecision::deny("denied", DecisionSource::BaselinePolicy),
       {"deny", "baseline_policy", "denied", false},
       false},
      {"local",
       "localhost",
       NetworkDecision::allow(),
       NetworkDecision::deny("not_allowed_local", DecisionSource::BaselinePolicy),
       {"deny", "baseline_policy", "not_allowed_local", false},
       false},
      {"unlisted, no decider",
       "other.example",
       std::nullopt,
       NetworkDecision::deny("not_allowed", DecisionSource::BaselinePolicy),
       {"deny", "baseline_policy", "not_allowed", false},
       false},
      {"decider allows",
       "other.example",
       NetworkDecision::allow(),
       NetworkDecision::allow(),
       {"allow", "decider", "not_allowed", true},
       true},
      {"decider denies",
       "other.example",
       NetworkDecision::deny("user_denied", DecisionSource::ModeGuard),
       NetworkDecision::deny("user_denied", DecisionSource::Decider),
       {"deny", "decider", "user_denied", false},
       true},
      {"decider asks",
       "other.example",
       NetworkDecision::ask("prompt", DecisionSource::BaselinePolicy),
       NetworkDecision::ask("prompt", DecisionSource::Decider),
       {"ask", "decider", "prompt", false},
       true},
  };
  for (const auto& c : cases) {
    StateFixture f;
    f.resolver->entries = {{"other.example", {FakeResolver::Behaviour::Answer, {addr("93.184.216.34")}}},
                           {"api.example.com", {FakeResolver::Behaviour::Answer, {addr("93.184.216.35")}}}};
    auto state = f.make(config_with({"api.example.com"}, {"bad.example.com"}));
    auto decider = c.decider ? std::make_shared<FakeDecider>(*c.decider) : nullptr;
    logging::ScopedCapture capture;
    auto r = run_sync(evaluate_host_policy(decider, state, request(c.host)));
    ASSERT_TRUE(r.ok()) << c.what;
    EXPECT_EQ(*r, c.want) << c.what;
    if (decider) { EXPECT_EQ(!decider->requests.empty(), c.decider_called) << c.what; }
    auto events = capture.sink().events();
    std::erase_if(events, [](const auto& e) { return e.target != kAuditTarget; });
    ASSERT_EQ(events.size(), 1u) << c.what;
    auto got = audit_of(events[0]);
    EXPECT_EQ(got.decision, c.event.decision) << c.what;
    EXPECT_EQ(got.source, c.event.source) << c.what;
    EXPECT_EQ(got.reason, c.event.reason) << c.what;
    EXPECT_EQ(got.override_flag, c.event.override_flag) << c.what;
  }
}

TEST(EvaluateHostPolicy, AuditEventFieldsInOrder) {
  StateFixture f;
  f.resolver->entries = {{"api.example.com", {FakeResolver::Behaviour::Answer, {addr("93.184.216.35")}}}};
  auto built = *build_config_state(config_with({"api.example.com"}), {});
  PolicyAuditMetadata meta;
  meta.app_version = "1.2.3";
  meta.model = "m";
  auto state = NetworkProxyState::with_reloader_and_audit_metadata_and_blocked_observer(std::move(built), f.reloader,
                                                                                        meta, nullptr, f.resolver);
  state.register_execution_token("tok", "env", "exec-9");
  auto view = *state.for_execution_token("tok");
  logging::ScopedCapture capture;
  NetworkPolicyRequest r = request("api.example.com");
  r.method.reset();
  r.client_addr.reset();
  r.protocol = NetworkProtocol::Socks5Tcp;
  ASSERT_TRUE(run_sync(evaluate_host_policy(nullptr, view, r)).ok());
  auto events = capture.sink().events();
  ASSERT_EQ(events.size(), 1u);
  const auto& e = events[0];
  EXPECT_EQ(e.level, logging::Level::Info);
  EXPECT_EQ(e.target, "quillet_otel.network_proxy");
  EXPECT_TRUE(e.message.empty());
  std::vector<std::string> names;
  for (const auto& field : e.fields) names.push_back(field.name);
  EXPECT_EQ(names, (std::vector<std::string>{"event.name",
                                             "event.timestamp",
                                             "conversation.id",
                                             "app.version",
                                             "auth_mode",
                                             "originator",
                                             "user.account_id",
                                             "user.email",
                                             "terminal.type",
                                             "model",
                                             "slug",
                                             "network.policy.scope",
                                             "network.policy.decision",
                                             "network.policy.source",
                                             "network.policy.reason",
                                             "network.transport.protocol",
                                             "server.address",
                                             "server.port",
                                             "http.request.method",
                                             "client.address",
                                             "execution.id",
                                             "network.policy.override"}));
  auto value = [&](const char* n) { return logging::render_value(*e.field(n)); };
  EXPECT_EQ(value("event.name"), "quillet.network_proxy.policy_decision");
  EXPECT_TRUE(testing_support::has_shape(value("event.timestamp"), "####-##-##T##:##:##.###Z",
                                         {{'#', testing_support::kDigits}}));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(*e.field("conversation.id")));
  EXPECT_EQ(value("app.version"), "1.2.3");
  EXPECT_EQ(value("model"), "m");
  EXPECT_EQ(value("network.policy.scope"), "domain");
  EXPECT_EQ(value("network.transport.protocol"), "socks5_tcp");
  EXPECT_EQ(value("server.address"), "api.example.com");
  EXPECT_EQ(std::get<std::uint64_t>(*e.field("server.port")), 443u);
  EXPECT_EQ(value("http.request.method"), "none");
  EXPECT_EQ(value("client.address"), "unknown");
  EXPECT_EQ(value("execution.id"), "exec-9");
}

TEST(EvaluateHostPolicy, DeciderSeesTheExecutionOfTheView) {
  StateFixture f;
  f.resolver->entries = {{"other.example", {FakeResolver::Behaviour::Answer, {addr("93.184.216.34")}}}};
  auto state = f.make(config_with({"api.example.com"}));
  state.register_execution_token("tok", "env-a", "exec-a");
  auto decider = std::make_shared<FakeDecider>(NetworkDecision::allow());
  logging::ScopedCapture quiet;

  auto r = request("other.example");
  r.execution_id = "spoofed";
  ASSERT_TRUE(run_sync(evaluate_host_policy(decider, *state.for_execution_token("tok"), r)).ok());
  r.environment = "given";
  ASSERT_TRUE(run_sync(evaluate_host_policy(decider, *state.for_execution_token("tok"), r)).ok());
  ASSERT_TRUE(run_sync(evaluate_host_policy(decider, state, r)).ok());
  ASSERT_EQ(decider->requests.size(), 3u);
  EXPECT_EQ(decider->requests[0].execution_id, "exec-a");
  EXPECT_EQ(decider->requests[0].environment, "env-a");
  EXPECT_EQ(decider->requests[1].environment, "given");
  EXPECT_FALSE(decider->requests[2].execution_id.has_value());
  // The view's identity travels with the request; the base state has none.
  using Identity = std::pair<std::string, std::string>;
  EXPECT_EQ(decider->requests[0].proxy_identity, (Identity{"exec-a", "tok"}));
  EXPECT_FALSE(decider->requests[2].proxy_identity.has_value());
}

// A decider that notes how many names had been looked up when it was asked.
class NotingDecider : public NetworkPolicyDecider {
 public:
  NotingDecider(NetworkDecision answer, std::shared_ptr<FakeResolver> resolver)
      : answer_(std::move(answer)), resolver_(std::move(resolver)) {}
  asio::awaitable<NetworkDecision> decide(NetworkPolicyRequest) override {
    lookups_when_asked = resolver_->looked_up().size();
    co_return answer_;
  }
  std::optional<std::size_t> lookups_when_asked;

 private:
  NetworkDecision answer_;
  std::shared_ptr<FakeResolver> resolver_;
};

// A name is looked up only once the configuration's text or the decider has
// let it through, to see where it leads: a refused name is never looked up,
// and its refusal is the same whatever the name would resolve to. A name
// let through that leads somewhere local is refused by the configuration.
TEST(EvaluateHostPolicy, NothingIsLookedUpBeforeThePolicyLetsANameThrough) {
  enum class Leads { Public, Private, Nowhere };
  struct Case {
    const char* what;
    const char* host;
    std::optional<NetworkDecision> decider;  // nullopt: no decider
    std::vector<Leads> leads;                // each tried in turn
    NetworkDecision want;
    AuditView event;
    bool looked_up;
  };
  const auto deny_local = NetworkDecision::deny("not_allowed_local", DecisionSource::BaselinePolicy);
  const AuditView local_event{"deny", "baseline_policy", "not_allowed_local", false};
  const std::vector<Leads> any{Leads::Public, Leads::Private, Leads::Nowhere};
  const std::vector<Case> cases = {
      {"deny-listed", "bad.example.com", NetworkDecision::allow(), any,
       NetworkDecision::deny("denied", DecisionSource::BaselinePolicy),
       AuditView{"deny", "baseline_policy", "denied", false}, false},
      {"unlisted, no decider", "other.example", std::nullopt, any,
       NetworkDecision::deny("not_allowed", DecisionSource::BaselinePolicy),
       AuditView{"deny", "baseline_policy", "not_allowed", false}, false},
      {"decider denies", "other.example", NetworkDecision::deny("policy_denied", DecisionSource::Decider), any,
       NetworkDecision::deny("policy_denied", DecisionSource::Decider),
       AuditView{"deny", "decider", "policy_denied", false}, false},
      {"decider asks", "other.example", NetworkDecision::ask("policy_prompt", DecisionSource::Decider), any,
       NetworkDecision::ask("policy_prompt", DecisionSource::Decider),
       AuditView{"ask", "decider", "policy_prompt", false}, false},
      {"decider allows, public",
       "other.example",
       NetworkDecision::allow(),
       {Leads::Public},
       NetworkDecision::allow(),
       AuditView{"allow", "decider", "not_allowed", true},
       true},
      {"decider allows, private",
       "other.example",
       NetworkDecision::allow(),
       {Leads::Private},
       deny_local,
       local_event,
       true},
      {"decider allows, unresolvable",
       "other.example",
       NetworkDecision::allow(),
       {Leads::Nowhere},
       deny_local,
       local_event,
       true},
      {"allow-listed, public",
       "api.example.com",
       std::nullopt,
       {Leads::Public},
       NetworkDecision::allow(),
       AuditView{"allow", "baseline_policy", "allow", false},
       true},
      {"allow-listed, private", "api.example.com", std::nullopt, {Leads::Private}, deny_local, local_event, true},
  };
  for (const auto& c : cases) {
    for (const Leads leads : c.leads) {
      const std::string what = std::string(c.what) + " (leads " + std::to_string(static_cast<int>(leads)) + ")";
      StateFixture f;
      if (leads != Leads::Nowhere) {
        f.resolver->entries[c.host] = {FakeResolver::Behaviour::Answer,
                                       {addr(leads == Leads::Public ? "93.184.216.34" : "10.0.0.5")}};
      }
      auto state = f.make(config_with({"api.example.com"}, {"bad.example.com"}));
      auto decider = c.decider ? std::make_shared<NotingDecider>(*c.decider, f.resolver) : nullptr;
      logging::ScopedCapture capture;
      auto r = run_sync(evaluate_host_policy(decider, state, request(c.host)));
      ASSERT_TRUE(r.ok()) << what;
      EXPECT_EQ(*r, c.want) << what;
      if (decider) {
        // Only a host the text leaves open goes to the decider, before any
        // lookup.
        const bool asked = std::string_view(c.host) == "other.example";
        EXPECT_EQ(decider->lookups_when_asked.has_value(), asked) << what;
        if (asked) { EXPECT_EQ(decider->lookups_when_asked.value_or(1), 0u) << what; }
      }
      EXPECT_EQ(f.resolver->looked_up(), c.looked_up ? std::vector<std::string>{c.host} : std::vector<std::string>{})
          << what;
      auto events = capture.sink().events();
      std::erase_if(events, [](const auto& e) { return e.target != kAuditTarget; });
      ASSERT_EQ(events.size(), 1u) << what;
      auto got = audit_of(events[0]);
      EXPECT_EQ(got.decision, c.event.decision) << what;
      EXPECT_EQ(got.source, c.event.source) << what;
      EXPECT_EQ(got.reason, c.event.reason) << what;
      EXPECT_EQ(got.override_flag, c.event.override_flag) << what;
    }
  }
}

TEST(EvaluateHostPolicy, BaselineFailuresEmitNothing) {
  StateFixture f;
  auto state = f.make(config_with({"*"}));
  logging::ScopedCapture capture;
  auto blank = run_sync(evaluate_host_policy(nullptr, state, request(" ")));
  EXPECT_EQ(blank.error().message(), "host is empty");
  f.reloader->fail = "reload failed";
  EXPECT_EQ(run_sync(evaluate_host_policy(nullptr, state, request("a.example"))).error().message(), "reload failed");
  EXPECT_TRUE(capture.sink().events().empty());
}

TEST(NonDomainAudit, CarriesScopeSourceAndExecution) {
  StateFixture f;
  auto state = f.make(config_with({"a"}));
  state.register_execution_token("t", "e", "x");
  logging::ScopedCapture capture;
  emit_non_domain_policy_audit_event(*state.for_execution_token("t"),
                                     {.method = "POST",
                                      .client_addr = std::nullopt,
                                      .reason = "method_not_allowed",
                                      .host = "h\nx",
                                      .port = 80,
                                      .source = DecisionSource::ModeGuard,
                                      .protocol = NetworkProtocol::Http},
                                     "deny");
  auto e = capture.sink().events().at(0);
  auto value = [&](const char* n) { return logging::render_value(*e.field(n)); };
  EXPECT_EQ(value("network.policy.scope"), "non_domain");
  EXPECT_EQ(value("network.policy.source"), "mode_guard");
  EXPECT_EQ(value("network.policy.decision"), "deny");
  EXPECT_EQ(value("http.request.method"), "POST");
  EXPECT_EQ(value("server.address"), "h\\nx");
  EXPECT_EQ(value("execution.id"), "x");
  EXPECT_FALSE(std::get<bool>(*e.field("network.policy.override")));
}

}  // namespace
}  // namespace quillet::network_proxy
