// TLS interception: how long one leaf certificate takes to issue, and the
// latency of requests inside an intercepted CONNECT tunnel (a fresh tunnel
// with its first request, and further requests on one tunnel), through this
// proxy and through Debian's mitmproxy (mitmdump), against the same loopback
// TLS origin. Without a proxy for reference.
//
// Interception of hooked hosts applies to port 443 only, so both proxies
// reach the origin through the same small upstream CONNECT relay (this
// proxy through HTTPS_PROXY, mitmdump in its upstream mode); both verify the
// origin against its own authority.
//
// Usage: bench_network_proxy_mitm [leaves] [tunnels] [requests]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "common/log/log.hpp"
#include "common/testing/fixtures.hpp"
#include "common/testing/subprocess.hpp"
#include "quillet-network-proxy/include/proxy.hpp"
#include "quillet-network-proxy/testing/interception.hpp"
#include "quillet-network-proxy/testing/net_test_support.hpp"
#include "quillet-network-proxy/testing/test_support.hpp"
#include "quillet-network-proxy/testing/tls_test_peers.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace np = quillet::network_proxy;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr const char* kHost = "origin.test";

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void report(const char* route, const char* what, std::vector<double> samples, int failed) {
  if (samples.empty()) {
    std::printf("%-10s %-26s every attempt failed\n", route, what);
    return;
  }
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[std::min(samples.size() - 1, std::size_t(q * samples.size()))]; };
  std::printf("%-10s %-26s p50 %7.3f ms  p99 %7.3f ms  (%zu, %d failed)\n", route, what, at(0.5), at(0.99),
              samples.size(), failed);
}

// HTTPS/1.1 origin with keep-alive: a 2-byte answer to everything.
class Origin {
 public:
  explicit Origin(const np::testing::OriginPki& pki) : ssl_(asio::ssl::context::tls_server) {
    SSL_CTX_use_certificate(ssl_.native_handle(), pki.leaf.get());
    SSL_CTX_use_PrivateKey(ssl_.native_handle(), pki.key.get());
    asio::co_spawn(io_.executor(), accept_loop(), asio::detached);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket s = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(acceptor_.get_executor(), serve(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket socket) {
    socket.set_option(tcp::no_delay(true));
    asio::ssl::stream<tcp::socket> stream(std::move(socket), ssl_);
    boost::system::error_code ec;
    co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    boost::beast::flat_buffer buffer;
    while (!ec) {
      http::request<http::string_body> request;
      co_await http::async_read(stream, buffer, request, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      http::response<http::string_body> response{http::status::ok, 11};
      response.body() = "ok";
      response.keep_alive(request.keep_alive());
      response.prepare_payload();
      co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  np::testing::IoRunner io_;
  asio::ssl::context ssl_;
  tcp::acceptor acceptor_{io_.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
};

// A blocking TLS client: through a proxy's CONNECT (proxy_port) or straight
// to the origin (origin_port), verifying against `ca_file`.
class Client {
 public:
  explicit Client(const std::string& ca_file) : ctx_(SSL_CTX_new(TLS_client_method())) {
    SSL_CTX_load_verify_locations(ctx_, ca_file.c_str(), nullptr);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
  }
  ~Client() {
    close();
    SSL_CTX_free(ctx_);
  }
  bool open(std::optional<std::uint16_t> proxy_port, std::uint16_t origin_port) {
    close();
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxy_port.value_or(origin_port)), ec);
    if (ec) return false;
    socket.set_option(tcp::no_delay(true));
    fd_ = ::dup(socket.native_handle());
    if (proxy_port) {
      const std::string connect = fmt::format("CONNECT {0}:443 HTTP/1.1\r\nHost: {0}:443\r\n\r\n", kHost);
      if (::write(fd_, connect.data(), connect.size()) != ssize_t(connect.size())) return false;
      std::string head;
      char c;
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 4096 && ::read(fd_, &c, 1) == 1) head += c;
      if (head.rfind("HTTP/1.1 200", 0) != 0 && head.rfind("HTTP/1.0 200", 0) != 0) return false;
    }
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, kHost);
    SSL_set1_host(ssl_, kHost);
    return SSL_connect(ssl_) == 1;
  }
  bool request() {
    const std::string req = fmt::format("GET /bench HTTP/1.1\r\nHost: {}\r\n\r\n", kHost);
    if (SSL_write(ssl_, req.data(), int(req.size())) <= 0) return false;
    std::string got;
    char buf[4096];
    std::size_t need = std::string::npos;
    for (int reads = 0; reads < 1000; ++reads) {
      const auto end = got.find("\r\n\r\n");
      if (end != std::string::npos && need == std::string::npos) {
        const auto cl = got.find("ontent-Length: ");
        const auto cl2 = got.find("ontent-length: ");
        const auto at = cl != std::string::npos ? cl : cl2;
        need = end + 4 + (at == std::string::npos ? 0 : std::stoul(got.substr(at + 15)));
      }
      if (need != std::string::npos && got.size() >= need) return got.rfind("HTTP/1.1 200", 0) == 0;
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) return false;
      got.append(buf, std::size_t(n));
    }
    return false;
  }
  void close() {
    if (ssl_) SSL_free(ssl_);
    ssl_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  SSL_CTX* ctx_;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
};

// Fresh tunnels with one request each, then requests on one tunnel.
void measure(const char* route, const std::string& ca_file, std::optional<std::uint16_t> proxy_port,
             std::uint16_t origin_port, int tunnels, int requests) {
  Client client(ca_file);
  std::vector<double> fresh;
  int failed = 0;
  for (int i = 0; i < tunnels; ++i) {
    const auto start = Clock::now();
    if (client.open(proxy_port, origin_port) && client.request())
      fresh.push_back(ms_since(start));
    else
      ++failed;
  }
  report(route, "new tunnel + 1st request", fresh, failed);
  std::vector<double> kept;
  failed = 0;
  if (!client.open(proxy_port, origin_port)) {
    std::printf("%-10s could not open a tunnel\n", route);
    return;
  }
  for (int i = 0; i < requests; ++i) {
    const auto start = Clock::now();
    if (client.request()) {
      kept.push_back(ms_since(start));
    } else {
      ++failed;
      if (!client.open(proxy_port, origin_port)) break;
    }
  }
  report(route, "request on open tunnel", kept, failed);
}

void measure_leaves(int leaves) {
  testing_support::TempDir dir;
  auto ca = np::create_managed_mitm_ca(dir / "proxy");
  if (!ca.ok()) {
    std::printf("leaf issue: no authority: %s\n", ca.error().message().c_str());
    return;
  }
  auto state = std::make_shared<np::MitmState>();
  state->ca = *ca;
  std::vector<double> samples;
  int failed = 0;
  for (int i = 0; i < leaves; ++i) {
    const auto start = Clock::now();
    auto made = np::MitmState::tls_acceptor_data_for_host(state, fmt::format("host{}.example", i));
    if (made.ok())
      samples.push_back(ms_since(start));
    else
      ++failed;
  }
  report("quillet", "leaf issue (key+cert+ctx)", samples, failed);
}

// This proxy on a reserved loopback port, intercepting origin.test (a hook
// for it), reaching it through the relay.
struct OurProxy {
  np::testing::IoRunner io;
  std::optional<np::NetworkProxyState> state;
  np::TaskHandle task;
  std::uint16_t port = 0;
  std::string bundle;

  bool start() {
    np::NetworkProxyConfig config = np::testing::config_with({kHost});
    config.mitm = true;
    np::MitmHookConfig hook;
    hook.host = kHost;
    hook.match.methods = {"GET"};
    hook.match.path_prefixes = {"/"};
    config.mitm_hooks = {hook};
    auto settings = np::NetworkProxyRuntimeSettings::from_config(config);
    if (!settings.ok() || !settings->child_trust_bundle) return false;
    bundle = settings->child_trust_bundle->path;
    auto built = np::build_config_state(config, {});
    if (!built.ok()) return false;
    auto resolver = std::make_shared<np::testing::FakeResolver>();
    resolver->entries[kHost] = {np::testing::FakeResolver::Behaviour::Answer,
                                {asio::ip::make_address("93.184.216.34")}};
    state = np::NetworkProxyState::with_reloader_and_audit_metadata_and_blocked_observer(
        std::move(*built), std::make_shared<np::testing::FakeReloader>(), {}, nullptr, resolver);
    auto reserved = np::bind_listener(np::SocketAddr(asio::ip::make_address("127.0.0.1"), 0));
    if (!reserved.ok()) return false;
    port = reserved->local_addr()->port();
    np::ListenerSource source;
    source.reserved = std::move(*reserved);
    task = np::spawn_http_listener_task(io.executor(), *state, nullptr, std::nullopt, std::move(source));
    return true;
  }
  ~OurProxy() {
    if (task) io.run_void(np::cancel_and_join(task));
    task = np::TaskHandle();
  }
};

bool wait_for(const std::function<bool()>& ready) {
  for (int i = 0; i < 300; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void measure_mitmproxy(const std::string& dir, const std::string& origin_ca, std::uint16_t relay_port,
                       std::uint16_t origin_port, int tunnels, int requests) {
  if (::access("/usr/bin/mitmdump", X_OK) != 0) {
    std::printf("mitmproxy  not installed (Debian package mitmproxy); skipped\n");
    return;
  }
  std::uint16_t port = 0;
  {
    // A free port for mitmdump, released just before it binds.
    np::testing::IoRunner io;
    tcp::acceptor probe(io.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = probe.local_endpoint().port();
  }
  const std::string confdir = dir + "/mitmproxy";
  std::filesystem::create_directories(confdir);
  testing_support::Child mitmdump({"/usr/bin/mitmdump", "-q", "--listen-host", "127.0.0.1", "--listen-port",
                                   std::to_string(port), "--mode",
                                   fmt::format("upstream:http://127.0.0.1:{}", relay_port), "--set",
                                   "confdir=" + confdir, "--set", "ssl_verify_upstream_trusted_ca=" + origin_ca});
  const std::string ca = confdir + "/mitmproxy-ca-cert.pem";
  if (!wait_for([&] { return std::filesystem::exists(ca) && np::testing::port_accepts(port); })) {
    std::printf("mitmproxy  did not start; skipped\n");
    return;
  }
  measure("mitmproxy", ca, port, origin_port, tunnels, requests);
  mitmdump.kill(SIGTERM);
  mitmdump.wait();
}

}  // namespace

int main(int argc, char** argv) {
  const int leaves = argc > 1 ? std::atoi(argv[1]) : 200;
  const int tunnels = argc > 2 ? std::atoi(argv[2]) : 100;
  const int requests = argc > 3 ? std::atoi(argv[3]) : 300;
  // BENCH_LOG=1 shows the proxy's info lines (with their phase timings).
  logging::set_sink(
      std::make_shared<logging::StderrSink>(std::getenv("BENCH_LOG") ? logging::Level::Info : logging::Level::Warn));

  testing_support::TempDir dir;
  np::testing::OriginPki pki(kHost);
  const std::string origin_ca = dir.write("origin-ca.pem", np::x509_to_pem(pki.ca.get()));
  // What this proxy reads from its environment: its home, the roots it
  // trusts upstream, and the upstream proxy.
  ::setenv("QUILLET_HOME", dir.path().c_str(), 1);
  ::setenv("SSL_CERT_FILE", origin_ca.c_str(), 1);
  for (const char* v : {"HTTP_PROXY", "http_proxy", "https_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) {
    ::unsetenv(v);
  }
  Origin origin(pki);
  np::testing::ConnectRelay relay(origin.port());
  ::setenv("HTTPS_PROXY", fmt::format("http://127.0.0.1:{}", relay.port()).c_str(), 1);

  std::printf("leaves %d, tunnels %d, requests %d (loopback; HTTP/1.1 inside the tunnels)\n", leaves, tunnels,
              requests);
  measure_leaves(leaves);
  measure("direct", origin_ca, std::nullopt, origin.port(), tunnels, requests);
  {
    OurProxy proxy;
    if (proxy.start())
      measure("quillet", proxy.bundle, proxy.port, origin.port(), tunnels, requests);
    else
      std::printf("quillet    did not start\n");
  }
  measure_mitmproxy(dir.path(), origin_ca, relay.port(), origin.port(), tunnels, requests);
  return 0;
}
