// Interception end to end: curl, trusting only the children's trust bundle,
// goes through the proxy's front ends to a TLS origin on loopback whose own
// authority the proxy learnt from its startup environment, as a real
// deployment would.
//
// Hooks and limited mode intercept port 443 only, which a test cannot bind.
// The proxy's upstream requests therefore leave through an upstream proxy
// named in its environment (as a corporate one would be): a small CONNECT
// relay that takes origin.test:443 to the origin's real port.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "common/log/log.hpp"
#include "common/testing/fixtures.hpp"
#include "common/testing/subprocess.hpp"
#include "common/testing/text_shape.hpp"
#include "quillet-network-proxy/src/core/cert_builder.hpp"
#include "quillet-network-proxy/src/core/certs.hpp"
#include "quillet-network-proxy/src/core/credential_broker.hpp"
#include "quillet-network-proxy/src/core/mitm.hpp"
#include "quillet-network-proxy/src/core/runtime_settings.hpp"
#include "quillet-network-proxy/src/core/state.hpp"
#include "quillet-network-proxy/src/frontends/listeners.hpp"
#include "quillet-network-proxy/src/frontends/socks5.hpp"
#include "quillet-network-proxy/src/transport/byte_stream.hpp"
#include "quillet-network-proxy/testing/net_test_support.hpp"
#include "quillet-network-proxy/testing/test_support.hpp"
#include "quillet-network-proxy/testing/tls_test_peers.hpp"

namespace quillet::network_proxy {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using testing::IoRunner;
using testing::OriginPki;

constexpr const char* kOriginHost = "origin.test";
constexpr const char* kTokenVariable = "QUILLET_ACCEPTANCE_ORIGIN_TOKEN";

// Everything the proxy reads from its environment at start, set before any
// test builds one: the agent-tooling home, the origin's authority as a
// startup CA bundle and the secret a hook injects. The upstream proxy is set
// by each relay.
class AcceptanceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    home = std::make_unique<testing_support::TempDir>();
    pki = std::make_unique<OriginPki>(kOriginHost);
    origin_ca_file = home->write("origin-ca.pem", x509_to_pem(pki->ca.get()));
    ::setenv("QUILLET_HOME", home->path().c_str(), 1);
    ::setenv("SSL_CERT_FILE", origin_ca_file.c_str(), 1);
    ::setenv(kTokenVariable, "s3cret-token", 1);
    for (const char* v :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) {
      ::unsetenv(v);
    }
  }
  void TearDown() override {
    pki.reset();
    home.reset();
  }
  static inline std::unique_ptr<testing_support::TempDir> home;
  static inline std::unique_ptr<OriginPki> pki;
  static inline std::string origin_ca_file;
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new AcceptanceEnvironment);

// Closes and drops a listener on its loop's thread, before the loop goes.
void close_on_loop(IoRunner& io, std::shared_ptr<tcp::acceptor>& acceptor) {
  std::promise<void> closed;
  asio::post(io.executor(), [&] {
    boost::system::error_code ec;
    acceptor->close(ec);
    acceptor.reset();
    closed.set_value();
  });
  closed.get_future().wait();
}

// The relay, named as the proxy's upstream in its environment.
class ConnectRelay : public testing::ConnectRelay {
 public:
  explicit ConnectRelay(std::uint16_t origin_port) : testing::ConnectRelay(origin_port) {
    ::setenv("HTTPS_PROXY", fmt::format("http://127.0.0.1:{}", port()).c_str(), 1);
  }
  ~ConnectRelay() { ::unsetenv("HTTPS_PROXY"); }
};

// Many times the proxy's buffers and the HTTP/2 windows.
const std::string& bulk_body() {
  static const std::string body = [] {
    std::string b(8 << 20, '\0');
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
    return b;
  }();
  return body;
}

// An HTTPS origin on 127.0.0.1 (HTTP/1.1 only): answers every request with
// what it saw and keeps the requests; "/allowed/bulk" answers the bulk body,
// "/upload/bulk" says whether the bulk body arrived as sent. "/upload/early"
// answers 413 from the head alone, reading none of the body, then holds the
// connection open without reading ("/upload/early/keep") or closes it.
class TlsOrigin {
 public:
  TlsOrigin() : io_(std::make_unique<IoRunner>()), ssl_(asio::ssl::context::tls_server) {
    SSL_CTX_use_certificate(ssl_.native_handle(), AcceptanceEnvironment::pki->leaf.get());
    SSL_CTX_use_PrivateKey(ssl_.native_handle(), AcceptanceEnvironment::pki->key.get());
    acceptor_ = std::make_shared<tcp::acceptor>(io_->executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor_->local_endpoint().port();
    asio::co_spawn(io_->executor(), accept_loop(), asio::detached);
  }
  ~TlsOrigin() {
    close_on_loop(*io_, acceptor_);
    io_.reset();
  }
  std::uint16_t port() const { return port_; }
  std::vector<Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor_->async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(acceptor_->get_executor(), serve(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket socket) {
    socket.set_option(tcp::no_delay(true));
    asio::ssl::stream<tcp::socket> stream(std::move(socket), ssl_);
    boost::system::error_code ec;
    co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(std::uint64_t(64) << 20);
      co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      if (parser.get().target().starts_with("/upload/early")) {
        co_await answer_early(stream, parser.get().target() == "/upload/early/keep");
        co_return;
      }
      co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      Request request = parser.release();
      std::string target(request.target());
      Response response{http::status::ok, request.version()};
      response.set(http::field::content_type, "text/plain");
      if (target.starts_with("/allowed/bulk")) {
        response.body() = bulk_body();
      } else {
        response.body() = fmt::format("origin saw {} {}", std::string(request.method_string()), target);
      }
      if (target.starts_with("/upload/bulk")) {
        response.body() += fmt::format(" with {} bytes, {}", request.body().size(),
                                       request.body() == bulk_body() ? "as sent" : "changed");
        request.body().clear();  // kept small
      }
      {
        std::lock_guard lock(mu_);
        requests_.push_back(request);
      }
      response.keep_alive(request.keep_alive());
      response.prepare_payload();
      co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !request.keep_alive()) co_return;
    }
  }

  static asio::awaitable<void> answer_early(asio::ssl::stream<tcp::socket>& stream, bool keep) {
    Response response{http::status::payload_too_large, 11};
    response.set(http::field::content_type, "text/plain");
    response.body() = "too large for this origin";
    response.prepare_payload();
    boost::system::error_code ec;
    co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !keep) co_return;  // closed with the body unread
    // Open, and reading nothing, until the proxy lets go or the test ends.
    asio::steady_timer held(co_await asio::this_coro::executor);
    held.expires_after(std::chrono::minutes(10));
    co_await held.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  std::unique_ptr<IoRunner> io_;
  asio::ssl::context ssl_;
  std::shared_ptr<tcp::acceptor> acceptor_;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::vector<Request> requests_;
};

struct ProxyOptions {
  NetworkMode mode = NetworkMode::Full;
  // The test seam for body logging: the state as built, with inspection on.
  bool inspect = false;
  // Hooks make every tunnel to the origin intercepted; without them only a
  // brokered credential for the origin does, and only for TLS traffic.
  bool hooks = true;
};

enum class Front { Http, Socks5 };
const Front kFronts[] = {Front::Http, Front::Socks5};
std::string name(Front f) { return f == Front::Http ? "http" : "socks5"; }

// The proxy with interception on, on its HTTP and SOCKS5 listeners; the
// children's trust bundle is the one curl trusts.
class InterceptingProxy {
 public:
  explicit InterceptingProxy(ProxyOptions options = {}) : io_(std::make_unique<IoRunner>()) {
    NetworkProxyConfig config = testing::config_with({kOriginHost});
    config.mode = options.mode;
    config.mitm = true;
    config.credential_broker = !options.hooks;
    if (!options.hooks) config.varnoa_api_host = kOriginHost;
    MitmHookConfig hook;
    hook.host = kOriginHost;
    hook.match.methods = {"GET", "POST"};
    hook.match.path_prefixes = {"/allowed", "/upload"};
    hook.actions.strip_request_headers = {"x-remove-me"};
    InjectedHeaderConfig inject;
    inject.name = "authorization";
    inject.secret_env_var = kTokenVariable;
    inject.prefix = "Bearer ";
    hook.actions.inject_request_headers = {inject};
    if (options.hooks) config.mitm_hooks = {hook};

    auto settings = NetworkProxyRuntimeSettings::from_config(config);
    if (!settings.ok()) throw std::runtime_error(settings.error().message());
    bundle_ = settings->child_trust_bundle->path;

    const bool inspect = options.inspect;
    auto built = build_config_state(
        config, {}, [inspect](bool allow_upstream_proxy) -> common::Result<std::shared_ptr<const MitmState>> {
          auto state = mitm_upstream_root_store(allow_upstream_proxy);
          if (!state.ok() || !inspect) return state;
          auto inspecting = std::make_shared<MitmState>(**state);
          inspecting->inspect = true;
          return std::shared_ptr<const MitmState>(inspecting);
        });
    if (!built.ok()) throw std::runtime_error(built.error().message());
    // A public address as far as the policy can tell; the relay is what
    // actually reaches the origin.
    resolver_->entries[kOriginHost] = {testing::FakeResolver::Behaviour::Answer,
                                       {asio::ip::make_address("93.184.216.34")}};
    state_ = NetworkProxyState::with_reloader_and_audit_metadata_and_blocked_observer(
        std::move(*built), std::make_shared<testing::FakeReloader>(), {}, observer_, resolver_);

    http_ = spawn_http_listener_task(io_->executor(), *state_, nullptr, std::nullopt, reserve(http_port_));
    socks_ = spawn_socks5_listener_task(io_->executor(), *state_, nullptr, std::nullopt, reserve(socks_port_),
                                        /*enable_udp=*/false);
  }
  ~InterceptingProxy() {
    io_->run_void(cancel_and_join(http_));
    io_->run_void(cancel_and_join(socks_));
    http_ = TaskHandle();  // their strands belong to the loop
    socks_ = TaskHandle();
    io_.reset();
  }

  const std::string& bundle() const { return bundle_; }
  NetworkProxyState& state() { return *state_; }

  // curl through one front end, trusting the bundle alone; the body, then a
  // line with the status and HTTP version. Its limits only end a hang: a
  // loaded machine took more than 15 s over the 8 MiB bodies.
  testing_support::RunResult curl(Front front, const std::string& path, std::vector<std::string> extra = {}) const {
    std::vector<std::string> argv = {"/usr/bin/curl", "-sS",   "--max-time", "90",
                                     "--cacert",      bundle_, "-w",         "\n%{http_code} %{http_version}"};
    if (front == Front::Http) {
      argv.insert(argv.end(), {"--proxy", fmt::format("http://127.0.0.1:{}", http_port_)});
    } else {
      argv.insert(argv.end(), {"--socks5-hostname", fmt::format("127.0.0.1:{}", socks_port_)});
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(fmt::format("https://{}{}", kOriginHost, path));
    testing_support::RunOptions options;
    options.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}};
    options.timeout = std::chrono::seconds(100);
    return testing_support::run(argv, options);
  }

  std::vector<BlockedRequest> blocked() {
    std::lock_guard lock(observer_->mu);
    return observer_->seen;
  }

 private:
  std::unique_ptr<IoRunner> io_;
  std::shared_ptr<testing::FakeResolver> resolver_ = std::make_shared<testing::FakeResolver>();
  std::shared_ptr<testing::RecordingObserver> observer_ = std::make_shared<testing::RecordingObserver>();
  std::optional<NetworkProxyState> state_;
  std::string bundle_;
  std::uint16_t http_port_ = 0;
  std::uint16_t socks_port_ = 0;
  TaskHandle http_;
  TaskHandle socks_;

  static ListenerSource reserve(std::uint16_t& port) {
    auto reserved = bind_listener(SocketAddr(asio::ip::make_address("127.0.0.1"), 0));
    if (!reserved.ok()) throw std::runtime_error(reserved.error().message());
    port = reserved->local_addr()->port();
    ListenerSource source;
    source.reserved = std::move(*reserved);
    return source;
  }
};

const std::vector<std::pair<std::string, std::string>> kHttpVersions = {{"--http1.1", "1.1"}, {"--http2", "2"}};

TEST(MitmAcceptance, FirstUseWritesTheAuthorityBundleAndLeases) {
  InterceptingProxy proxy;
  const std::string dir = AcceptanceEnvironment::home->path() + "/proxy";
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  const std::string digest(64, '#');
  auto named = [&](const std::string& n, const std::string& shape) {
    return testing_support::has_shape(n, shape, {{'#', testing_support::kLowerHex}});
  };
  int cas = 0, bundles = 0, leases = 0;
  for (const auto& n : names) {
    if (named(n, "ca-" + digest + ".pem"))
      ++cas;
    else if (named(n, "ca-bundle-" + digest + ".pem"))
      ++bundles;
    else if (named(n, ".ca-" + digest + ".pem.lock"))
      ++leases;
    else
      EXPECT_EQ(n, ".artifacts.lock");
  }
  EXPECT_EQ(cas, 1);
  EXPECT_EQ(leases, 1);
  EXPECT_EQ(bundles, 1);
  EXPECT_EQ(std::filesystem::path(proxy.bundle()).parent_path(), dir);
}

// An origin, the relay to it, and the proxy.
struct Scene {
  explicit Scene(ProxyOptions options = {}) : relay(origin.port()), proxy(options) {}
  TlsOrigin origin;
  ConnectRelay relay;
  InterceptingProxy proxy;
};

TEST(MitmAcceptance, OriginAnswersOverHttp11AndHttp2WithALeafForTheHost) {
  Scene scene;
  auto& [origin, relay, proxy] = scene;
  for (Front front : kFronts) {
    for (const auto& [flag, version] : kHttpVersions) {
      SCOPED_TRACE(name(front) + " " + flag);
      auto r = proxy.curl(front, "/allowed/a?q=1", {flag, "-v"});
      ASSERT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.out, "origin saw GET /allowed/a?q=1\n200 " + version);
      // The leaf is the proxy's, for the host curl asked for.
      EXPECT_NE(r.err.find(fmt::format("subjectAltName: host \"{}\" matched cert's \"{}\"", kOriginHost, kOriginHost)),
                std::string::npos)
          << r.err;
      EXPECT_NE(r.err.find("issuer: CN=network_proxy MITM"), std::string::npos) << r.err;
    }
  }
  const auto seen = origin.requests();
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& request : seen) EXPECT_EQ(request[http::field::host], kOriginHost);
  for (const auto& target : relay.targets()) EXPECT_EQ(target, "CONNECT origin.test:443 HTTP/1.1");
}

TEST(MitmAcceptance, HooksRefuseStripAndInject) {
  Scene scene;
  auto& [origin, relay, proxy] = scene;
  for (Front front : kFronts) {
    for (const auto& [flag, version] : kHttpVersions) {
      SCOPED_TRACE(name(front) + " " + flag);
      auto refused = proxy.curl(front, "/denied", {flag, "-D", "-"});
      ASSERT_EQ(refused.exit_code, 0) << refused.err;
      EXPECT_NE(refused.out.find("x-proxy-error: blocked-by-mitm-hook"), std::string::npos) << refused.out;
      EXPECT_TRUE(refused.out.ends_with("HTTPS request denied by MITM hook policy.\n403 " + version)) << refused.out;

      auto passed = proxy.curl(front, "/allowed", {flag, "-H", "X-Remove-Me: gone", "-H", "X-Keep: kept"});
      ASSERT_EQ(passed.exit_code, 0) << passed.err;
      EXPECT_EQ(passed.out, "origin saw GET /allowed\n200 " + version);
    }
  }
  const auto seen = origin.requests();
  ASSERT_EQ(seen.size(), 4u);  // the refusals never reached the origin
  for (const auto& request : seen) {
    EXPECT_EQ(request.count("x-remove-me"), 0u);
    EXPECT_EQ(request["x-keep"], "kept");
    EXPECT_EQ(request[http::field::authorization], "Bearer s3cret-token");
  }
  const auto blocked = proxy.blocked();
  ASSERT_EQ(blocked.size(), 4u);
  EXPECT_EQ(blocked[0].reason, "mitm_hook_denied");
}

TEST(MitmAcceptance, LimitedModeRefusesPostInsideTheTunnel) {
  Scene scene({.mode = NetworkMode::Limited});
  auto& [origin, relay, proxy] = scene;
  for (Front front : kFronts) {
    for (const auto& [flag, version] : kHttpVersions) {
      SCOPED_TRACE(name(front) + " " + flag);
      auto post = proxy.curl(front, "/upload", {flag, "-D", "-", "--data", "payload"});
      ASSERT_EQ(post.exit_code, 0) << post.err;
      EXPECT_NE(post.out.find("x-proxy-error: blocked-by-method-policy"), std::string::npos) << post.out;
      EXPECT_TRUE(post.out.ends_with("\n403 " + version)) << post.out;
      auto get = proxy.curl(front, "/upload", {flag});
      EXPECT_EQ(get.out, "origin saw GET /upload\n200 " + version);
    }
  }
  EXPECT_EQ(origin.requests().size(), 4u);
}

// Without hooks, a brokered credential bound to the origin makes its TLS
// tunnels intercepted (after looking at the first bytes); the child's dummy
// becomes the real value on the way.
TEST(MitmAcceptance, BrokeredCredentialIsSwappedInsideDetectedTls) {
  Scene scene({.hooks = false});
  auto& [origin, relay, proxy] = scene;
  EnvMap child{{"VARNOA_API_KEY", "sk-acceptance-real-value-0123456789"}};
  proxy.state().virtualize_child_credentials(child);
  const std::string dummy = child["VARNOA_API_KEY"];
  ASSERT_NE(dummy, "sk-acceptance-real-value-0123456789");
  for (Front front : kFronts) {
    SCOPED_TRACE(name(front));
    auto r = proxy.curl(front, "/v1/models", {"-H", "Authorization: Bearer " + dummy});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "origin saw GET /v1/models\n200 2");
  }
  const auto seen = origin.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& request : seen) {
    EXPECT_EQ(request[http::field::authorization], "Bearer sk-acceptance-real-value-0123456789");
  }
}

// Bodies many times the proxy's buffers pass whole both ways inside the
// tunnel, over HTTP/1.1 and HTTP/2 to the client.
TEST(MitmAcceptance, LargeBodiesStreamBothWays) {
  Scene scene;
  auto& [origin, relay, proxy] = scene;
  testing_support::TempDir dir;
  const std::string upload = dir.write("upload", bulk_body());
  for (const auto& [flag, version] : kHttpVersions) {
    SCOPED_TRACE(flag);
    auto down = proxy.curl(Front::Http, "/allowed/bulk", {flag, "-o", dir / "down", "-w", "%{http_code}"});
    ASSERT_EQ(down.exit_code, 0) << down.err;
    std::ifstream in(dir / "down", std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(got.size(), bulk_body().size());
    EXPECT_TRUE(got == bulk_body());

    auto up = proxy.curl(Front::Http, "/upload/bulk", {flag, "--data-binary", "@" + upload});
    ASSERT_EQ(up.exit_code, 0) << up.err;
    EXPECT_EQ(up.out,
              fmt::format("origin saw POST /upload/bulk with {} bytes, as sent\n200 {}", bulk_body().size(), version));
  }
}

// An origin that answers an upload from its head alone (413 here, as a
// size limit would) has its answer reach the client through interception,
// whether it then keeps the connection open without reading or closes it.
TEST(MitmAcceptance, EarlyAnswerToAnUploadReachesTheClient) {
  Scene scene;
  auto& [origin, relay, proxy] = scene;
  testing_support::TempDir dir;
  const std::string upload = dir.write("upload", bulk_body());
  for (const std::string path : {"/upload/early/keep", "/upload/early/close"}) {
    for (const auto& [flag, version] : kHttpVersions) {
      SCOPED_TRACE(path + " " + flag);
      auto r = proxy.curl(Front::Http, path, {flag, "--data-binary", "@" + upload});
      ASSERT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.out, "too large for this origin\n413 " + version);
    }
  }
  // The connection to the origin is not kept for another request: the next
  // one is served whole.
  auto after = proxy.curl(Front::Http, "/allowed/after", {"--http1.1"});
  ASSERT_EQ(after.exit_code, 0) << after.err;
  EXPECT_EQ(after.out, "origin saw GET /allowed/after\n200 1.1");
}

// Over HTTP/2 an answer whole before its request's body used to be followed
// at once by a reset of the stream, which curl sometimes handled before the
// answer's frames and so lost the answer: every one of a run of uploads
// has to get its answer, the stream left to end as the client ends it.
TEST(MitmAcceptance, EarlyAnswerReachesEveryHttp2Client) {
  Scene scene;
  auto& [origin, relay, proxy] = scene;
  testing_support::TempDir dir;
  const std::string upload = dir.write("upload", bulk_body());
  constexpr int kRounds = 20;
  for (const std::string path : {"/upload/early/keep", "/upload/early/close"}) {
    std::string lost;
    for (int round = 0; round < kRounds; ++round) {
      auto r = proxy.curl(Front::Http, path, {"--http2", "--data-binary", "@" + upload});
      if (r.exit_code != 0 || r.out != "too large for this origin\n413 2") {
        lost += fmt::format("round {}: exit {}, {:?}, {}\n", round, r.exit_code, r.out, r.err);
      }
    }
    EXPECT_TRUE(lost.empty()) << path << ":\n" << lost;
  }
}

std::vector<std::string> body_lines(const logging::CaptureSink& sink) {
  std::vector<std::string> out;
  for (const auto& m : sink.messages(kMitmTarget)) {
    if (m.starts_with("MITM inspected")) out.push_back(m);
  }
  return out;
}

TEST(MitmAcceptance, BodyLoggingWritesLengthsOnlyAndOnlyWhenSwitchedOn) {
  TlsOrigin origin;
  ConnectRelay relay(origin.port());
  const std::string body(5000, 'x');  // above the 4096-byte limit
  const std::string authority = kOriginHost;
  {
    InterceptingProxy proxy;  // as constructed: inspection off
    logging::ScopedCapture capture;
    auto r = proxy.curl(Front::Socks5, "/upload/a?secret=1", {"--http1.1", "--data-binary", body});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(body_lines(capture.sink()).empty());
  }
  for (const auto& [flag, version] : kHttpVersions) {
    SCOPED_TRACE(flag);
    InterceptingProxy proxy({.inspect = true});
    logging::ScopedCapture capture;
    auto r = proxy.curl(Front::Http, "/upload/a?secret=1", {flag, "--data-binary", body});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string answer = "origin saw POST /upload/a?secret=1";
    EXPECT_EQ(r.out, answer + "\n200 " + version);
    EXPECT_EQ(body_lines(capture.sink()),
              (std::vector<std::string>{
                  fmt::format("MITM inspected request body (host={}, method=POST, path=/upload/a, body_len=5000, "
                              "truncated=true)",
                              authority),
                  fmt::format("MITM inspected response body (host={}, method=POST, path=/upload/a, status=200 OK, "
                              "body_len={}, truncated=false)",
                              authority, answer.size())}));
    for (const auto& m : capture.sink().messages()) EXPECT_EQ(m.find("xxxx"), std::string::npos) << m;
  }
}

}  // namespace
}  // namespace quillet::network_proxy
