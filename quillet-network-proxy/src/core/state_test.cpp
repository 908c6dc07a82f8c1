#include "quillet-network-proxy/src/core/state.hpp"

#include <gtest/gtest.h>

namespace quillet::network_proxy {
namespace {

using P = NetworkDomainPermission;

NetworkProxyConfig broker_config() {
  NetworkProxyConfig c;
  c.credential_broker = true;
  c.mitm = true;
  return c;
}

TEST(BuildConfigState, CredentialBrokerSwitchesTheProxyOn) {
  auto plain = build_config_state(broker_config(), {});
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(plain->config.enabled);
  EXPECT_EQ(plain->config.domain_entries(P::Allow), std::vector<std::string>{"*"});
  EXPECT_TRUE(plain->allow_matcher.is_match("anything.example"));
  EXPECT_NE(plain->mitm, nullptr);

  auto with_entry = broker_config();
  set_domain_entries(with_entry, {"example.com"}, P::Allow);
  set_domain_entries(with_entry, {"bad.example"}, P::Deny);
  auto kept = build_config_state(with_entry, {});
  ASSERT_TRUE(kept.ok());
  EXPECT_TRUE(kept->config.enabled);
  EXPECT_EQ(kept->config.domain_entries(P::Allow), std::vector<std::string>{"example.com"});

  auto no_star = build_config_state(broker_config(), {.allowed_domains = std::vector<std::string>{}});
  ASSERT_TRUE(no_star.ok());
  EXPECT_FALSE(no_star->config.domain_entries(P::Allow).has_value());

  auto constrained = broker_config();
  constrained.mitm = false;
  auto off = build_config_state(constrained, {.enabled = false});
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE(off->config.credential_broker);
  EXPECT_FALSE(off->config.enabled);
  EXPECT_EQ(off->mitm, nullptr);
}

TEST(BuildConfigState, ErrorsInCheckOrderNameTheirKey) {
  struct Case {
    const char* what;
    std::function<void(NetworkProxyConfig&)> edit;
    std::vector<std::string> chain;
  };
  std::vector<Case> cases = {
      {"bad unix socket",
       [](auto& c) {
         c.allow_unix_sockets_map = std::map<std::string, UnixSocketPermission>{{"x", 0}};
       },
       {"invalid network.allow_unix_sockets[0]", "expected an absolute path, got x"}},
      {"broker without interception",
       [](auto& c) {
         c.enabled = true;
         c.credential_broker = true;
       },
       {"network.credential_broker requires network.mitm = true"}},
      {"global wildcard denied",
       [](auto& c) { set_domain_entries(c, {" * "}, P::Deny); },
       {"invalid value for network.denied_domains: * (allowed exact hosts or scoped wildcards like "
        "*.example.com or **.example.com)"}},
      {"bad deny glob",
       [](auto& c) { set_domain_entries(c, {"a{"}, P::Deny); },
       {"invalid glob pattern: a{", "unclosed alternate group; missing '}'"}},
      {"bad allow glob",
       [](auto& c) { set_domain_entries(c, {"["}, P::Allow); },
       {"invalid glob pattern: [", "unclosed character class; missing ']'"}},
      {"hooks without interception",
       [](auto& c) { c.mitm_hooks.push_back({}); },
       {"network.mitm_hooks requires network.mitm = true"}},
  };
  for (auto& c : cases) {
    NetworkProxyConfig config;
    c.edit(config);
    auto r = build_config_state(config, {});
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().chain(), c.chain) << c.what;
  }
}

TEST(BuildConfigState, AcceptsAGlobalWildcardAllowlistAndStartsEmpty) {
  NetworkProxyConfig c;
  set_domain_entries(c, {"*"}, P::Allow);
  auto r = build_config_state(c, {});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->allow_matcher.is_match("x.y"));
  EXPECT_FALSE(r->deny_matcher.is_match("x.y"));
  EXPECT_TRUE(r->blocked.empty());
  EXPECT_EQ(r->blocked_total, 0u);
  EXPECT_EQ(r->mitm, nullptr);
  EXPECT_TRUE(r->mitm_hooks.empty());
}

TEST(BuildConfigState, InterceptionStateComesFromTheGivenBuilder) {
  NetworkProxyConfig c;
  c.mitm = true;
  c.allow_upstream_proxy = false;
  bool seen_switch = true;
  auto ok = build_config_state(c, {}, [&](bool allow_upstream) -> common::Result<std::shared_ptr<const MitmState>> {
    seen_switch = allow_upstream;
    return std::make_shared<const MitmState>();
  });
  ASSERT_TRUE(ok.ok());
  EXPECT_FALSE(seen_switch);
  auto failed = build_config_state(c, {}, [](bool) -> common::Result<std::shared_ptr<const MitmState>> {
    return common::Error("failed to resolve QUILLET_HOME for managed MITM CA");
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "failed to resolve QUILLET_HOME for managed MITM CA");
}

}  // namespace
}  // namespace quillet::network_proxy
