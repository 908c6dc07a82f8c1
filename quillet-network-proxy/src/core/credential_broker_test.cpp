#include "quillet-network-proxy/src/core/credential_broker.hpp"

#include <set>

#include <gtest/gtest.h>

#include "common/log/log.hpp"
#include "common/text/base64.hpp"
#include "quillet-network-proxy/src/core/providers/github.hpp"
#include "quillet-network-proxy/src/core/providers/shared.hpp"
#include "quillet-network-proxy/src/core/providers/varnoa.hpp"
#include "quillet-network-proxy/testing/test_support.hpp"

namespace quillet::network_proxy {
namespace {

namespace gh = providers::github;
namespace vn = providers::varnoa;

const std::string kToken = "ghp_" + std::string("0123456789abcdefABCDEF0123456789abcd");  // 40 bytes
const std::string kOtherToken = "ghp_" + std::string("ZYXWVUTSRQPONMLKJIHGFEDCBAzyxwvutsrqpo");
const std::string kKey = "sk-proj-" + std::string(48, 'k');

NetworkProxyConfig broker_config(std::optional<std::string> varnoa_host = std::nullopt) {
  NetworkProxyConfig c;
  c.credential_broker = true;
  c.mitm = true;
  c.varnoa_api_host = std::move(varnoa_host);
  return c;
}

std::unique_ptr<CredentialBroker> make_broker(std::optional<std::string> varnoa_host = std::nullopt) {
  auto b = std::make_unique<CredentialBroker>(true);
  b->configure(broker_config(std::move(varnoa_host)));
  return b;
}

std::string auth(const RequestHeaderView& h) {
  auto values = h.values("authorization");
  return values.empty() ? "<none>" : std::string(values.front());
}

testing::HeaderList with_auth(const std::string& value) { return {{"Authorization", value}}; }

TEST(Dummies, KeepTheFamilyPrefixLengthAndSeparators) {
  struct Case {
    std::string real;
    const char* prefix;
    std::size_t length;
  } cases[] = {
      {"ab", "ghp_", 40},
      {kToken, "ghp_", 40},
      {"gho_" + std::string(10, 'x'), "gho_", 40},
      {"ghs_" + std::string(60, 'x'), "ghs_", 64},
      {"github_pat_" + std::string(22, 'A') + "_" + std::string(59, 'b'), "github_pat_", 93},
      {"plain-token-without-prefix", "ghp_", 40},
  };
  for (const auto& c : cases) {
    const auto d = gh::provider().dummy_value(c.real);
    EXPECT_EQ(d.substr(0, std::strlen(c.prefix)), c.prefix) << c.real;
    EXPECT_EQ(d.size(), c.length) << c.real;
    EXPECT_NE(d, c.real);
    for (std::size_t i = std::strlen(c.prefix); i < c.real.size(); ++i) {
      if (!std::isalnum(static_cast<unsigned char>(c.real[i]))) { EXPECT_EQ(d[i], c.real[i]) << c.real; }
    }
  }
  const auto v = vn::provider().dummy_value("no-prefix-key");
  EXPECT_EQ(v.substr(0, 3), "sk-");
  EXPECT_EQ(v.size(), 51u);
  EXPECT_EQ(vn::provider().dummy_value(kKey).substr(0, 8), "sk-proj-");
  EXPECT_EQ(vn::dummy_shape("sk-abc").prefix, "sk-");

  // A byte from 0x80 comes back as the two-byte character with that code.
  const std::string high = "ghp_\xe9" + std::string(35, 'a');
  const auto hd = gh::provider().dummy_value(high);
  EXPECT_EQ(hd.size(), 41u);
  EXPECT_EQ(hd.substr(4, 2), "\xc3\xa9");
}

TEST(Dummies, DegenerateTokensStillGetAFreshDummy) {
  // A known prefix and nothing but separators: the shape alone reproduces
  // the real value, so every shaped draw collides with it.
  for (std::string real : {"ghp_" + std::string(36, '_'), "ghp_" + std::string(36, '-') + "x",
                           "github_pat_" + std::string(29, '_'), "sk-" + std::string(48, '-')}) {
    auto broker_owner = make_broker();
    auto& broker = *broker_owner;
    EnvMap env{{"GH_TOKEN", real}, {"VARNOA_API_KEY", real}};
    broker.virtualize_child_credentials(env, {});
    EXPECT_NE(env["GH_TOKEN"], real);
    EXPECT_NE(env["VARNOA_API_KEY"], real);
    EXPECT_NE(env["GH_TOKEN"], env["VARNOA_API_KEY"]);
  }
  // Real values that leave one random position: 62 shapes in all, fewer
  // than the dummies asked for. Every entry still gets a dummy of its own.
  auto broker_owner = make_broker();
  auto& broker = *broker_owner;
  const std::string alnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (char c : alnum) {
    const std::string real = "ghp_" + std::string(35, '_') + c;
    EnvMap env{{"GH_TOKEN", real}, {"GITHUB_TOKEN", real}};
    broker.virtualize_child_credentials(env, {});
  }
  // (A real value equal to an earlier dummy counts as already brokered.)
  const auto entries = broker.entries();
  EXPECT_GT(entries.size(), 40u);
  std::set<std::string> dummies;
  for (const auto& e : entries) {
    EXPECT_NE(e.dummy, e.real_value);
    dummies.insert(e.dummy);
  }
  EXPECT_EQ(dummies.size(), entries.size());
}

TEST(Bindings, EnterpriseHostsAndBaseUrls) {
  struct Case {
    const char* what;
    EnvMap env;
    std::optional<HostBinding> enterprise;
  } enterprise_cases[] = {
      {"no GH_HOST", {}, std::nullopt},
      {"web host", {{"GH_HOST", "github.com"}}, std::nullopt},
      {"api host", {{"GH_HOST", "API.GitHub.com"}}, std::nullopt},
      {"cloud tenant", {{"GH_HOST", "acme.ghe.com"}}, std::nullopt},
      {"blank", {{"GH_HOST", "  "}}, std::nullopt},
      {"server", {{"GH_HOST", "Git.Example.COM."}}, HostBinding::host("git.example.com")},
      {"with port", {{"GH_HOST", "git.example.com:8443"}}, HostBinding::host("git.example.com")},
  };
  for (const auto& c : enterprise_cases) {
    EXPECT_EQ(gh::github_enterprise_binding(c.env, std::nullopt), c.enterprise) << c.what;
  }

  const auto api = std::string(vn::kApiHost);
  struct VCase {
    const char* what;
    std::optional<std::string> configured;
    std::optional<std::string> base_url;
    std::vector<std::string> hosts;
  } varnoa_cases[] = {
      {"nothing", std::nullopt, std::nullopt, {api}},
      {"http", std::nullopt, "http://proxy.example.com/v1", {api}},
      {"user name", std::nullopt, "https://u@proxy.example.com", {api}},
      {"password", std::nullopt, "https://:p@proxy.example.com", {api}},
      {"not a URL", std::nullopt, "proxy.example.com", {api}},
      {"https", std::nullopt, "https://Proxy.Example.com/v1", {api, "proxy.example.com"}},
      {"same as api", std::nullopt, "https://api.varnoa.com/v1", {api}},
      {"configured", "Varnoa.Internal", "https://proxy.example.com", {api, "Varnoa.Internal", "proxy.example.com"}},
      {"configured twice", "proxy.example.com", "https://proxy.example.com", {api, "proxy.example.com"}},
  };
  for (const auto& c : varnoa_cases) {
    EnvMap env;
    if (c.base_url) env["VARNOA_BASE_URL"] = *c.base_url;
    const auto b = vn::host_binding(env, c.configured);
    EXPECT_EQ(b.hosts, c.hosts) << c.what;
    EXPECT_EQ(b.kind, c.hosts.size() == 1 ? HostBinding::Kind::Host : HostBinding::Kind::Hosts) << c.what;
  }

  const auto fixed = gh::fixed_binding();
  for (const char* h : {"api.github.com", "github.com", "uploads.github.com", "acme.ghe.com"}) {
    EXPECT_TRUE(fixed.matches(h)) << h;
  }
  for (const char* h : {"ghe.com", "gist.github.com", "evilgithub.com"}) EXPECT_FALSE(fixed.matches(h)) << h;
}

TEST(Virtualize, ChildGetsStableDummiesAndMarkers) {
  auto broker_owner = make_broker();
  auto& broker = *broker_owner;
  const EnvMap original{{"GH_TOKEN", " " + kToken + "\n"},
                        {"GITHUB_TOKEN", kToken},
                        {"REMOTE", "https://x-access-token:" + kToken + "@github.com/o/r.git"},
                        {"OTHER", "unchanged"}};
  EnvMap env = original;
  broker.virtualize_child_credentials(env, {});
  const std::string dummy = env["GH_TOKEN"];
  EXPECT_EQ(dummy.substr(0, 4), "ghp_");
  EXPECT_GE(dummy.size(), 40u);
  EXPECT_NE(env["GITHUB_TOKEN"], dummy);
  EXPECT_EQ(env["REMOTE"].find(kToken), std::string::npos);
  EXPECT_NE(env["REMOTE"].find("@github.com/o/r.git"), std::string::npos);
  EXPECT_EQ(env["OTHER"], "unchanged");
  EXPECT_EQ(env[std::string(kBrokerActiveVar)], "1");
  EXPECT_EQ(env[std::string(kBrokeredCredentialsVar)],
            "[[\"GH_TOKEN\",\"" + dummy + "\"],[\"GITHUB_TOKEN\",\"" + env["GITHUB_TOKEN"] + "\"]]");
  for (const auto& [k, v] : env) EXPECT_EQ(v.find(kToken), std::string::npos) << k;

  EnvMap again = original;
  broker.virtualize_child_credentials(again, {});
  EXPECT_EQ(again, env);
  EnvMap twice = env;
  broker.virtualize_child_credentials(twice, {});
  EXPECT_EQ(twice, env);
  EXPECT_EQ(broker.entries().size(), 2u);
}

TEST(Virtualize, TokensOfTheProxysOwnEnvironmentAreFoundInsideOtherVariables) {
  auto broker_owner = make_broker();
  auto& broker = *broker_owner;
  EnvMap env{{"GIT_URL", "https://user:" + kToken + "@github.com/x"}, {"SHORT", "abcd"}};
  broker.virtualize_child_credentials(env, {{"GH_TOKEN", kToken}, {"GITHUB_TOKEN", "abcd"}});
  EXPECT_EQ(env["GIT_URL"].find(kToken), std::string::npos);
  ASSERT_EQ(broker.entries().size(), 2u);  // "abcd" is carried as a whole value
  EXPECT_NE(env["SHORT"], "abcd");
  EXPECT_EQ(env[std::string(kBrokeredCredentialsVar)], "[]");
}

TEST(Virtualize, SwitchedOffOnlyClearsTheMarkers) {
  CredentialBroker broker(false);
  EnvMap env{{"GH_TOKEN", kToken}, {std::string(kBrokerActiveVar), "1"}, {std::string(kBrokeredCredentialsVar), "[]"}};
  broker.virtualize_child_credentials(env, {{"GH_TOKEN", kToken}});
  EXPECT_EQ(env, (EnvMap{{"GH_TOKEN", kToken}}));
  testing::HeaderList h = with_auth("Bearer x");
  broker.inject_request_credentials("github.com", h);
  EXPECT_EQ(auth(h), "Bearer x");
  EXPECT_FALSE(broker.host_requires_mitm("github.com"));
}

TEST(Virtualize, EnterpriseTokensNeedAUsableHost) {
  auto broker_owner = make_broker();
  auto& broker = *broker_owner;
  EnvMap env{{"GH_ENTERPRISE_TOKEN", kToken}, {"GH_HOST", "github.com"}};
  broker.virtualize_child_credentials(env, {});
  EXPECT_EQ(env["GH_ENTERPRISE_TOKEN"], kToken);
  env["GH_HOST"] = "git.corp.example";
  broker.virtualize_child_credentials(env, {});
  EXPECT_NE(env["GH_ENTERPRISE_TOKEN"], kToken);
  EXPECT_TRUE(broker.host_requires_mitm("GIT.corp.example."));
  EXPECT_FALSE(broker.host_requires_mitm("github.com"));
}

TEST(Inject, DummiesBecomeRealOnlyForTheirHosts) {
  auto broker_owner = make_broker();
  auto& broker = *broker_owner;
  EnvMap env{{"GH_TOKEN", kToken}, {"VARNOA_API_KEY", kKey}};
  broker.virtualize_child_credentials(env, {});
  const std::string d = env["GH_TOKEN"];
  const std::string k = env["VARNOA_API_KEY"];
  using base64::encode;
  struct Case {
    const char* host;
    std::string sent;
    std::string want;
  } cases[] = {
      {"api.github.com", "token " + d, "token " + kToken},
      {"api.github.com", "Bearer " + d, "Bearer " + kToken},
      {"github.com:443", "BEARER  " + d + " ", "BEARER " + kToken},
      {"github.com", "Basic " + encode(d + ":x-oauth-basic"), "Basic " + encode(kToken + ":x-oauth-basic")},
      {"github.com", "Basic " + encode("x-access-token:" + d), "Basic " + encode("x-access-token:" + kToken)},
      {"github.com", "Basic " + encode(d), "Basic " + encode(d)},
      {"github.com", "Basic !!notbase64", "Basic !!notbase64"},
      {"github.com", "Bearer " + d + "x", "Bearer " + d + "x"},
      {"github.com", "Digest " + d, "Digest " + d},
      {"evil.example", "Bearer " + d, "Bearer " + d},
      {"api.varnoa.com", "Bearer " + d, "Bearer " + d},
      {"api.varnoa.com", "whatever " + k + " trailing", "Bearer " + kKey},
      {"github.com", "Bearer " + k, "Bearer " + k},
      {"api.github.com", "Bearer " + d + "\xc3\xa9", "Bearer " + d + "\xc3\xa9"},
  };
  for (const auto& c : cases) {
    testing::HeaderList h = with_auth(c.sent);
    h.insert("x-other", "kept");
    broker.inject_request_credentials(c.host, h);
    EXPECT_EQ(auth(h), c.want) << c.host << " " << c.sent;
    EXPECT_EQ(h.size(), 2u) << c.sent;
  }
  testing::HeaderList none;
  broker.inject_request_credentials("github.com", none);
  EXPECT_EQ(auth(none), "<none>");
  EXPECT_TRUE(broker.host_requires_mitm("uploads.github.com"));
  EXPECT_TRUE(broker.host_requires_mitm("api.varnoa.com"));
  EXPECT_FALSE(broker.host_requires_mitm("example.com"));
}

TEST(Inject, DummiesOfTwoCredentialsAreLeftAlone) {
  auto broker_owner = make_broker();
  auto& broker = *broker_owner;
  EnvMap a{{"GH_TOKEN", kToken}};
  EnvMap b{{"GH_TOKEN", kOtherToken}};
  broker.virtualize_child_credentials(a, {});
  broker.virtualize_child_credentials(b, {});
  const std::string both = "Basic " + base64::encode(a["GH_TOKEN"] + ":" + b["GH_TOKEN"]);
  testing::HeaderList h = with_auth(both);
  broker.inject_request_credentials("github.com", h);
  EXPECT_EQ(auth(h), both);
  testing::HeaderList one = with_auth("Bearer " + b["GH_TOKEN"]);
  broker.inject_request_credentials("github.com", one);
  EXPECT_EQ(auth(one), "Bearer " + kOtherToken);
}

TEST(Configure, SwitchAndVarnoaHostDropEntries) {
  auto broker_owner = make_broker("a.example");
  auto& broker = *broker_owner;
  EnvMap env{{"GH_TOKEN", kToken}, {"VARNOA_API_KEY", kKey}};
  broker.virtualize_child_credentials(env, {});
  ASSERT_EQ(broker.entries().size(), 2u);
  broker.configure(broker_config("a.example"));
  EXPECT_EQ(broker.entries().size(), 2u);
  broker.configure(broker_config("b.example"));
  ASSERT_EQ(broker.entries().size(), 1u);
  EXPECT_EQ(broker.entries()[0].env_var, "GH_TOKEN");
  NetworkProxyConfig off = broker_config("b.example");
  off.credential_broker = false;
  broker.configure(off);
  EXPECT_TRUE(broker.entries().empty());
  EXPECT_FALSE(broker.enabled());
}

TEST(CredentialBrokerState, RealValuesNeverReachTheLogs) {
  using namespace testing;
  logging::ScopedCapture capture;
  StateFixture f;
  auto config = config_with({"*"});
  config.credential_broker = true;
  config.mitm = true;
  auto state = f.make(config);
  EnvMap env{{"GH_TOKEN", kToken}, {"VARNOA_API_KEY", kKey}};
  state.virtualize_child_credentials(env);
  testing::HeaderList h = with_auth("Bearer " + env["GH_TOKEN"]);
  state.inject_request_credentials("api.github.com", h);
  EXPECT_EQ(auth(h), "Bearer " + kToken);
  EXPECT_EQ(*run_sync(state.host_mitm_requirement("api.github.com")), MitmRequirement::Tls);
  ASSERT_TRUE(run_sync(state.record_blocked(
                           BlockedRequest::make({.host = "api.github.com", .reason = "denied", .protocol = "http"})))
                  .ok());
  for (const auto& e : capture.sink().events()) {
    const auto line = logging::render_line(e);
    EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    EXPECT_EQ(line.find(kKey), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace quillet::network_proxy
