#include "quillet-network-proxy/src/frontends/socks5.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <future>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>

#include "common/log/log.hpp"
#include "common/testing/fixtures.hpp"
#include "common/testing/subprocess.hpp"
#include "quillet-network-proxy/src/core/certs.hpp"
#include "quillet-network-proxy/src/core/state.hpp"
#include "quillet-network-proxy/testing/net_test_support.hpp"
#include "quillet-network-proxy/testing/test_support.hpp"

namespace quillet::network_proxy {
namespace {

namespace asio = boost::asio;
namespace wire = socks5_wire;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using testing::IoRunner;
using testing::LoopbackOrigin;
using testing::StateFixture;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Fixtures

// A decider that never answers (a person who does not respond).
class SilentDecider : public NetworkPolicyDecider {
 public:
  asio::awaitable<NetworkDecision> decide(NetworkPolicyRequest) override {
    asio::steady_timer never(co_await asio::this_coro::executor);
    never.expires_after(std::chrono::hours(1));
    boost::system::error_code ec;
    co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return NetworkDecision::deny("user_denied", DecisionSource::Decider);
  }
};

// Serves SOCKS5 on 127.0.0.1 with the given settings until destroyed.
struct Socks5Server {
  IoRunner io;
  StateFixture fx;
  std::optional<NetworkProxyState> state;
  std::shared_ptr<tcp::acceptor> acceptor;
  std::uint16_t port = 0;

  static asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, ConnectionService service) {
    for (;;) {
      boost::system::error_code ec;
      auto strand = asio::make_strand(acceptor->get_executor());
      tcp::socket socket = co_await acceptor->async_accept(strand, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(strand, service(std::move(socket)), asio::detached);
    }
  }

  void start(NetworkProxyConfig config, std::shared_ptr<NetworkPolicyDecider> decider = nullptr, bool enable_udp = true,
             std::optional<std::chrono::steady_clock::duration> timeout = kSocks5ConnectTimeout) {
    state = fx.make(std::move(config));
    start_with(Socks5ServiceSettings{*state, std::move(decider), std::nullopt, enable_udp, timeout});
  }
  void start_with(Socks5ServiceSettings settings) {
    acceptor = std::make_shared<tcp::acceptor>(io.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = acceptor->local_endpoint().port();
    asio::co_spawn(io.executor(), accept_loop(acceptor, socks5_proxy_service(std::move(settings))), asio::detached);
  }
  // Through the proxy's own SOCKS5 listener task instead of a bare acceptor.
  void start_listener(NetworkProxyConfig config) {
    state = fx.make(std::move(config));
    auto reserved = bind_listener(SocketAddr(asio::ip::make_address("127.0.0.1"), 0));
    ASSERT_TRUE(reserved.ok());
    port = reserved->local_addr()->port();
    ListenerSource source;
    source.reserved = std::move(*reserved);
    listener = spawn_socks5_listener_task(io.executor(), *state, nullptr, std::nullopt, std::move(source),
                                          /*enable_udp=*/true);
  }
  TaskHandle listener;

  ~Socks5Server() {
    if (listener) io.run_void(cancel_and_join(listener));
    auto a = acceptor;
    if (a)
      asio::post(io.executor(), [a] {
        boost::system::error_code ec;
        a->close(ec);
      });
  }

  std::vector<BlockedRequest> blocked() {
    std::lock_guard lock(fx.observer->mu);
    return fx.observer->seen;
  }
  // Waits (bounded) for at least `n` blocked records.
  std::vector<BlockedRequest> wait_blocked(std::size_t n) {
    for (int i = 0; i < 12000 && blocked().size() < n; ++i) std::this_thread::sleep_for(10ms);
    return blocked();
  }
};

// A blocking SOCKS5 client over a raw socket.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (from) bind_to(fd_, from);
    sockaddr_in a = loopback(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;

  bool connected() const { return connected_; }
  void send(const wire::Bytes& bytes) { ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  void send(std::string_view text) { send(wire::Bytes(text.begin(), text.end())); }
  void shutdown_send() { ::shutdown(fd_, SHUT_WR); }

  // Exactly `n` bytes, or fewer when the peer closed or time ran out.
  wire::Bytes read(std::size_t n, std::chrono::milliseconds limit = 5000ms) {
    wire::Bytes out;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (out.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      std::uint8_t buf[4096];
      const ssize_t got = ::read(fd_, buf, std::min(sizeof(buf), n - out.size()));
      if (got <= 0) break;
      out.insert(out.end(), buf, buf + got);
    }
    return out;
  }
  std::string read_all(std::chrono::milliseconds limit = 5000ms) {
    std::string out;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
      char buf[4096];
      const ssize_t got = ::read(fd_, buf, sizeof(buf));
      if (got <= 0) return out;
      out.append(buf, static_cast<std::size_t>(got));
    }
  }
  // Whether the server closed the connection (end of stream within `limit`).
  bool closed_by_peer(std::chrono::milliseconds limit = 5000ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char c;
    return ::read(fd_, &c, 1) <= 0;
  }

  // Greeting with `methods`; the server's chosen method.
  std::optional<std::uint8_t> negotiate(std::vector<std::uint8_t> methods = {0x00}) {
    send(wire::encode_greeting(methods));
    const auto got = read(2);
    if (got.size() != 2 || got[0] != 5) return std::nullopt;
    return got[1];
  }

  std::optional<wire::Reply> read_reply() {
    wire::Bytes got;
    for (;;) {
      const auto d = wire::decode_reply(got);
      if (d.complete()) return d.value;
      if (d.status == wire::DecodeStatus::Invalid) return std::nullopt;
      auto more = read(d.size - got.size());
      if (more.empty()) return std::nullopt;
      got.insert(got.end(), more.begin(), more.end());
    }
  }

  std::optional<wire::Reply> request(std::uint8_t command, const wire::Address& destination) {
    send(*wire::encode_request(command, destination));
    return read_reply();
  }
  std::optional<wire::Reply> connect(const wire::Address& destination) {
    if (negotiate() != 0x00) return std::nullopt;
    return request(0x01, destination);
  }

  static sockaddr_in loopback(std::uint16_t port, const char* ip = "127.0.0.1") {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
  }
  static void bind_to(int fd, const char* ip) {
    sockaddr_in a = loopback(0, ip);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

wire::Address ip_address(const char* ip, std::uint16_t port) {
  return wire::Address::from_ip(asio::ip::make_address(ip), port);
}
wire::Address domain(const char* name, std::uint16_t port) { return wire::Address::from_domain(name, port); }

// A port on 127.0.0.1 on which nothing listens.
std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = RawClient::loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// An address the policy counts as public that no test ever reaches: the IPv6
// documentation prefix, which is never routed. Names that must pass the
// baseline check's lookup resolve to it; every one of them is refused, or
// intercepted, before anything is dialled.
constexpr const char* kUnroutedPublic = "2001:db8::7";

void resolve_publicly(StateFixture& fx, const std::string& name) {
  fx.resolver->entries[name] = {testing::FakeResolver::Behaviour::Answer, {asio::ip::make_address(kUnroutedPublic)}};
}

NetworkProxyConfig loopback_allowed(std::vector<std::string> deny = {}) {
  return testing::config_with({"127.0.0.1", "localhost", "::1"}, std::move(deny));
}

bool contains(const std::vector<std::string>& lines, std::string_view needle) {
  for (const auto& line : lines) {
    if (line.find(needle) != std::string::npos) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Method negotiation and commands

TEST(Socks5Handshake, OnlyNoAuthenticationIsAccepted) {
  Socks5Server server;
  server.start(loopback_allowed());
  {
    RawClient client(server.port);
    EXPECT_EQ(client.negotiate({0x02}), 0xFF);
    EXPECT_TRUE(client.closed_by_peer());
  }
  {
    RawClient client(server.port);
    EXPECT_EQ(client.negotiate({0x02, 0x00}), 0x00);
  }
  {
    // Not SOCKS5 at all: closed without an answer.
    RawClient client(server.port);
    client.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(client.read_all(2000ms).empty());
  }
}

TEST(Socks5Handshake, UnsupportedRequestsGetTheirReplies) {
  struct Case {
    std::string name;
    bool enable_udp;
    wire::Bytes request;
    wire::ReplyCode reply;
  };
  const Case cases[] = {
      {"BIND", true, *wire::encode_request(0x02, ip_address("127.0.0.1", 80)), wire::ReplyCode::CommandNotSupported},
      {"unknown command", true, *wire::encode_request(0x09, ip_address("127.0.0.1", 80)),
       wire::ReplyCode::CommandNotSupported},
      {"UDP ASSOCIATE without the relay", false, *wire::encode_request(0x03, ip_address("0.0.0.0", 0)),
       wire::ReplyCode::CommandNotSupported},
      {"unknown address type", true, wire::Bytes{5, 1, 0, 2, 1, 2, 3, 4, 0, 80},
       wire::ReplyCode::AddressTypeNotSupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Socks5Server server;
    server.start(loopback_allowed(), nullptr, c.enable_udp);
    logging::ScopedCapture capture;
    RawClient client(server.port);
    ASSERT_EQ(client.negotiate(), 0x00);
    client.send(c.request);
    const auto reply = client.read_reply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->code, c.reply);
    EXPECT_EQ(reply->bound, wire::Address::unspecified_ipv4());
    EXPECT_TRUE(client.closed_by_peer());
    EXPECT_TRUE(server.blocked().empty());
  }
}

TEST(Socks5Handshake, UnsupportedCommandsAreLogged) {
  Socks5Server server;
  server.start(loopback_allowed(), nullptr, /*enable_udp=*/false);
  logging::ScopedCapture capture;
  {
    RawClient client(server.port);
    ASSERT_EQ(client.negotiate({0x00, 0x02}), 0x00);
    ASSERT_TRUE(client.request(0x02, ip_address("127.0.0.1", 80)));
  }
  {
    RawClient client(server.port);
    ASSERT_EQ(client.negotiate(), 0x00);
    ASSERT_TRUE(client.request(0x03, ip_address("0.0.0.0", 0)));
  }
  const auto lines = capture.sink().messages(kSocks5Target);
  EXPECT_TRUE(contains(lines,
                       "socks5 server w/ destination 127.0.0.1:80 for negotiated method: 0x00 (for "
                       "client methods: [0x00, 0x02]): abort: unknown command Bind not supported"));
  EXPECT_TRUE(contains(lines, "socks5 server w/ destination 0.0.0.0:0: abort: command not supported: UDP Associate"));
}

// A greeting or request cut short, or never sent, ends at the deadline; the
// listener answers other clients meanwhile.
TEST(Socks5Handshake, StalledClientsAreClosedAtTheDeadline) {
  Socks5Server server;
  server.state = server.fx.make(loopback_allowed());
  server.start_with(Socks5ServiceSettings{*server.state, nullptr, std::nullopt, true, kSocks5ConnectTimeout,
                                          ClientDeadlines{800ms, 800ms}});
  const auto start = std::chrono::steady_clock::now();
  RawClient half_greeting(server.port);
  half_greeting.send(wire::Bytes{5, 2, 0});
  RawClient no_request(server.port);
  ASSERT_EQ(no_request.negotiate(), 0x00);
  no_request.send(wire::Bytes{5, 1, 0});
  RawClient silent(server.port);

  RawClient other(server.port);
  const auto refused = other.connect(ip_address("127.0.0.1", closed_port()));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->code, wire::ReplyCode::ConnectionRefused);
  EXPECT_FALSE(half_greeting.closed_by_peer(0ms));

  for (RawClient* client : {&half_greeting, &no_request, &silent}) {
    EXPECT_TRUE(client->closed_by_peer(5000ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 750ms);
  }
}

// ---------------------------------------------------------------------------
// CONNECT

TEST(Socks5Connect, AllowedTargetIsReachedAndTunnelled) {
  LoopbackOrigin origin("pong", "ping");
  Socks5Server server;
  server.start(loopback_allowed());
  logging::ScopedCapture capture;

  RawClient client(server.port);
  const auto reply = client.connect(ip_address("127.0.0.1", origin.port()));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->code, wire::ReplyCode::Succeeded);
  // The proxy's own end of the upstream connection.
  EXPECT_EQ(reply->bound.type, wire::AddressType::IPv4);
  EXPECT_EQ(reply->bound.ip, asio::ip::make_address("127.0.0.1"));
  EXPECT_NE(reply->bound.port, 0);
  EXPECT_NE(reply->bound.port, origin.port());

  client.send("ping");
  EXPECT_EQ(client.read_all(), "pong");
  ASSERT_EQ(origin.received().size(), 1u);
  EXPECT_EQ(origin.received()[0], "ping");
  EXPECT_TRUE(server.blocked().empty());

  const auto lines = capture.sink().messages(kSocks5Target);
  EXPECT_TRUE(contains(lines, fmt::format("host=127.0.0.1, port={})", origin.port())));
  EXPECT_TRUE(contains(lines, "SOCKS allowed (client=127.0.0.1:"));
  EXPECT_TRUE(contains(lines, fmt::format("SOCKS upstream dial started (host=127.0.0.1, port={})", origin.port())));
  EXPECT_TRUE(contains(lines, "SOCKS upstream dial established (host=127.0.0.1"));
}

TEST(Socks5Connect, BytesSentBeforeTheReplyReachTheTarget) {
  LoopbackOrigin origin("ok", "early+late");
  Socks5Server server;
  server.start(loopback_allowed());
  RawClient client(server.port);
  ASSERT_EQ(client.negotiate(), 0x00);
  // Request and first payload in one write, before any reply.
  auto bytes = *wire::encode_request(0x01, ip_address("127.0.0.1", origin.port()));
  const std::string early = "early+";
  bytes.insert(bytes.end(), early.begin(), early.end());
  client.send(bytes);
  const auto reply = client.read_reply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->code, wire::ReplyCode::Succeeded);
  client.send("late");
  EXPECT_EQ(client.read_all(), "ok");
  ASSERT_EQ(origin.received().size(), 1u);
  EXPECT_EQ(origin.received()[0], "early+late");
}

TEST(Socks5Connect, HalfCloseCarriesTheAnswerBack) {
  // The origin reads until the client's end of stream, then answers.
  LoopbackOrigin origin("answer", "");
  Socks5Server server;
  server.start(loopback_allowed());
  RawClient client(server.port);
  ASSERT_EQ(client.connect(ip_address("127.0.0.1", origin.port()))->code, wire::ReplyCode::Succeeded);
  client.send("0123456789");
  client.shutdown_send();
  EXPECT_EQ(client.read_all(), "answer");
  ASSERT_EQ(origin.received().size(), 1u);
  EXPECT_EQ(origin.received()[0], "0123456789");
}

TEST(Socks5Connect, RefusalsAndFailuresMapToReplies) {
  struct Case {
    std::string name;
    NetworkProxyConfig config;
    std::shared_ptr<NetworkPolicyDecider> decider;
    wire::Address destination;
    wire::ReplyCode reply;
    // Blocked record expected: reason, decision, source, mode.
    std::optional<std::string> reason;
    std::string decision = "deny";
    std::string source;
    std::optional<NetworkMode> mode;
  };
  auto disabled = loopback_allowed();
  disabled.enabled = false;
  auto limited = loopback_allowed();
  limited.mode = NetworkMode::Limited;

  const std::uint16_t closed = closed_port();
  std::vector<Case> cases;
  cases.push_back({"denied host", loopback_allowed({"blocked.test"}), nullptr, domain("blocked.test", 80),
                   wire::ReplyCode::NotAllowedByRuleset, "denied", "deny", "baseline_policy"});
  cases.push_back({"host not on the allow list", loopback_allowed(), nullptr, domain("elsewhere.test", 443),
                   wire::ReplyCode::NotAllowedByRuleset, "not_allowed", "deny", "baseline_policy"});
  cases.push_back({"local address not allowed", loopback_allowed(), nullptr, ip_address("127.0.0.2", 80),
                   wire::ReplyCode::NotAllowedByRuleset, "not_allowed_local", "deny", "baseline_policy"});
  cases.push_back(
      {"decider asks", loopback_allowed(),
       std::make_shared<testing::FakeDecider>(NetworkDecision::ask("policy_prompt", DecisionSource::Decider)),
       domain("elsewhere.test", 443), wire::ReplyCode::NotAllowedByRuleset, "policy_prompt", "ask", "decider"});
  cases.push_back({"proxy disabled", disabled, nullptr, ip_address("127.0.0.1", 80),
                   wire::ReplyCode::NotAllowedByRuleset, "proxy_disabled", "deny", "proxy_state"});
  cases.push_back({"limited mode, plain port", limited, nullptr, ip_address("127.0.0.1", 80),
                   wire::ReplyCode::NotAllowedByRuleset, "method_not_allowed", "deny", "mode_guard",
                   NetworkMode::Limited});
  cases.push_back({"limited mode, HTTPS without interception", limited, nullptr, ip_address("127.0.0.1", 443),
                   wire::ReplyCode::NotAllowedByRuleset, "mitm_required", "deny", "mode_guard", NetworkMode::Limited});
  cases.push_back({"closed port", loopback_allowed(), nullptr, ip_address("127.0.0.1", closed),
                   wire::ReplyCode::ConnectionRefused, std::nullopt});
  cases.push_back(
      {"empty host", loopback_allowed(), nullptr, domain("", 80), wire::ReplyCode::ConnectionRefused, std::nullopt});
  cases.push_back({"name that does not resolve", loopback_allowed(), nullptr, domain("localhost.", closed),
                   wire::ReplyCode::ConnectionRefused, std::nullopt});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Socks5Server server;
    resolve_publicly(server.fx, "elsewhere.test");
    server.start(c.config, c.decider);
    RawClient client(server.port);
    const auto reply = client.connect(c.destination);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->code, c.reply);
    EXPECT_EQ(reply->bound, wire::Address::unspecified_ipv4());
    EXPECT_TRUE(client.closed_by_peer());

    const auto blocked = server.blocked();
    if (!c.reason) {
      EXPECT_TRUE(blocked.empty());
      continue;
    }
    ASSERT_EQ(blocked.size(), 1u);
    const auto& record = blocked[0];
    EXPECT_EQ(record.host, normalize_host(c.destination.host_text()));
    EXPECT_EQ(record.reason, *c.reason);
    EXPECT_EQ(record.protocol, "socks5");
    EXPECT_EQ(record.decision, c.decision);
    EXPECT_EQ(record.source, c.source);
    EXPECT_EQ(record.mode, c.mode);
    EXPECT_EQ(record.port, c.destination.port);
    EXPECT_FALSE(record.method.has_value());
    ASSERT_TRUE(record.client.has_value());
    EXPECT_EQ(record.client->rfind("127.0.0.1:", 0), 0u);
  }
}

TEST(Socks5Connect, RefusalLogLinesAndAudit) {
  Socks5Server server;
  server.start(loopback_allowed({"blocked.test"}));
  logging::ScopedCapture capture;
  RawClient client(server.port);
  ASSERT_EQ(client.connect(domain("Blocked.TEST", 80))->code, wire::ReplyCode::NotAllowedByRuleset);
  const auto lines = capture.sink().messages(kSocks5Target);
  EXPECT_TRUE(contains(lines, "SOCKS blocked (client=127.0.0.1:"));
  EXPECT_TRUE(contains(lines, ", host=blocked.test, reason=denied)"));
  EXPECT_TRUE(contains(lines, "abort: connect failed: Domain denied by the sandbox policy."));
  // A host decision brings its own audit event; no second, non-domain one.
  int audits = 0;
  for (const auto& e : capture.sink().events()) {
    if (e.target == kAuditTarget) ++audits;
  }
  EXPECT_EQ(audits, 1);
}

TEST(Socks5Connect, HostIsDialledAsSentAndJudgedNormalised) {
  LoopbackOrigin origin("hi", "x");
  Socks5Server server;
  server.fx.resolver->entries["LocalHost"] = {testing::FakeResolver::Behaviour::Answer,
                                              {asio::ip::make_address("127.0.0.1")}};
  server.start(loopback_allowed());
  logging::ScopedCapture capture;
  RawClient client(server.port);
  ASSERT_EQ(client.connect(domain("LocalHost", origin.port()))->code, wire::ReplyCode::Succeeded);
  client.send("x");
  EXPECT_EQ(client.read_all(), "hi");
  EXPECT_TRUE(contains(capture.sink().messages(kSocks5Target), "host=localhost, port="));
}

TEST(Socks5Connect, SlowAdmissionTimesOutWithTtlExpired) {
  Socks5Server server;
  resolve_publicly(server.fx, "elsewhere.test");
  server.start(loopback_allowed(), std::make_shared<SilentDecider>(), true, 200ms);
  logging::ScopedCapture capture;
  RawClient client(server.port);
  const auto start = std::chrono::steady_clock::now();
  const auto reply = client.connect(domain("elsewhere.test", 443));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->code, wire::ReplyCode::TtlExpired);
  EXPECT_EQ(reply->bound, wire::Address::unspecified_ipv4());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_TRUE(client.closed_by_peer());
  EXPECT_TRUE(contains(capture.sink().messages(kSocks5Target), "connect future timed out: "));
}

// Waits (bounded) for `done`.
template <typename Done>
void wait_until(Done done) {
  for (int i = 0; i < 12000 && !done(); ++i) std::this_thread::sleep_for(10ms);
}

// A question put to a person for a CONNECT is given up once nobody waits for
// its answer: when the client leaves, and when the admission's deadline
// passes (the client was answered TTL expired).
TEST(Socks5Connect, AnAdmissionNobodyWaitsForIsGivenUp) {
  for (const bool leaves : {true, false}) {
    SCOPED_TRACE(leaves ? "the client leaves" : "the deadline passes");
    Socks5Server server;
    resolve_publicly(server.fx, "elsewhere.test");
    auto decider = std::make_shared<testing::UnansweredDecider>();
    server.start(loopback_allowed(), decider, true, leaves ? kSocks5ConnectTimeout : 200ms);
    {
      RawClient client(server.port);
      ASSERT_EQ(client.negotiate(), 0x00);
      client.send(*wire::encode_request(0x01, domain("elsewhere.test", 443)));
      wait_until([&] { return decider->asked == 1; });
      ASSERT_EQ(decider->asked, 1);
      if (!leaves) {
        const auto reply = client.read_reply();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->code, wire::ReplyCode::TtlExpired);
      }
    }
    wait_until([&] { return decider->withdrawn == 1; });
    EXPECT_EQ(decider->withdrawn, 1);
  }
}

TEST(Socks5Connect, AttributedConnectionsCarryTheExecution) {
  Socks5Server server;
  server.start(loopback_allowed({"blocked.test"}));
  auto scope = ExecutionScope::create(*server.state, "env-a", "exec-7", "tok-7");
  RawClient client(server.port);
  const std::string token = "tok-7";
  wire::Bytes frame{0x00, 'Q', 'L', 'T', 'P', 'X', 'Y', '1', 0x00, static_cast<std::uint8_t>(token.size())};
  frame.insert(frame.end(), token.begin(), token.end());
  client.send(frame);
  ASSERT_EQ(client.connect(domain("blocked.test", 80))->code, wire::ReplyCode::NotAllowedByRuleset);
  const auto blocked = server.blocked();
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_EQ(blocked[0].execution_id, "exec-7");

  // An unknown token ends the connection before any SOCKS5 byte.
  RawClient stranger(server.port);
  const std::string bad = "nope";
  wire::Bytes bad_frame{0x00, 'Q', 'L', 'T', 'P', 'X', 'Y', '1', 0x00, static_cast<std::uint8_t>(bad.size())};
  bad_frame.insert(bad_frame.end(), bad.begin(), bad.end());
  stranger.send(bad_frame);
  stranger.send(wire::encode_greeting(std::vector<std::uint8_t>{0x00}));
  EXPECT_TRUE(stranger.read_all(2000ms).empty());
}

// ---------------------------------------------------------------------------
// Admission without a client socket: interception choices

struct Admission {
  IoRunner io;
  StateFixture fx;

  common::Result<Socks5Established, IoError> run(NetworkProxyConfig config, std::string host, std::uint16_t port,
                                                 bool with_state = true) {
    resolve_publicly(fx, "hooked.test");
    auto state = fx.make(std::move(config));
    Socks5ConnectRequest request;
    request.host = std::move(host);
    request.port = port;
    if (with_state) request.context.state = std::make_shared<const NetworkProxyState>(state);
    return io.run(handle_socks5_tcp(std::move(request), std::nullopt, state, nullptr));
  }
};

NetworkProxyConfig with_hook(NetworkProxyConfig config, std::string host) {
  config.mitm = true;
  MitmHookConfig hook;
  hook.host = std::move(host);
  hook.match.methods = {"GET"};
  hook.match.path_prefixes = {"/"};
  config.mitm_hooks.push_back(std::move(hook));
  return config;
}

TEST(Socks5Admission, InterceptionChoices) {
  auto hooked = with_hook(testing::config_with({"hooked.test"}), "hooked.test");
  auto limited_mitm = hooked;
  limited_mitm.mode = NetworkMode::Limited;
  {
    Admission a;
    auto out = a.run(hooked, "Hooked.Test", 443);
    ASSERT_TRUE(out.ok()) << out.error().message;
    auto* intercept = std::get_if<Socks5Intercept>(&out->connection);
    ASSERT_NE(intercept, nullptr);
    // The target keeps the host exactly as the client sent it.
    EXPECT_EQ(intercept->target.host, "Hooked.Test");
    EXPECT_EQ(intercept->target.port, 443);
    EXPECT_EQ(intercept->mode, NetworkMode::Full);
    EXPECT_NE(intercept->mitm, nullptr);
  }
  {
    Admission a;
    auto out = a.run(limited_mitm, "hooked.test", 443);
    ASSERT_TRUE(out.ok());
    auto* intercept = std::get_if<Socks5Intercept>(&out->connection);
    ASSERT_NE(intercept, nullptr);
    EXPECT_EQ(intercept->mode, NetworkMode::Limited);
  }
  {
    // Always-intercepted host on another port: refused, MITM state or not.
    Admission a;
    logging::ScopedCapture capture;
    auto out = a.run(hooked, "hooked.test", 8443);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().kind, std::errc::permission_denied);
    EXPECT_EQ(out.error().message, "MITM required for limited HTTPS.");
    EXPECT_TRUE(contains(capture.sink().messages(kSocks5Target),
                         "SOCKS blocked; MITM required to enforce HTTPS policy (client=, "
                         "host=hooked.test, mode=Full, host_mitm_requirement=Always, "
                         "https_target=false)"));
    const auto blocked = a.fx.observer->seen;
    ASSERT_EQ(blocked.size(), 1u);
    EXPECT_EQ(blocked[0].reason, "mitm_required");
    EXPECT_EQ(blocked[0].mode, NetworkMode::Full);
    EXPECT_FALSE(blocked[0].client.has_value());
  }
}

TEST(Socks5Admission, MissingStateAndEmptyHost) {
  Admission a;
  logging::ScopedCapture capture;
  auto missing = a.run(loopback_allowed(), "127.0.0.1", 80, /*with_state=*/false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "missing state");
  EXPECT_EQ(socks5_reply_for(missing.error()), wire::ReplyCode::ConnectionRefused);
  auto empty = a.run(loopback_allowed(), " . ", 80);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message, "invalid host");
  EXPECT_EQ(empty.error().kind, std::errc::invalid_argument);
  EXPECT_TRUE(a.fx.observer->seen.empty());
  EXPECT_TRUE(capture.sink().messages(kSocks5Target).empty());
}

TEST(Socks5Tunnel, InterceptionHandOffGivesPlainTextNoHttpAnswer) {
  testing_support::TempDir home;
  Socks5Server server;
  resolve_publicly(server.fx, "hooked.test");
  auto config = with_hook(testing::config_with({"hooked.test"}), "hooked.test");
  auto ca = create_managed_mitm_ca(home / "proxy");
  ASSERT_TRUE(ca.ok());
  server.state = NetworkProxyState::with_reloader_and_audit_metadata_and_blocked_observer(
      *build_config_state(config, {},
                          [&](bool) -> common::Result<std::shared_ptr<const MitmState>> {
                            auto mitm = std::make_shared<MitmState>();
                            mitm->ca = *ca;
                            return std::shared_ptr<const MitmState>(mitm);
                          }),
      server.fx.reloader, {}, server.fx.observer, server.fx.resolver);
  server.start_with(Socks5ServiceSettings{*server.state, nullptr, std::nullopt, false});
  RawClient client(server.port);
  const auto reply = client.connect(domain("hooked.test", 443));
  ASSERT_TRUE(reply.has_value());
  // The admission succeeded: the reply says so, with no bound address.
  EXPECT_EQ(reply->code, wire::ReplyCode::Succeeded);
  EXPECT_EQ(reply->bound, wire::Address::unspecified_ipv4());
  // The interception layer reads the client's bytes as a TLS handshake:
  // plain text ends the connection without an HTTP answer.
  client.send("GET / HTTP/1.1\r\nHost: hooked.test\r\n\r\n");
  EXPECT_EQ(client.read_all().find("HTTP/"), std::string::npos);
}

// proxy_socks5_tcp with the DetectTls alternative, on a connected pair.
struct DetectTlsTunnel {
  IoRunner io;
  StateFixture fx;
  testing_support::TempDir home;
  std::optional<NetworkProxyState> state;
  std::shared_ptr<MitmState> mitm = std::make_shared<MitmState>();
  tcp::acceptor acceptor{io.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  int client = -1;

  DetectTlsTunnel() {
    auto ca = create_managed_mitm_ca(home / "proxy");
    if (!ca.ok()) throw std::runtime_error(ca.error().message());
    mitm->ca = *ca;
    state = fx.make(loopback_allowed());
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = RawClient::loopback(acceptor.local_endpoint().port());
    if (::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) throw std::runtime_error("connect");
  }
  ~DetectTlsTunnel() { ::close(client); }

  // Runs the tunnel to 127.0.0.1:`port` until it ends.
  std::future<common::Status> start(std::uint16_t port) {
    auto done = std::make_shared<std::promise<common::Status>>();
    auto future = done->get_future();
    asio::co_spawn(
        io.executor(),
        [this, port, done]() -> asio::awaitable<void> {
          tcp::socket server = co_await acceptor.async_accept(asio::use_awaitable);
          ConnectionContext context;
          context.state = std::make_shared<const NetworkProxyState>(*state);
          Socks5DetectTls detect{ProxyTarget{"127.0.0.1", port}, mitm, context.state, NetworkMode::Full};
          Socks5TcpConnection upstream = std::move(detect);
          done->set_value(co_await proxy_socks5_tcp(std::move(server), std::move(context), std::move(upstream)));
        },
        asio::detached);
    return future;
  }
};

TEST(Socks5Tunnel, DetectTlsPassesPlainTextToTheTargetDialledThen) {
  LoopbackOrigin origin("pong", "ping\n");
  DetectTlsTunnel tunnel;
  logging::ScopedCapture capture;
  auto result = tunnel.start(origin.port());
  // The first bytes are looked at, and still reach the target first.
  ASSERT_EQ(::write(tunnel.client, "GET ping\n", 9), 9);
  std::string answer;
  char buf[64];
  for (ssize_t n; (n = ::read(tunnel.client, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::shutdown(tunnel.client, SHUT_WR);
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(result.get().ok());
  EXPECT_EQ(answer, "pong");
  ASSERT_EQ(origin.received().size(), 1u);
  EXPECT_EQ(origin.received()[0], "GET ping\n");
  const auto lines = capture.sink().messages(kSocks5Target);
  const std::string target = fmt::format("127.0.0.1:{}", origin.port());
  EXPECT_TRUE(contains(lines, fmt::format("SOCKS opaque upstream dial started (target={})", target)));
  EXPECT_TRUE(contains(lines, fmt::format("SOCKS opaque upstream dial established (target={}, elapsed_ms=", target)));
}

TEST(Socks5Tunnel, DetectTlsFailedDialClosesTheClient) {
  const std::uint16_t closed_port = [] {
    LoopbackOrigin gone("");
    return gone.port();
  }();
  DetectTlsTunnel tunnel;
  auto result = tunnel.start(closed_port);
  ASSERT_EQ(::write(tunnel.client, "hello", 5), 5);
  char c;
  EXPECT_LE(::read(tunnel.client, &c, 1), 0);
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(result.get().ok());
}

TEST(Socks5Tunnel, DetectTlsInterceptsAHandshakeWithoutDialling) {
  LoopbackOrigin origin("never");
  DetectTlsTunnel tunnel;
  logging::ScopedCapture capture;
  auto result = tunnel.start(origin.port());
  // A TLS client on the raw descriptor: the proxy answers the handshake
  // with a leaf for the target.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, tunnel.client);
  SSL_set_tlsext_host_name(ssl, "another.example");
  ASSERT_EQ(SSL_connect(ssl), 1);
  X509* leaf = SSL_get1_peer_certificate(ssl);
  ASSERT_NE(leaf, nullptr);
  EXPECT_EQ(X509_check_ip_asc(leaf, "127.0.0.1", 0), 1);  // the target, not the name sent
  X509_free(leaf);
  SSL_shutdown(ssl);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::shutdown(tunnel.client, SHUT_WR);
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(origin.connections(), 0);
  EXPECT_FALSE(contains(capture.sink().messages(kSocks5Target), "SOCKS opaque upstream dial"));
}

TEST(Socks5Admission, ReplyCodeFollowsTheErrorsOwnKind) {
  struct Case {
    IoError error;
    wire::ReplyCode reply;
  };
  const Case cases[] = {
      {{std::errc::permission_denied, "Domain not in allowlist."}, wire::ReplyCode::NotAllowedByRuleset},
      {{std::errc::network_unreachable, "x"}, wire::ReplyCode::NetworkUnreachable},
      {{std::errc::host_unreachable, "x"}, wire::ReplyCode::HostUnreachable},
      {{std::errc::timed_out, "x"}, wire::ReplyCode::TtlExpired},
      {{std::errc::io_error, "early eof", true}, wire::ReplyCode::TtlExpired},
      {{std::errc::connection_refused, "x"}, wire::ReplyCode::ConnectionRefused},
      {{std::errc::invalid_argument, "invalid host"}, wire::ReplyCode::ConnectionRefused},
      {{std::errc::io_error, "proxy error"}, wire::ReplyCode::ConnectionRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.message);
    EXPECT_EQ(socks5_reply_for(c.error), c.reply);
  }
}

// ---------------------------------------------------------------------------
// curl as the client

TEST(Socks5Curl, ReachesAnAllowedOriginByName) {
  LoopbackOrigin origin("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
  Socks5Server server;
  server.fx.resolver->entries["localhost"] = {testing::FakeResolver::Behaviour::Answer,
                                              {asio::ip::make_address("127.0.0.1")}};
  server.start_listener(loopback_allowed({"blocked.test"}));
  const std::string proxy = fmt::format("127.0.0.1:{}", server.port);

  auto ok = testing_support::run({"/usr/bin/curl", "-sS", "--max-time", "10", "--socks5-hostname", proxy,
                                  fmt::format("http://localhost:{}/", origin.port())});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(ok.out, "hello");
  ASSERT_EQ(origin.received().size(), 1u);
  EXPECT_NE(origin.received()[0].find("Host: localhost:"), std::string::npos);

  auto denied = testing_support::run(
      {"/usr/bin/curl", "-sS", "--max-time", "10", "--socks5-hostname", proxy, "http://blocked.test/"});
  EXPECT_NE(denied.exit_code, 0);
  EXPECT_EQ(origin.connections(), 1);
  ASSERT_EQ(server.blocked().size(), 1u);
  EXPECT_EQ(server.blocked()[0].host, "blocked.test");
}

// ---------------------------------------------------------------------------
// UDP

// A UDP peer on a loopback address: answers every datagram with its payload,
// from `reply_from` when given (another address), else from itself.
class UdpEcho {
 public:
  explicit UdpEcho(const char* ip = "127.0.0.1", const char* reply_from = nullptr) {
    fd_ = open_bound(ip);
    reply_fd_ = reply_from ? open_bound(reply_from) : fd_;
    thread_ = std::thread([this] { serve(); });
  }
  ~UdpEcho() {
    stop_ = true;
    thread_.join();
    if (reply_fd_ != fd_) ::close(reply_fd_);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_of(fd_); }
  std::uint16_t reply_port() const { return port_of(reply_fd_); }
  int received() const { return received_.load(); }
  // The port the last datagram came from: a relay's target side.
  std::uint16_t last_sender_port() const { return last_sender_port_.load(); }

  static int open_bound(const char* ip, std::uint16_t port = 0) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = RawClient::loopback(port, ip);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  static std::uint16_t port_of(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      const ssize_t n = ::recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      last_sender_port_ = ntohs(from.sin_port);
      ++received_;
      ::sendto(reply_fd_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  int fd_ = -1;
  int reply_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> received_{0};
  std::atomic<std::uint16_t> last_sender_port_{0};
  std::thread thread_;
};

// A client's UDP socket, talking to the relay.
struct UdpClient {
  int fd;
  explicit UdpClient(const char* ip = "127.0.0.1") : fd(UdpEcho::open_bound(ip)) {}
  ~UdpClient() { ::close(fd); }
  std::uint16_t port() const { return UdpEcho::port_of(fd); }

  void send_via(const wire::Address& relay, const wire::Address& target, std::string_view payload) {
    const auto datagram = *wire::encode_udp_datagram(
        target, wire::ByteView(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
    sockaddr_in to = RawClient::loopback(relay.port, relay.ip.to_string().c_str());
    ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }
  void send_raw(const wire::Address& relay, const wire::Bytes& bytes) {
    sockaddr_in to = RawClient::loopback(relay.port, relay.ip.to_string().c_str());
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }
  // The next datagram within `limit`: its header's address and payload.
  std::optional<std::pair<wire::Address, std::string>> receive(std::chrono::milliseconds limit = 3000ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    std::uint8_t buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return std::nullopt;
    const auto d = wire::decode_udp_datagram(wire::ByteView(buf, static_cast<std::size_t>(n)));
    if (!d.complete()) return std::nullopt;
    return std::make_pair(d.value.address, std::string(reinterpret_cast<char*>(buf) + d.value.payload_offset,
                                                       static_cast<std::size_t>(n) - d.value.payload_offset));
  }
};

// UDP ASSOCIATE over a fresh control connection; the relay's address.
std::optional<wire::Address> associate(RawClient& control, const wire::Address& from) {
  if (control.negotiate() != 0x00) return std::nullopt;
  const auto reply = control.request(0x03, from);
  if (!reply || reply->code != wire::ReplyCode::Succeeded) return std::nullopt;
  return reply->bound;
}

TEST(Socks5Udp, DatagramToAnAllowedEchoComesBack) {
  UdpEcho echo;
  Socks5Server server;
  server.fx.resolver->entries["echo.test"] = {testing::FakeResolver::Behaviour::Answer,
                                              {asio::ip::make_address("127.0.0.1")}};
  // The echo on loopback stands in for a public host named echo.test.
  auto config = testing::config_with({"127.0.0.1", "localhost", "::1", "echo.test"});
  config.allow_local_binding = true;
  server.start(config);
  RawClient control(server.port);
  const auto relay = associate(control, ip_address("0.0.0.0", 0));
  ASSERT_TRUE(relay.has_value());
  // The relay listens on loopback only.
  EXPECT_EQ(relay->ip, asio::ip::make_address("127.0.0.1"));
  EXPECT_NE(relay->port, 0);

  UdpClient client;
  client.send_via(*relay, ip_address("127.0.0.1", echo.port()), "hello");
  auto back = client.receive();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->first, ip_address("127.0.0.1", echo.port()));
  EXPECT_EQ(back->second, "hello");

  // A domain target is judged by its name, then settled to an address and
  // sent.
  client.send_via(*relay, domain("echo.test", echo.port()), "by name");
  back = client.receive();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->first, ip_address("127.0.0.1", echo.port()));
  EXPECT_EQ(back->second, "by name");
  EXPECT_TRUE(server.blocked().empty());
}

// A datagram's name is judged as written before anything looks it up: a
// name the policy refuses is never looked up. One it lets through is looked
// up, and the address found is examined as a dial examines it: a name that
// leads to loopback, at the check or only by the time the datagram is
// settled, sends nothing there.
TEST(Socks5Udp, NoNameARefusalNamesIsLookedUp) {
  UdpEcho echo;
  Socks5Server server;
  using B = testing::FakeResolver::Behaviour;
  const auto loop = asio::ip::make_address("127.0.0.1");
  const auto public_ip = asio::ip::make_address(kUnroutedPublic);
  for (const char* name : {"denied.test", "elsewhere.test", "local.test"})
    server.fx.resolver->entries[name] = {B::Answer, {loop}};
  // Public to the check, loopback to the relay's own lookup.
  server.fx.resolver->entries["rebind.test"] = {B::Answer, {public_ip}};
  auto* resolver = server.fx.resolver.get();
  server.fx.resolver->on_lookup = [resolver] {
    const auto names = resolver->looked_up();
    if (std::count(names.begin(), names.end(), "rebind.test") == 2) {
      resolver->entries["rebind.test"] = {B::Answer, {asio::ip::make_address("127.0.0.1")}};
    }
  };
  server.start(testing::config_with({"127.0.0.1", "local.test", "rebind.test"}, {"denied.test"}));
  RawClient control(server.port);
  const auto relay = associate(control, ip_address("0.0.0.0", 0));
  ASSERT_TRUE(relay.has_value());
  UdpClient client;

  struct Case {
    const char* name;
    const char* reason;
  };
  const Case refused[] = {
      {"denied.test", "denied"}, {"elsewhere.test", "not_allowed"}, {"local.test", "not_allowed_local"}};
  for (const auto& c : refused) client.send_via(*relay, domain(c.name, echo.port()), c.name);
  const auto records = server.wait_blocked(std::size(refused));
  ASSERT_EQ(records.size(), std::size(refused));
  for (std::size_t i = 0; i < std::size(refused); ++i) {
    EXPECT_EQ(records[i].host, refused[i].name);
    EXPECT_EQ(records[i].reason, refused[i].reason);
  }
  // Only the name the allow list let through was looked up, by the check.
  EXPECT_EQ(server.fx.resolver->looked_up(), std::vector<std::string>{"local.test"});

  // The datagrams go out one by one in order: the echo's first answer is the
  // one sent after the rebinding name's, which never went out.
  client.send_via(*relay, domain("rebind.test", echo.port()), "rebound");
  client.send_via(*relay, ip_address("127.0.0.1", echo.port()), "by address");
  const auto back = client.receive(std::chrono::milliseconds(20000));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->second, "by address");
  EXPECT_EQ(server.fx.resolver->looked_up(), (std::vector<std::string>{"local.test", "rebind.test", "rebind.test"}));
  EXPECT_EQ(echo.received(), 1);
}

// Configured relay ports are named in advance, so the listener binds them
// when its service is built and holds each while it lives: one another
// socket holds then is left out, the others are never free for anyone,
// idle or after an association ends. An association borrows the first idle
// one (general failure when every one is borrowed), and what reached a port
// while it was idle never reaches the association that borrows it next.
TEST(Socks5Udp, RelayPortsAreHeldWhileTheListenerLives) {
  UdpEcho echo;
  const int taken = UdpEcho::open_bound("127.0.0.1");
  const int reserved = UdpEcho::open_bound("127.0.0.1");
  const std::uint16_t busy = UdpEcho::port_of(taken);
  const std::uint16_t free_port = UdpEcho::port_of(reserved);
  ::close(reserved);

  Socks5Server server;
  auto config = loopback_allowed();
  config.socks5_udp_relay_ports = {busy, free_port};
  server.start(config);
  const wire::Address relay_port = ip_address("127.0.0.1", free_port);
  auto another_socket_binds = [&] {
    const int fd = UdpEcho::open_bound("127.0.0.1", free_port);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  };
  EXPECT_FALSE(another_socket_binds()) << "idle";
  // Sent while idle: dropped, never the next association's.
  UdpClient early;
  early.send_via(relay_port, ip_address("127.0.0.1", echo.port()), "early");

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    {
      // The association before has gone once its port can be borrowed again.
      std::unique_ptr<RawClient> control;
      std::optional<wire::Address> relay;
      for (int i = 0; i < 400 && !relay; ++i) {
        if (i) std::this_thread::sleep_for(20ms);
        control = std::make_unique<RawClient>(server.port);
        relay = associate(*control, ip_address("0.0.0.0", 0));
      }
      ASSERT_TRUE(relay.has_value());
      EXPECT_EQ(relay->ip, asio::ip::make_address("127.0.0.1"));
      EXPECT_EQ(relay->port, free_port);
      UdpClient client;
      client.send_via(*relay, ip_address("127.0.0.1", echo.port()), "through the listed port");
      auto back = client.receive();
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(back->second, "through the listed port");
      EXPECT_EQ(echo.received(), round + 1);

      RawClient second(server.port);
      ASSERT_EQ(second.negotiate(), 0x00);
      const auto refused = second.request(0x03, ip_address("0.0.0.0", 0));
      ASSERT_TRUE(refused.has_value());
      EXPECT_EQ(refused->code, wire::ReplyCode::GeneralFailure);
      EXPECT_TRUE(second.closed_by_peer());
      EXPECT_FALSE(another_socket_binds()) << "borrowed";
    }
    // The association ends; its port stays the listener's.
    EXPECT_FALSE(another_socket_binds()) << "given back";
    early.send_via(relay_port, ip_address("127.0.0.1", echo.port()), "late");
  }
  ::close(taken);
}

TEST(Socks5Udp, DatagramToADeniedHostIsDroppedAndRecorded) {
  UdpEcho allowed;
  UdpEcho denied("127.0.0.2");
  Socks5Server server;
  server.start(loopback_allowed());
  logging::ScopedCapture capture;
  RawClient control(server.port);
  const auto relay = associate(control, ip_address("0.0.0.0", 0));
  ASSERT_TRUE(relay.has_value());
  UdpClient client;
  client.send_via(*relay, ip_address("127.0.0.2", denied.port()), "leak");
  const auto blocked = server.wait_blocked(1);
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_EQ(blocked[0].host, "127.0.0.2");
  EXPECT_EQ(blocked[0].reason, "not_allowed_local");
  EXPECT_EQ(blocked[0].protocol, "socks5-udp");
  EXPECT_EQ(blocked[0].decision, "deny");
  EXPECT_EQ(blocked[0].source, "baseline_policy");
  EXPECT_EQ(blocked[0].port, denied.port());
  ASSERT_TRUE(blocked[0].client.has_value());
  EXPECT_EQ(blocked[0].client->rfind("127.0.0.1:", 0), 0u);
  EXPECT_TRUE(contains(capture.sink().messages(kSocks5Target), "host=127.0.0.2, reason=not_allowed_local)"));

  // Nothing reached the denied host, nothing came back, and the association
  // still carries allowed traffic.
  client.send_via(*relay, ip_address("127.0.0.1", allowed.port()), "fine");
  auto back = client.receive();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->second, "fine");
  EXPECT_EQ(denied.received(), 0);
}

TEST(Socks5Udp, DatagramsFromAnotherSourceAreDropped) {
  UdpEcho echo;
  Socks5Server server;
  server.start(loopback_allowed());
  UdpClient client;
  UdpClient other;
  UdpClient elsewhere("127.0.0.2");
  ASSERT_GE(elsewhere.fd, 0);
  RawClient control(server.port);
  // The client names the port it will send from.
  const auto relay = associate(control, ip_address("0.0.0.0", client.port()));
  ASSERT_TRUE(relay.has_value());

  other.send_via(*relay, ip_address("127.0.0.1", echo.port()), "intruder");
  elsewhere.send_via(*relay, ip_address("127.0.0.1", echo.port()), "intruder");
  EXPECT_FALSE(other.receive(300ms).has_value());
  EXPECT_FALSE(elsewhere.receive(50ms).has_value());
  EXPECT_EQ(echo.received(), 0);

  client.send_via(*relay, ip_address("127.0.0.1", echo.port()), "mine");
  auto back = client.receive();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->second, "mine");
  EXPECT_EQ(echo.received(), 1);
}

TEST(Socks5Udp, FirstDatagramPinsTheClientWhenNoPortWasNamed) {
  UdpEcho echo;
  Socks5Server server;
  server.start(loopback_allowed());
  RawClient control(server.port);
  const auto relay = associate(control, ip_address("0.0.0.0", 0));
  ASSERT_TRUE(relay.has_value());
  UdpClient first;
  UdpClient second;
  first.send_via(*relay, ip_address("127.0.0.1", echo.port()), "one");
  ASSERT_TRUE(first.receive().has_value());
  second.send_via(*relay, ip_address("127.0.0.1", echo.port()), "two");
  EXPECT_FALSE(second.receive(300ms).has_value());
  EXPECT_EQ(echo.received(), 1);
}

// An association of no execution on a server whose policy allows the
// loopback names, refuses `deny`, and leaves other local addresses
// (127.0.0.3) to `decider`.
struct LocalAssociation {
  Socks5Server server;
  std::unique_ptr<RawClient> control;
  std::optional<wire::Address> relay;
  LocalAssociation(std::vector<std::string> deny, std::shared_ptr<NetworkPolicyDecider> decider) {
    auto config = loopback_allowed(std::move(deny));
    config.allow_local_binding = true;
    server.start(config, std::move(decider));
    control = std::make_unique<RawClient>(server.port);
    relay = associate(*control, ip_address("0.0.0.0", 0));
  }
};

// An association's target side takes datagrams from anyone who learns its
// port (every party the client talks to), and passes to the client only
// those from a party it sent to: an answer from another address (one the
// policy refuses, or one it would ask a person about), or from another port
// of the party's host, is dropped unjudged. Nobody is asked about a host
// the client never named, nothing is recorded in its name, and the
// client's own answers do not wait behind such a datagram.
TEST(Socks5Udp, OnlyThePartiesTheClientSentToAreHeard) {
  const struct {
    const char* what;
    const char* stranger;  // the address it sends from
  } strangers[] = {
      {"a host the policy refuses", "127.0.0.2"},
      {"a host the policy leaves to a person", "127.0.0.3"},
      {"another port of the host sent to", "127.0.0.1"},
  };
  for (const auto& row : strangers) {
    SCOPED_TRACE(row.what);
    UdpEcho echo;
    auto decider = std::make_shared<testing::UnansweredDecider>();
    LocalAssociation association({"127.0.0.2"}, decider);
    Socks5Server& server = association.server;
    const auto& relay = association.relay;
    ASSERT_TRUE(relay.has_value());
    UdpClient client;
    const auto target = ip_address("127.0.0.1", echo.port());
    client.send_via(*relay, target, "one");
    auto back = client.receive();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->second, "one");

    UdpClient stranger(row.stranger);
    sockaddr_in target_side = RawClient::loopback(echo.last_sender_port(), "127.0.0.1");
    for (const char* bytes : {"stranger 1", "stranger 2"}) {
      ::sendto(stranger.fd, bytes, std::strlen(bytes), 0, reinterpret_cast<sockaddr*>(&target_side),
               sizeof target_side);
    }
    client.send_via(*relay, target, "two");
    back = client.receive();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->second, "two");
    EXPECT_EQ(back->first, target);
    EXPECT_FALSE(client.receive(100ms).has_value());
    EXPECT_EQ(decider->asked.load(), 0);
    EXPECT_TRUE(server.blocked().empty());
  }
}

// An answer from a party a person admitted the client's datagram to is
// not judged again: the person is asked once per datagram sent, never for
// its answer.
TEST(Socks5Udp, AnAnswerIsNotAskedAboutAgain) {
  UdpEcho echo("127.0.0.3");
  auto decider = std::make_shared<testing::FakeDecider>(NetworkDecision::allow());
  LocalAssociation association({}, decider);
  const auto& relay = association.relay;
  ASSERT_TRUE(relay.has_value());
  UdpClient client;
  client.send_via(*relay, ip_address("127.0.0.3", echo.port()), "asked once");
  const auto back = client.receive();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->second, "asked once");
  // Read once the answer is in: the relay asks nothing after it.
  ASSERT_EQ(decider->requests.size(), 1u);
  EXPECT_EQ(decider->requests[0].host, "127.0.0.3");
}

TEST(Socks5Udp, MalformedFragmentedAndOversizedDatagramsAreDropped) {
  UdpEcho echo;
  Socks5Server server;
  server.start(loopback_allowed());
  RawClient control(server.port);
  const auto relay = associate(control, ip_address("0.0.0.0", 0));
  ASSERT_TRUE(relay.has_value());
  UdpClient client;
  const auto target = ip_address("127.0.0.1", echo.port());
  auto fragment = *wire::encode_udp_datagram(target, wire::Bytes{'f'});
  fragment[2] = 1;
  client.send_raw(*relay, fragment);
  client.send_raw(*relay, wire::Bytes{0, 0, 0, 9, 1});
  client.send_via(*relay, target, std::string(kSocks5UdpBufferSize, 'x'));
  EXPECT_FALSE(client.receive(300ms).has_value());
  EXPECT_EQ(echo.received(), 0);
  // A datagram that fills the buffer exactly still passes.
  const std::string fits(kSocks5UdpBufferSize - 10, 'y');
  client.send_via(*relay, target, fits);
  auto back = client.receive();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->second, fits);
}

TEST(Socks5Udp, ClosingTheControlConnectionEndsTheAssociation) {
  UdpEcho echo;
  Socks5Server server;
  server.start(loopback_allowed());
  std::optional<wire::Address> relay;
  {
    RawClient control(server.port);
    relay = associate(control, ip_address("0.0.0.0", 0));
    ASSERT_TRUE(relay.has_value());
  }
  // The relay's port is released once the association is gone.
  bool released = false;
  for (int i = 0; i < 12000 && !released; ++i) {
    const int fd = UdpEcho::open_bound("127.0.0.1", relay->port);
    released = fd >= 0;
    if (fd >= 0)
      ::close(fd);
    else
      std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(released);
}

// An execution's attribution frame, as its datagrams carry it in front.
wire::Bytes frame_of(const std::string& token) {
  wire::Bytes frame{0x00, 'Q', 'L', 'T', 'P', 'X', 'Y', '1', 0x00, static_cast<std::uint8_t>(token.size())};
  frame.insert(frame.end(), token.begin(), token.end());
  return frame;
}

wire::Bytes framed(const wire::Bytes& frame, const wire::Address& target, std::string_view payload) {
  wire::Bytes out = frame;
  const auto datagram = *wire::encode_udp_datagram(
      target, wire::ByteView(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
  out.insert(out.end(), datagram.begin(), datagram.end());
  return out;
}

// An association opened on an attributed connection speaks for its
// execution: it takes only datagrams that carry that execution's frame,
// wherever they come from, and judges them as the execution. The address
// they come from, which every sandbox's relay shares, counts for nothing.
TEST(Socks5Udp, AnExecutionsAssociationTakesOnlyItsOwnFramedDatagrams) {
  UdpEcho echo;
  Socks5Server server;
  server.start(loopback_allowed());
  auto mine = ExecutionScope::create(*server.state, "", "exec-mine", "tok-mine");
  auto theirs = ExecutionScope::create(*server.state, "", "exec-theirs", "tok-theirs");
  RawClient control(server.port);
  control.send(frame_of("tok-mine"));
  const auto relay = associate(control, ip_address("0.0.0.0", 0));
  ASSERT_TRUE(relay.has_value());
  const auto target = ip_address("127.0.0.1", echo.port());

  UdpClient stranger;
  auto truncated = frame_of("tok-mine");
  truncated.pop_back();
  auto too_long = frame_of("tok-mine");
  too_long[8] = 0x01;  // 264 bytes announced
  const struct {
    const char* what;
    wire::Bytes bytes;
  } nobodys[] = {
      {"no frame", framed({}, target, "bare")},
      {"another execution's token", framed(frame_of("tok-theirs"), target, "theirs")},
      {"a token one byte short", framed(truncated, target, "short")},
      {"a token longer than any", framed(too_long, target, "long")},
      {"a frame and nothing after it", frame_of("tok-mine")},
  };
  for (const auto& datagram : nobodys) {
    SCOPED_TRACE(datagram.what);
    stranger.send_raw(*relay, datagram.bytes);
  }
  // Whoever holds the token is the association's client; the first answer
  // is its own.
  UdpClient client;
  client.send_raw(*relay, framed(frame_of("tok-mine"), target, "mine"));
  auto back = client.receive();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->second, "mine");
  EXPECT_EQ(echo.received(), 1);
  EXPECT_FALSE(stranger.receive(50ms).has_value());

  // Refused, a framed datagram is told under the execution it speaks for.
  client.send_raw(*relay, framed(frame_of("tok-mine"), ip_address("127.0.0.2", echo.port()), "local"));
  const auto blocked = server.wait_blocked(1);
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_EQ(blocked[0].execution_id, "exec-mine");
  EXPECT_EQ(blocked[0].host, "127.0.0.2");
}

// With limits, a connection of no execution gets no association (reply 2),
// and an execution holds only so many at once (reply 1 past them): another
// execution still gets one, and one given back may be taken again.
TEST(Socks5Udp, AssociationsNeedAnExecutionAndAreFewPerExecution) {
  Socks5Server server;
  server.state = server.fx.make(loopback_allowed());
  server.start_with(Socks5ServiceSettings{*server.state, nullptr, std::nullopt, true, kSocks5ConnectTimeout,
                                          ClientDeadlines{}, UdpAssociationLimits{true, 2}, nullptr});
  auto many = ExecutionScope::create(*server.state, "", "exec-many", "tok-many");
  auto other = ExecutionScope::create(*server.state, "", "exec-other", "tok-other");
  auto open = [&](const std::string& token) {
    auto control = std::make_unique<RawClient>(server.port);
    if (!token.empty()) control->send(frame_of(token));
    EXPECT_EQ(control->negotiate(), 0x00);
    const auto reply = control->request(0x03, ip_address("0.0.0.0", 0));
    return std::make_pair(std::move(control), reply ? int(reply->code) : -1);
  };
  auto anonymous = open("");
  EXPECT_EQ(anonymous.second, int(wire::ReplyCode::NotAllowedByRuleset));
  EXPECT_TRUE(anonymous.first->closed_by_peer());

  auto first = open("tok-many");
  auto second = open("tok-many");
  EXPECT_EQ(first.second, 0);
  EXPECT_EQ(second.second, 0);
  auto third = open("tok-many");
  EXPECT_EQ(third.second, int(wire::ReplyCode::GeneralFailure));
  EXPECT_TRUE(third.first->closed_by_peer());
  EXPECT_EQ(open("tok-other").second, 0);

  first.first.reset();
  int again = -1;
  wait_until([&] { return (again = open("tok-many").second) == 0; });
  EXPECT_EQ(again, 0);
}

// The datagram admission on its own.
struct UdpAdmission {
  IoRunner io;
  StateFixture fx;
  common::Result<void, IoError> run(NetworkProxyConfig config, const char* ip, std::uint16_t port,
                                    std::optional<tcp::endpoint> client,
                                    std::shared_ptr<NetworkPolicyDecider> decider = nullptr) {
    auto state = fx.make(std::move(config));
    const udp::endpoint remote(asio::ip::make_address(ip), port);
    return io.run(inspect_socks5_udp(state, decider, std::nullopt, client, remote));
  }
};

TEST(Socks5UdpAdmission, RefusalsRecordLogAndAnswer) {
  auto disabled = loopback_allowed();
  disabled.enabled = false;
  auto limited = loopback_allowed();
  limited.mode = NetworkMode::Limited;
  const tcp::endpoint client(asio::ip::make_address("127.0.0.1"), 5555);
  struct Case {
    std::string name;
    NetworkProxyConfig config;
    const char* ip;
    std::optional<tcp::endpoint> client;
    std::shared_ptr<NetworkPolicyDecider> decider;
    std::string message;
    std::string reason;
    std::string decision;
    std::string source;
    std::optional<NetworkMode> mode;
    std::string warn;  // empty: no warning line
  };
  const Case cases[] = {
      {"disabled", disabled, "127.0.0.1", client, nullptr, "network proxy is disabled", "proxy_disabled", "deny",
       "proxy_state", std::nullopt, "SOCKS UDP blocked; proxy disabled (client=127.0.0.1:5555, host=127.0.0.1)"},
      {"limited", limited, "127.0.0.1", client, nullptr, "Method not allowed in limited mode.", "method_not_allowed",
       "deny", "mode_guard", NetworkMode::Limited, ""},
      {"local without client", loopback_allowed(), "127.0.0.2", std::nullopt, nullptr,
       "Sandbox policy blocks local/private network addresses.", "not_allowed_local", "deny", "baseline_policy",
       std::nullopt, "SOCKS UDP blocked (client=, host=127.0.0.2, reason=not_allowed_local)"},
      {"IPv6 host", loopback_allowed(), "fd00::1", client, nullptr,
       "Sandbox policy blocks local/private network addresses.", "not_allowed_local", "deny", "baseline_policy",
       std::nullopt, "SOCKS UDP blocked (client=127.0.0.1:5555, host=fd00::1, reason=not_allowed_local)"},
      {"ask", loopback_allowed(), kUnroutedPublic, client,
       std::make_shared<testing::FakeDecider>(NetworkDecision::ask("prompt", DecisionSource::Decider)),
       "Request blocked by network policy.", "prompt", "ask", "decider", std::nullopt,
       "SOCKS UDP blocked (client=127.0.0.1:5555, host=2001:db8::7, reason=prompt)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UdpAdmission a;
    logging::ScopedCapture capture;
    auto out = a.run(c.config, c.ip, 53, c.client, c.decider);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().kind, std::errc::permission_denied);
    EXPECT_EQ(out.error().message, c.message);
    ASSERT_EQ(a.fx.observer->seen.size(), 1u);
    const auto& record = a.fx.observer->seen[0];
    EXPECT_EQ(record.host, c.ip);
    EXPECT_EQ(record.reason, c.reason);
    EXPECT_EQ(record.protocol, "socks5-udp");
    EXPECT_EQ(record.decision, c.decision);
    EXPECT_EQ(record.source, c.source);
    EXPECT_EQ(record.mode, c.mode);
    EXPECT_EQ(record.port, 53);
    EXPECT_EQ(record.client.has_value(), c.client.has_value());
    std::vector<std::string> warnings;
    for (const auto& e : capture.sink().events()) {
      if (e.target == kSocks5Target && e.level == logging::Level::Warn) warnings.push_back(e.message);
    }
    if (c.warn.empty()) {
      EXPECT_TRUE(warnings.empty());
    } else {
      EXPECT_EQ(warnings, std::vector<std::string>{c.warn});
    }
  }
}

TEST(Socks5UdpAdmission, AllowedDatagramPassesQuietly) {
  UdpAdmission a;
  logging::ScopedCapture capture;
  auto out = a.run(loopback_allowed(), "127.0.0.1", 7, std::nullopt);
  EXPECT_TRUE(out.ok());
  EXPECT_TRUE(a.fx.observer->seen.empty());
  EXPECT_TRUE(capture.sink().messages(kSocks5Target).empty());
}

}  // namespace
}  // namespace quillet::network_proxy
