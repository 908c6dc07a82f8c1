#include "quillet-network-proxy/src/core/config.hpp"

#include <gtest/gtest.h>

#include "common/log/log.hpp"

namespace quillet::network_proxy {
namespace {

using P = NetworkDomainPermission;

NetworkProxyConfig with_entries(std::vector<NetworkDomainPermissionEntry> entries) {
  NetworkProxyConfig c;
  c.domains = NetworkDomainPermissions{std::move(entries)};
  return c;
}

TEST(Config, DefaultsListenOnLoopbackWithEverythingRiskyOff) {
  const NetworkProxyConfig c;
  EXPECT_EQ(c.proxy_url, "http://127.0.0.1:3128");
  EXPECT_EQ(c.socks_url, "http://127.0.0.1:8081");
  EXPECT_FALSE(c.enabled);
  EXPECT_TRUE(c.enable_socks5);
  EXPECT_TRUE(c.enable_socks5_udp);
  EXPECT_TRUE(c.allow_upstream_proxy);
  EXPECT_EQ(c.mode, NetworkMode::Full);
  EXPECT_FALSE(c.dangerously_allow_non_loopback_proxy || c.dangerously_allow_all_unix_sockets ||
               c.allow_local_binding || c.mitm || c.credential_broker || c.credential_broker_plain_http);
  EXPECT_FALSE(c.domains.has_value());
  EXPECT_TRUE(c.allow_unix_sockets().empty());
  EXPECT_TRUE(c.mitm_hooks.empty());
}

TEST(Config, DenyWinsOverAllowForOnePatternAndKeepsItsFirstPosition) {
  auto c = with_entries({{"a", P::Allow}, {"b", P::Deny}, {"a", P::Deny}});
  EXPECT_FALSE(c.domain_entries(P::Allow).has_value());
  EXPECT_EQ(c.domain_entries(P::Deny), (std::vector<std::string>{"a", "b"}));

  auto cased = with_entries({{"Alpha", P::Allow}, {"alpha", P::Allow}});
  EXPECT_EQ(cased.domain_entries(P::Allow), (std::vector<std::string>{"Alpha", "alpha"}));
  EXPECT_FALSE(NetworkProxyConfig().domain_entries(P::Allow).has_value());
}

TEST(Config, SetDomainEntriesReplacesOnePermissionAndDropsDuplicates) {
  auto c = with_entries({{"x", P::Deny}, {"z", P::Allow}});
  set_domain_entries(c, {"x", "x", "y"}, P::Allow);
  ASSERT_TRUE(c.domains.has_value());
  EXPECT_EQ(c.domains->entries,
            (std::vector<NetworkDomainPermissionEntry>{{"x", P::Deny}, {"x", P::Allow}, {"y", P::Allow}}));
  set_domain_entries(c, {}, P::Allow);
  set_domain_entries(c, {}, P::Deny);
  EXPECT_FALSE(c.domains.has_value());
}

TEST(Config, AllowedUnixSocketsAreSortedAndSkipOtherPermissions) {
  NetworkProxyConfig c;
  c.allow_unix_sockets_map = std::map<std::string, UnixSocketPermission>{
      {"/tmp/b", kUnixSocketAllow}, {"/tmp/a", kUnixSocketAllow}, {"/tmp/c", 1}};
  EXPECT_EQ(c.allow_unix_sockets(), (std::vector<std::string>{"/tmp/a", "/tmp/b"}));
}

TEST(Config, UnixSocketPathsAreNormalisedLexically) {
  auto ok = ValidatedUnixSocketPath::parse("/var/run/../tmp//x.sock/");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->path(), "/var/tmp/x.sock");
  EXPECT_EQ(ValidatedUnixSocketPath::parse("/../..")->path(), "/");
  for (std::string bad : {"~/x.sock", "", "rel/x.sock"}) {
    auto r = ValidatedUnixSocketPath::parse(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), "expected an absolute path, got " + bad);
  }
}

TEST(Config, UnixSocketAllowlistNamesTheFirstBadIndex) {
  NetworkProxyConfig c;
  c.allow_unix_sockets_map = std::map<std::string, UnixSocketPermission>{{"/ok", 0}, {"relative", 0}, {"~home", 0}};
  auto st = validate_unix_socket_allowlist(c);
  ASSERT_FALSE(st.ok());
  // Sorted: "/ok", "relative", "~home".
  EXPECT_EQ(st.error().chain(), (std::vector<std::string>{"invalid network.allow_unix_sockets[1]",
                                                          "expected an absolute path, got relative"}));
}

TEST(ListenAddress, ParsesEveryAcceptedForm) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"http://127.0.0.1:3128", "127.0.0.1:3128"},
      {"127.0.0.1", "127.0.0.1:4000"},
      {"localhost:9000", "127.0.0.1:9000"},
      {"LOCALHOST:9000", "127.0.0.1:9000"},
      {"::1", "[::1]:4000"},
      {"[::1]:8080", "[::1]:8080"},
      {"proxy.example.com:7000", "127.0.0.1:7000"},
      {"http://127.0.0.1:80", "127.0.0.1:4000"},
      {"socks5h://127.0.0.1:1080", "127.0.0.1:1080"},
      {"http://127.0.0.1:99999", "127.0.0.1:4000"},
      {"  0.0.0.0:3128  ", "0.0.0.0:3128"},
      {"http://user:pw@10.0.0.1:5", "10.0.0.1:5"},
      {"garbage host:1", "127.0.0.1:1"},
      {"[fe80::1]:x", "[fe80::1]:4000"},
  };
  for (const auto& c : cases) {
    auto r = parse_proxy_address(c.text, 4000);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(format_socket_addr(*r), c.want) << c.text;
  }
}

TEST(ListenAddress, TextsWithoutAHostFail) {
  for (const char* text : {"", "   ", ":8080", "file:///x", "http://[]:1"}) {
    auto r = parse_proxy_address(text, 3128);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().message().rfind("missing host in network proxy address: ", 0), 0u) << text;
  }
  EXPECT_EQ(parse_proxy_address(" ", 1).error().message(), "missing host in network proxy address:  ");
}

TEST(ListenAddress, ErrorsNameTheKeyWithoutLeakingCredentials) {
  NetworkProxyConfig c;
  c.proxy_url = "http://user:secret@:8080/?token=abc";
  auto r = resolve_runtime(c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid network.proxy_url: http://:8080/");
  EXPECT_EQ(r.error().chain().size(), 2u);
  for (const auto& m : r.error().chain()) EXPECT_EQ(m.find("secret"), std::string::npos) << m;

  c.proxy_url = "http://127.0.0.1:1";
  c.socks_url = ":9";
  EXPECT_EQ(resolve_runtime(c).error().message(), "invalid network.socks_url: :9");
}

TEST(ListenAddress, ClampsToLoopbackAndSaysSo) {
  struct Case {
    const char* http;
    bool allow_non_loopback;
    bool unix_socket;
    const char* want;
    const char* warning;  // nullptr: none
  } cases[] = {
      {"0.0.0.0:3128", false, false, "127.0.0.1:3128",
       "HTTP proxy requested non-loopback bind (0.0.0.0:3128); clamping to 127.0.0.1:3128 (set "
       "dangerously_allow_non_loopback_proxy to override)"},
      {"0.0.0.0:3128", true, false, "0.0.0.0:3128",
       "DANGEROUS: HTTP proxy listening on non-loopback address 0.0.0.0:3128"},
      {"127.0.0.1:3128", false, false, "127.0.0.1:3128", nullptr},
      {"[::1]:3128", false, false, "[::1]:3128", nullptr},
      {"[::1]:3128", false, true, "127.0.0.1:3128", nullptr},
  };
  for (const auto& c : cases) {
    logging::ScopedCapture capture;
    NetworkProxyConfig config;
    config.proxy_url = c.http;
    config.dangerously_allow_non_loopback_proxy = c.allow_non_loopback;
    if (c.unix_socket) config.allow_unix_sockets_map = std::map<std::string, UnixSocketPermission>{{"/tmp/s", 0}};
    auto r = resolve_runtime(config);
    ASSERT_TRUE(r.ok()) << c.http;
    EXPECT_EQ(format_socket_addr(r->http_addr), c.want) << c.http;
    EXPECT_EQ(format_socket_addr(r->socks_addr), "127.0.0.1:8081");
    const auto events = capture.sink().events();
    if (c.warning) {
      ASSERT_EQ(events.size(), 1u) << c.http;
      EXPECT_EQ(events[0].level, logging::Level::Warn);
      EXPECT_EQ(events[0].message, c.warning);
    } else {
      EXPECT_TRUE(events.empty()) << c.http;
    }
  }
}

TEST(ListenAddress, UnixSocketProxyingOverridesTheDangerousSwitch) {
  logging::ScopedCapture capture;
  NetworkProxyConfig config;
  config.proxy_url = "0.0.0.0:3128";
  config.socks_url = "0.0.0.0:1080";
  config.dangerously_allow_non_loopback_proxy = true;
  config.dangerously_allow_all_unix_sockets = true;
  auto r = resolve_runtime(config);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(format_socket_addr(r->http_addr), "127.0.0.1:3128");
  EXPECT_EQ(format_socket_addr(r->socks_addr), "127.0.0.1:1080");
  EXPECT_EQ(
      capture.sink().messages(),
      (std::vector<std::string>{"DANGEROUS: HTTP proxy listening on non-loopback address 0.0.0.0:3128",
                                "DANGEROUS: SOCKS5 proxy listening on non-loopback address 0.0.0.0:1080",
                                "unix socket proxying is enabled; ignoring dangerously_allow_non_loopback_proxy and "
                                "clamping HTTP proxy to loopback",
                                "unix socket proxying is enabled; ignoring dangerously_allow_non_loopback_proxy and "
                                "clamping SOCKS5 proxy to loopback"}));
}

}  // namespace
}  // namespace quillet::network_proxy
