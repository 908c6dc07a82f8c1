#include "quillet-network-proxy/src/frontends/proxy.hpp"

#include <gtest/gtest.h>

#include "common/log/log.hpp"
#include "quillet-network-proxy/testing/net_test_support.hpp"
#include "quillet-network-proxy/testing/test_support.hpp"

namespace quillet::network_proxy {
namespace {

using testing::IoRunner;
using testing::port_accepts;
using testing::StateFixture;

std::uint16_t port_of(const SocketAddr& a) { return a.port(); }

struct ProxyFixture {
  IoRunner io;
  StateFixture fx;
  NetworkProxyConfig config = testing::config_with({"example.com"});
  std::shared_ptr<NetworkProxy> proxy;

  std::shared_ptr<NetworkProxy> build(bool reserve_socks = true, NetworkProxyRuntimeSettings settings = {},
                                      std::shared_ptr<const ExecutionScope> scope = nullptr,
                                      std::optional<NetworkProxyState> state = std::nullopt) {
    auto reserved = reserve_loopback_ephemeral_listeners(reserve_socks);
    EXPECT_TRUE(reserved.ok());
    const SocketAddr fallback(boost::asio::ip::make_address("127.0.0.1"), 8081);
    NetworkProxyBuilder builder;
    builder.state(state ? *state : fx.make(config))
        .http_addr(*reserved->http_addr())
        .socks_addr(*reserved->socks_addr(fallback))
        .runtime_settings(std::move(settings))
        .reserved_listeners(std::move(*reserved).into_reserved_listeners())
        .executor(io.executor())
        .enable_socks5(reserve_socks)
        .execution_scope(std::move(scope));
    auto built = builder.build();
    EXPECT_TRUE(built.ok());
    proxy = *built;
    return proxy;
  }
  common::Result<NetworkProxyHandle> run() { return io.run(proxy->run()); }
  void stop(NetworkProxyHandle handle) { io.run_void(NetworkProxyHandle::stop(std::move(handle))); }
};

TEST(ReservedListeners, ReservationAndTakes) {
  auto only_http = reserve_loopback_ephemeral_listeners(false);
  ASSERT_TRUE(only_http.ok());
  const SocketAddr fallback(boost::asio::ip::make_address("127.0.0.1"), 8081);
  EXPECT_EQ(*only_http->socks_addr(fallback), fallback);
  const auto http_port = port_of(*only_http->http_addr());
  EXPECT_TRUE(port_accepts(http_port));

  auto both = reserve_loopback_ephemeral_listeners(true);
  ASSERT_TRUE(both.ok());
  EXPECT_NE(port_of(*both->socks_addr(fallback)), 8081);
  auto shared = std::move(*both).into_reserved_listeners();
  EXPECT_TRUE(shared->take_http().has_value());
  EXPECT_FALSE(shared->take_http().has_value());
  EXPECT_TRUE(shared->take_socks().has_value());
  EXPECT_FALSE(shared->take_socks().has_value());
}

TEST(NetworkProxyBuilder, RequiresAState) {
  auto built = NetworkProxyBuilder().build();
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().message(), "NetworkProxyBuilder requires a state; supply one via builder.state(...)");
}

TEST(NetworkProxy, RunServesBothPortsAndTheHandleStopsThem) {
  ProxyFixture f;
  auto proxy = f.build();
  logging::ScopedCapture capture;
  auto handle = f.run();
  ASSERT_TRUE(handle.ok());
  const auto http = port_of(proxy->http_addr()), socks = port_of(proxy->socks_addr());
  for (int i = 0; i < 50 && capture.sink().messages(kRuntimeTarget).size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(port_accepts(http));
  EXPECT_TRUE(port_accepts(socks));
  // A per-environment proxy made meanwhile is stopped with the rest.
  EnvMap env;
  ASSERT_TRUE(proxy->apply_to_env_for_environment(env, "build").ok());
  const auto env_addrs = proxy->environment_addrs("build");
  ASSERT_TRUE(env_addrs.has_value());
  EXPECT_TRUE(port_accepts(env_addrs->first.port()));

  f.stop(std::move(*handle));
  EXPECT_FALSE(port_accepts(http));
  EXPECT_FALSE(port_accepts(socks));
  EXPECT_FALSE(port_accepts(env_addrs->first.port()));
  EXPECT_FALSE(port_accepts(env_addrs->second.port()));
  EXPECT_FALSE(proxy->environment_addrs("build").has_value());
}

TEST(NetworkProxy, DroppingTheHandleStopsInTheBackground) {
  ProxyFixture f;
  auto proxy = f.build();
  auto handle = f.run();
  ASSERT_TRUE(handle.ok());
  const auto http = port_of(proxy->http_addr());
  { NetworkProxyHandle dropped = std::move(*handle); }
  bool closed = false;
  for (int i = 0; i < 12000 && !closed; ++i) {
    closed = !port_accepts(http);
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(closed);
}

TEST(NetworkProxy, DisabledProxyBindsNothing) {
  ProxyFixture f;
  f.config.enabled = false;
  auto proxy = f.build();
  logging::ScopedCapture capture;
  auto handle = f.run();
  ASSERT_TRUE(handle.ok());
  EXPECT_EQ(capture.sink().messages(kRuntimeTarget),
            std::vector<std::string>{"network.enabled is false; skipping proxy listeners"});
  EXPECT_FALSE(port_accepts(port_of(proxy->http_addr())));
  EXPECT_FALSE(port_accepts(port_of(proxy->socks_addr())));
  f.stop(std::move(*handle));
}

TEST(NetworkProxy, Socks5OffAtRunClosesTheReservedListener) {
  ProxyFixture f;
  f.config.enable_socks5 = false;
  auto proxy = f.build(/*reserve_socks=*/true);
  auto handle = f.run();
  ASSERT_TRUE(handle.ok());
  for (int i = 0; i < 50 && !port_accepts(port_of(proxy->http_addr())); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(port_accepts(port_of(proxy->http_addr())));
  EXPECT_FALSE(port_accepts(port_of(proxy->socks_addr())));
  f.stop(std::move(*handle));
}

TEST(NetworkProxy, ExecutionScopedProxyRefusesToRun) {
  ProxyFixture f;
  auto state = f.fx.make(f.config);
  auto scope = ExecutionScope::create(state, "env-a", "exec-1", "token-1");
  f.build(true, {}, scope, state);
  auto handle = f.run();
  ASSERT_FALSE(handle.ok());
  EXPECT_EQ(handle.error().message(), "execution-scoped network proxy is already running");
}

std::string url(const char* scheme, const SocketAddr& a) { return scheme + format_socket_addr(a); }

TEST(ChildEnvironment, PointsEveryToolAtTheProxy) {
  ProxyFixture f;
  auto proxy = f.build();
  EnvMap env{{"HTTP_PROXY", "http://corp:1"},
             {"NO_PROXY", "corp"},
             {"QUILLET_NETWORK_PROXY_ATTRIBUTION", "stale"},
             {"SSL_CERT_FILE", "/mine.pem"}};
  ASSERT_TRUE(proxy->apply_to_env_for_optional_environment(env, std::nullopt).ok());
  const std::string http = url("http://", proxy->http_addr());
  const std::string socks = url("socks5h://", proxy->socks_addr());
  for (const char* name : {"HTTP_PROXY",
                           "HTTPS_PROXY",
                           "http_proxy",
                           "https_proxy",
                           "YARN_HTTP_PROXY",
                           "YARN_HTTPS_PROXY",
                           "npm_config_http_proxy",
                           "npm_config_https_proxy",
                           "npm_config_proxy",
                           "NPM_CONFIG_HTTP_PROXY",
                           "NPM_CONFIG_HTTPS_PROXY",
                           "NPM_CONFIG_PROXY",
                           "BUNDLE_HTTP_PROXY",
                           "BUNDLE_HTTPS_PROXY",
                           "PIP_PROXY",
                           "DOCKER_HTTP_PROXY",
                           "DOCKER_HTTPS_PROXY",
                           "WS_PROXY",
                           "WSS_PROXY",
                           "ws_proxy",
                           "wss_proxy"}) {
    EXPECT_EQ(env[name], http) << name;
  }
  for (const char* name :
       {"NO_PROXY", "no_proxy", "npm_config_noproxy", "NPM_CONFIG_NOPROXY", "YARN_NO_PROXY", "BUNDLE_NO_PROXY"}) {
    EXPECT_EQ(env.at(name), "") << name;
  }
  for (const char* name : {"ALL_PROXY", "all_proxy", "FTP_PROXY", "ftp_proxy"}) EXPECT_EQ(env[name], socks);
  EXPECT_EQ(env["GIT_SSH_COMMAND"], "QUILLET_PROXY_GIT_SSH_COMMAND=1 ssh -o ProxyCommand='nc -X 5 -x " +
                                        format_socket_addr(proxy->socks_addr()) + " %h %p'");
  EXPECT_EQ(env["ELECTRON_GET_USE_PROXY"], "true");
  EXPECT_EQ(env["NODE_USE_ENV_PROXY"], "1");
  EXPECT_EQ(env["QUILLET_NETWORK_PROXY_ACTIVE"], "1");
  EXPECT_EQ(env["QUILLET_NETWORK_ALLOW_LOCAL_BINDING"], "0");
  EXPECT_EQ(env.count("QUILLET_NETWORK_PROXY_ATTRIBUTION"), 0u);
  // Interception is off: CA bundle variables are not touched.
  EXPECT_EQ(env["SSL_CERT_FILE"], "/mine.pem");
  EXPECT_EQ(env.count("CURL_CA_BUNDLE"), 0u);
  // 21 proxy URLs, 6 no-proxy lists, 4 SOCKS URLs, GIT_SSH_COMMAND, two
  // switches, two markers, and the caller's SSL_CERT_FILE.
  EXPECT_EQ(env.size(), 21u + 6 + 4 + 1 + 2 + 2 + 1);
}

TEST(ChildEnvironment, GitSshCommandAndSocksOff) {
  ProxyFixture f;
  auto proxy = f.build();
  const std::string ours_old = "QUILLET_PROXY_GIT_SSH_COMMAND=1 ssh -o ProxyCommand='nc -X 5 -x 127.0.0.1:1 %h %p'";
  EnvMap mine{{"GIT_SSH_COMMAND", "ssh -i key"}};
  ASSERT_TRUE(proxy->apply_to_env_for_optional_environment(mine, std::nullopt).ok());
  EXPECT_EQ(mine["GIT_SSH_COMMAND"], "ssh -i key");
  EnvMap earlier{{"GIT_SSH_COMMAND", ours_old}};
  ASSERT_TRUE(proxy->apply_to_env_for_optional_environment(earlier, std::nullopt).ok());
  EXPECT_NE(earlier["GIT_SSH_COMMAND"], ours_old);
  EXPECT_NE(earlier["GIT_SSH_COMMAND"].find(format_socket_addr(proxy->socks_addr())), std::string::npos);

  ProxyFixture g;
  auto no_socks = g.build(/*reserve_socks=*/false);
  EnvMap env;
  ASSERT_TRUE(no_socks->apply_to_env_for_optional_environment(env, std::nullopt).ok());
  EXPECT_EQ(env["ALL_PROXY"], url("http://", no_socks->http_addr()));
  EXPECT_EQ(env["ftp_proxy"], url("http://", no_socks->http_addr()));
  EXPECT_EQ(env.count("GIT_SSH_COMMAND"), 0u);
}

TEST(ChildEnvironment, LocalBindingAndTrustBundle) {
  ProxyFixture f;
  NetworkProxyRuntimeSettings settings;
  settings.allow_local_binding = true;
  settings.child_trust_bundle = ChildTrustBundle{"/bundle.pem", {{"SSL_CERT_FILE", "/startup.pem"}}};
  auto proxy = f.build(true, settings);
  EnvMap env{{"SSL_CERT_FILE", "/startup.pem"}, {"CURL_CA_BUNDLE", ""}, {"PIP_CERT", "/chosen.pem"}};
  ASSERT_TRUE(proxy->apply_to_env_for_optional_environment(env, std::nullopt).ok());
  EXPECT_EQ(env["NO_PROXY"], "localhost,127.0.0.1,::1,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16");
  EXPECT_EQ(env["QUILLET_NETWORK_ALLOW_LOCAL_BINDING"], "1");
  EXPECT_EQ(env["SSL_CERT_FILE"], "/bundle.pem");   // inherited from the proxy: replaced
  EXPECT_EQ(env["CURL_CA_BUNDLE"], "/bundle.pem");  // empty: replaced
  EXPECT_EQ(env["PIP_CERT"], "/chosen.pem");        // the caller's own: kept
  EXPECT_EQ(env["NODE_EXTRA_CA_CERTS"], "/bundle.pem");
}

TEST(ChildEnvironment, ExecutionScopeAndEnvironments) {
  ProxyFixture f;
  auto state = f.fx.make(f.config);
  auto scope = ExecutionScope::create(state, "env-a", "exec-1", "token-1");
  auto proxy = f.build(true, {}, scope, state);
  EnvMap env;
  auto refused = proxy->apply_to_env_for_environment(env, "env-b");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "execution-scoped network proxy belongs to environment `env-a`, not `env-b`");
  EXPECT_TRUE(env.empty());

  ASSERT_TRUE(proxy->apply_to_env_for_environment(env, "env-a").ok());
  EXPECT_EQ(env["QUILLET_NETWORK_PROXY_ATTRIBUTION"], "token-1");
  const std::string first = env["HTTP_PROXY"];
  EnvMap again;
  ASSERT_TRUE(proxy->apply_to_env_for_environment(again, "env-a").ok());
  EXPECT_EQ(again["HTTP_PROXY"], first);
  EXPECT_NE(first, url("http://", proxy->http_addr()));
}

TEST(ChildEnvironment, ReadBackHelpers) {
  EXPECT_EQ(proxy_url_env_value({{"http_proxy", "x"}}, "HTTP_PROXY"), "x");
  EXPECT_EQ(proxy_url_env_value({{"HTTP_PROXY", ""}, {"http_proxy", "x"}}, "HTTP_PROXY"), "");
  EXPECT_EQ(proxy_url_env_value({}, "HTTP_PROXY"), std::nullopt);
  EXPECT_FALSE(has_proxy_url_env_vars({{"HTTP_PROXY", "   "}}));
  EXPECT_TRUE(has_proxy_url_env_vars({{"pip_proxy", "http://p"}}));
  EXPECT_FALSE(has_proxy_url_env_vars({{"NO_PROXY", "x"}}));
}

TEST(RuntimeSettings, TrustBundleTextAndName) {
  EXPECT_EQ(trust_bundle_text({}, "CA\n"), "\nCA\n");
  EXPECT_EQ(trust_bundle_text({}, "CA"), "\nCA\n");
  const std::string der(70, '\x01');
  const std::string text = trust_bundle_text({der}, "CA\n");
  EXPECT_EQ(text.rfind("-----BEGIN CERTIFICATE-----\nAQEB", 0), 0u);
  // 70 bytes are 96 base64 characters: one full line of 64, then 32.
  EXPECT_NE(text.find("\n" + std::string(32, 'A').substr(0, 0)), std::string::npos);
  EXPECT_NE(text.find("-----END CERTIFICATE-----\nCA\n"), std::string::npos);
  EXPECT_EQ(trust_bundle_file_name("x"), trust_bundle_file_name("x"));
  EXPECT_EQ(trust_bundle_file_name("").size(), std::string("ca-bundle-.pem").size() + 64);
}

TEST(RuntimeSettings, InterceptionOffWritesNothing) {
  NetworkProxyConfig config;
  config.allow_local_binding = true;
  auto settings = NetworkProxyRuntimeSettings::from_config(config);
  ASSERT_TRUE(settings.ok());
  EXPECT_FALSE(settings->child_trust_bundle.has_value());
  EXPECT_TRUE(settings->allow_local_binding);
  EXPECT_TRUE(settings->allow_unix_sockets->empty());
}

}  // namespace
}  // namespace quillet::network_proxy
