#include "quillet-network-proxy/src/upstream/upstream.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "common/log/log.hpp"
#include "common/testing/fixtures.hpp"
#include "common/testing/subprocess.hpp"
#include "quillet-network-proxy/testing/net_test_support.hpp"
#include "quillet-network-proxy/testing/test_support.hpp"

namespace quillet::network_proxy {
namespace {

namespace http = boost::beast::http;
using testing::addr;
using testing::FakeResolver;
using testing::IoRunner;
using testing::StateFixture;
using testing_support::ScopedEnv;

const char* kProxyVars[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"};

struct CleanProxyEnv {
  std::vector<std::unique_ptr<ScopedEnv>> saved;
  CleanProxyEnv() {
    for (const char* v : kProxyVars) saved.push_back(std::make_unique<ScopedEnv>(v, std::nullopt));
  }
};

std::string shown(const std::optional<ProxyAddress>& a) {
  if (!a) return "direct";
  return (a->scheme ? *a->scheme + "://" : std::string()) + a->authority();
}

TEST(ProxyConfig, ReadsEachPairUpperCaseFirst) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    std::string http, https, all;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, "direct", "direct", "direct", {}},
      {"empty upper case falls to lower case",
       {{"HTTP_PROXY", ""}, {"http_proxy", "http://10.1.1.1:3128"}},
       "http://10.1.1.1:3128",
       "direct",
       "direct",
       {}},
      {"blank upper case falls to lower case",
       {{"HTTP_PROXY", "   "}, {"http_proxy", "proxy.test:8080"}},
       "proxy.test:8080",
       "direct",
       "direct",
       {}},
      {"socks5 is ignored with its warning",
       {{"HTTP_PROXY", "socks5://127.0.0.1:1080"}, {"http_proxy", "http://p.test:1"}},
       "http://p.test:1",
       "direct",
       "direct",
       {"ignoring HTTP_PROXY: non-http proxy protocol"}},
      {"upper case wins",
       {{"HTTPS_PROXY", "https://a.test:443"}, {"https_proxy", "http://b.test:1"}},
       "direct",
       "https://a.test:443",
       "direct",
       {}},
      {"no scheme, no port", {{"ALL_PROXY", "gate.test"}}, "direct", "direct", "gate.test:80", {}},
      {"invalid address",
       {{"ALL_PROXY", "http://bad host:1"}},
       "direct",
       "direct",
       "direct",
       {"ignoring ALL_PROXY: invalid proxy address (invalid host)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CleanProxyEnv clean;
    std::vector<std::unique_ptr<ScopedEnv>> set;
    for (const auto& [k, v] : c.env) set.push_back(std::make_unique<ScopedEnv>(k, v));
    logging::ScopedCapture capture;
    const auto config = ProxyConfig::from_env();
    EXPECT_EQ(shown(config.http_upstream), c.http);
    EXPECT_EQ(shown(config.https_upstream), c.https);
    EXPECT_EQ(shown(config.all_upstream), c.all);
    EXPECT_EQ(capture.sink().messages(kUpstreamTarget), c.warnings);
  }
}

TEST(ProxyConfig, RoutesByTargetAndProtocol) {
  ProxyConfig only_http;
  only_http.http_upstream = ProxyAddress{"http", "up.test", 3128};
  ProxyConfig only_https;
  only_https.https_upstream = ProxyAddress{"http", "secure.test", 3129};
  ProxyConfig all;
  all.all_upstream = ProxyAddress{std::nullopt, "all.test", 1};
  ProxyConfig both = only_http;
  both.https_upstream = only_https.https_upstream;
  struct Case {
    const ProxyConfig* config;
    const char* host;
    bool secure;
    std::string route;
  };
  const std::vector<Case> cases = {
      {&only_http, "example.com", true, "http://up.test:3128"},
      {&only_https, "example.com", false, "direct"},
      {&both, "example.com", true, "http://secure.test:3129"},
      {&both, "example.com", false, "http://up.test:3128"},
      {&all, "127.0.0.1", false, "direct"},
      {&all, "10.0.0.5", true, "direct"},
      {&all, "::1", false, "direct"},
      {&all, "LOCALHOST.", false, "direct"},
      {&all, "api.localhost", false, "all.test:1"},
      {&all, "8.8.8.8", false, "all.test:1"},
  };
  for (const auto& c : cases) { EXPECT_EQ(shown(c.config->proxy_for_target(c.host, c.secure)), c.route) << c.host; }
}

// A tinyproxy on loopback, started for one test.
class Tinyproxy {
 public:
  Tinyproxy() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::close(fd);
    const std::string conf =
        dir_.write("tinyproxy.conf", "User nobody\nGroup nogroup\nPort " + std::to_string(port_) +
                                         "\nListen 127.0.0.1\nTimeout 5\nAllow 127.0.0.1\nLogLevel Critical\n"
                                         "MaxClients 20\n");
    child_ = std::make_unique<testing_support::Child>(std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", conf});
    for (int i = 0; i < 100 && !testing::port_accepts(port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  unsigned short port() const { return port_; }

 private:
  testing_support::TempDir dir_;
  unsigned short port_ = 0;
  std::unique_ptr<testing_support::Child> child_;
};

Request get(std::string target) {
  Request r{http::verb::get, target, 11};
  return r;
}

TEST(UpstreamClient, RoutesThroughTheEnvironmentsHttpProxy) {
  if (::access("/usr/bin/tinyproxy", X_OK) != 0) GTEST_SKIP() << "tinyproxy is not installed";
  Tinyproxy proxy;
  CleanProxyEnv clean;
  ScopedEnv http_proxy("HTTP_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port()));
  IoRunner io;
  StateFixture fx;
  auto state = fx.make(testing::config_with({"origin.test"}));
  logging::ScopedCapture capture;
  auto client = UpstreamClient::from_env_proxy(state);
  auto response = io.run(client.serve(get("http://origin.test/x")));
  ASSERT_TRUE(response.ok()) << response.error().message();
  // tinyproxy cannot reach the name, and says so itself: the request went through it.
  EXPECT_EQ(response->result_int(), 500u);
  EXPECT_NE(std::string((*response)[http::field::server]).find("tinyproxy"), std::string::npos);
  const auto lines = capture.sink().messages(kUpstreamTarget);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(),
            "HTTP upstream route selected (target=origin.test:80, route=upstream_proxy, proxy=127.0.0.1:" +
                std::to_string(proxy.port()) + ")");
  // The policy connector never looked the name up: the proxy resolves it.
  EXPECT_EQ(fx.resolver->lookups, 0);
}

TEST(UpstreamClient, DirectToAnAllowedLoopbackOrigin) {
  CleanProxyEnv clean;
  testing::LoopbackOrigin origin("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  IoRunner io;
  StateFixture fx;
  auto state = fx.make(testing::config_with({"127.0.0.1"}));
  logging::ScopedCapture capture;
  auto response = io.run(
      UpstreamClient::direct(state).serve(get("http://127.0.0.1:" + std::to_string(origin.port()) + "/path?q=1")));
  ASSERT_TRUE(response.ok()) << response.error().message();
  EXPECT_EQ(response->body(), "hello");
  ASSERT_EQ(origin.received().size(), 1u);
  // The origin sees an origin-form target.
  EXPECT_EQ(origin.received()[0].rfind("GET /path?q=1 HTTP/1.1\r\n", 0), 0u) << origin.received()[0];
  const auto lines = capture.sink().messages(kUpstreamTarget);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "HTTP upstream route selected (target=127.0.0.1:" + std::to_string(origin.port()) + ", route=direct)");
  EXPECT_EQ(lines[1].rfind("HTTP upstream connection established (target=127.0.0.1:", 0), 0u);
  EXPECT_EQ(lines[2].rfind("HTTP upstream response headers received (target=", 0), 0u);
}

// An origin that closes without a byte of an answer has not answered: the
// request fails (the proxy's client then gets its 502), rather than passing
// on an answer without a head, which an HTTP/2 client never hears of.
TEST(UpstreamClient, AnOriginClosingBeforeAnyAnswerIsAFailure) {
  CleanProxyEnv clean;
  testing::LoopbackOrigin origin("");
  IoRunner io;
  StateFixture fx;
  auto state = fx.make(testing::config_with({"127.0.0.1"}));
  auto response =
      io.run(UpstreamClient::direct(state).serve(get("http://127.0.0.1:" + std::to_string(origin.port()) + "/")));
  ASSERT_FALSE(response.ok()) << response->result_int();
  EXPECT_EQ(response.error().chain().back(), "connection closed before an answer");
}

TEST(UpstreamClient, RefusedDialIsAConnectionFailure) {
  CleanProxyEnv clean;
  IoRunner io;
  StateFixture fx;
  auto state = fx.make(testing::config_with({"example.com"}));
  logging::ScopedCapture capture;
  auto response = io.run(UpstreamClient::direct(state).serve(get("http://10.0.0.5/")));
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().chain().back(), "network target rejected by policy");
  const auto lines = capture.sink().messages(kUpstreamTarget);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].rfind("HTTP upstream connection failed (target=10.0.0.5:80, elapsed_ms=", 0), 0u);
}

// A throwaway CA and a server certificate for one name, made with the
// openssl tool.
struct TestPki {
  testing_support::TempDir dir;
  std::string ca_pem, cert, key;
  explicit TestPki(const std::string& name) {
    auto run = [](std::vector<std::string> argv) {
      auto r = testing_support::run(argv);
      if (r.exit_code != 0) throw std::runtime_error("openssl failed: " + r.err);
    };
    const std::string ca_key = dir / "ca.key", ca = dir / "ca.pem";
    run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", ca_key, "-out", ca, "-days", "1", "-subj", "/CN=Test Root"});
    key = dir / "srv.key";
    cert = dir / "srv.pem";
    const std::string csr = dir / "srv.csr";
    run({"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key,
         "-out", csr, "-subj", "/CN=" + name});
    const std::string ext = dir.write("ext.cnf", "subjectAltName=DNS:" + name + "\n");
    run({"/usr/bin/openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert,
         "-days", "1", "-extfile", ext});
    std::ifstream in(ca);
    ca_pem.assign(std::istreambuf_iterator<char>(in), {});
  }
};

unsigned short free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct SServer {
  unsigned short port = free_port();
  std::unique_ptr<testing_support::Child> child;
  SServer(const TestPki& pki, const std::string& version_flag) {
    child = std::make_unique<testing_support::Child>(std::vector<std::string>{
        // Line-buffered, so its report of the client's hello reaches us.
        "/usr/bin/stdbuf", "-oL", "/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
        "-cert", pki.cert, "-key", pki.key, "-alpn", "http/1.1", "-www", version_flag});
    for (int i = 0; i < 100 && !testing::port_accepts(port); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Lines the server printed, until one containing `needle` or a pause.
  bool saw(const std::string& needle) {
    while (auto line = child->read_line(std::chrono::milliseconds(2000))) {
      if (line->find(needle) != std::string::npos) return true;
    }
    return false;
  }
};

struct TlsCase {
  IoRunner io;
  StateFixture fx;
  NetworkProxyState state;
  TlsCase() {
    auto config = testing::config_with({"good.test", "bad.test"});
    config.allow_local_binding = true;  // the test server is on loopback
    fx.resolver->entries["good.test"] = {FakeResolver::Behaviour::Answer, {addr("127.0.0.1")}};
    fx.resolver->entries["bad.test"] = {FakeResolver::Behaviour::Answer, {addr("127.0.0.1")}};
    state = fx.make(config);
  }
  common::Result<Response> fetch(const TestPki& pki, const std::string& host, unsigned short port) {
    auto client = UpstreamClient::from_env_proxy_with_tls_root_store(state, TlsRootStore{pki.ca_pem});
    return io.run(client.serve(get("https://" + host + ":" + std::to_string(port) + "/")));
  }
};

TEST(UpstreamTls, OffersH2ThenHttp11AndVerifiesTheChain) {
  CleanProxyEnv clean;
  TestPki pki("good.test");
  SServer server(pki, "-tls1_2");
  TlsCase tc;
  auto response = tc.fetch(pki, "good.test", server.port);
  ASSERT_TRUE(response.ok()) << common::report(response.error());
  EXPECT_EQ(response->result_int(), 200u);
  EXPECT_TRUE(server.saw("ALPN protocols advertised by the client: h2, http/1.1"));
}

TEST(UpstreamTls, RefusesACertificateForAnotherHost) {
  CleanProxyEnv clean;
  TestPki pki("good.test");
  SServer server(pki, "-tls1_3");
  TlsCase tc;
  auto response = tc.fetch(pki, "bad.test", server.port);
  ASSERT_FALSE(response.ok());
  const auto chain = response.error().chain();
  EXPECT_NE(std::find(chain.begin(), chain.end(), "TLS handshake failed"), chain.end());
  EXPECT_EQ(chain.back(), "hostname mismatch");
}

TEST(UpstreamTls, RefusesTls11) {
  CleanProxyEnv clean;
  TestPki pki("good.test");
  SServer server(pki, "-tls1_1");
  TlsCase tc;
  auto response = tc.fetch(pki, "good.test", server.port);
  ASSERT_FALSE(response.ok());
  const auto chain = response.error().chain();
  EXPECT_NE(std::find(chain.begin(), chain.end(), "TLS handshake failed"), chain.end());
}

TEST(UpstreamTls, CompiledInRootsAreThePublicBundle) {
  const auto& roots = default_root_store();
  EXPECT_GT(std::count(roots.pem.begin(), roots.pem.end(), '\n'), 1000);
  auto ctx = make_client_tls_context(roots);
  EXPECT_TRUE(ctx.ok());
}

}  // namespace
}  // namespace quillet::network_proxy
