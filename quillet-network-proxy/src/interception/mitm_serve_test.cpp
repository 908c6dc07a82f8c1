#include "quillet-network-proxy/src/interception/mitm_serve.hpp"

#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/testing/fixtures.hpp"
#include "common/testing/subprocess.hpp"
#include "quillet-network-proxy/src/core/cert_builder.hpp"
#include "quillet-network-proxy/src/core/certs.hpp"
#include "quillet-network-proxy/src/upstream/upstream.hpp"
#include "quillet-network-proxy/testing/test_support.hpp"

namespace quillet::network_proxy {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using testing_support::TempDir;

// An io_context on its own thread that the test hands coroutines to.
class Loop {
 public:
  Loop() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~Loop() { stop(); }
  // Stops the loop and waits for its thread; work still pending is dropped
  // with the context.
  void stop() {
    if (!thread_.joinable()) return;
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  asio::io_context& io() { return io_; }
  template <typename T>
  T run(asio::awaitable<T> aw) {
    auto out = std::make_shared<std::optional<T>>();
    std::promise<void> promise;
    auto future = promise.get_future();
    asio::co_spawn(
        io_,
        [](asio::awaitable<T> a, std::shared_ptr<std::optional<T>> o) -> asio::awaitable<void> {
          o->emplace(co_await std::move(a));
        }(std::move(aw), out),
        [&promise](std::exception_ptr e) {
          if (e)
            promise.set_exception(e);
          else
            promise.set_value();
        });
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) throw std::runtime_error("timed out");
    future.get();
    return std::move(**out);
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

constexpr std::size_t kBigBody = 3 << 20;  // past every default window

struct Seen {
  std::mutex mu;
  std::vector<Request> requests;
};

// A listener that serves every accepted connection as an intercepted tunnel
// to api.example.com:443, forwarding to a fake upstream.
struct InterceptingListener {
  Loop loop;
  TempDir home;
  tcp::acceptor acceptor{loop.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::shared_ptr<MitmState> mitm = std::make_shared<MitmState>();
  std::shared_ptr<testing::FakeResolver> resolver = std::make_shared<testing::FakeResolver>();
  std::optional<NetworkProxyState> state;
  std::string ca_file;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::mutex results_mu;
  std::vector<common::Status> results;

  explicit InterceptingListener(std::vector<MitmHookConfig> hooks = {}) {
    auto ca = create_managed_mitm_ca(home / "proxy");
    if (!ca.ok()) throw std::runtime_error(ca.error().message());
    mitm->ca = *ca;
    ca_file = (*ca)->cert_path();
    resolver->entries["api.example.com"] = {testing::FakeResolver::Behaviour::Answer, {testing::addr("93.184.216.34")}};
    NetworkProxyConfig config = testing::config_with({"api.example.com"});
    config.mitm = true;
    config.mitm_hooks = std::move(hooks);
    auto built = build_config_state(config, {}, [this](bool) -> common::Result<std::shared_ptr<const MitmState>> {
      return std::shared_ptr<const MitmState>(mitm);
    });
    if (!built.ok()) throw std::runtime_error(built.error().message());
    state = NetworkProxyState::with_reloader_and_audit_metadata_and_blocked_observer(
        std::move(*built), std::make_shared<testing::FakeReloader>(), {}, nullptr, resolver);
    asio::co_spawn(loop.io(), accept_loop(), asio::detached);
  }
  ~InterceptingListener() {
    std::promise<void> closed;
    asio::post(loop.io(), [this, &closed] {
      boost::system::error_code ignored;
      acceptor.close(ignored);
      closed.set_value();
    });
    closed.get_future().wait();
    loop.stop();
  }
  unsigned short port() const { return acceptor.local_endpoint().port(); }

  asio::awaitable<void> accept_loop() {
    while (true) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    MitmConnection c;
    c.stream = make_tcp_stream(std::move(socket));
    c.mitm_state = mitm;
    c.proxy_state = state;
    c.target = ProxyTarget{"API.example.com.", 443};
    c.client = "127.0.0.1:1";
    c.make_upstream = [seen = seen](const NetworkProxyState&, const MitmState&) -> UpstreamSend {
      return [seen](Request r, RequestTarget, ResponseSink& sink,
                    RequestBodySource* body) -> asio::awaitable<common::Status> {
        while (body) {
          auto piece = co_await body->next();
          if (!piece) co_return std::move(piece).error();
          if (piece->size() == 0) break;
          r.body().append(static_cast<const char*>(piece->data()), piece->size());
        }
        const std::uint64_t body_size = r.body().size();
        {
          std::lock_guard lock(seen->mu);
          seen->requests.push_back(r);
        }
        Response res{http::status::ok, 11};
        res.set(http::field::content_type, "text/plain");
        const std::string target(r.target());
        if (target.ends_with("/big")) {
          res.body() = std::string(kBigBody, 'b');
        } else if (target.ends_with("/size")) {
          res.body() = std::to_string(body_size);
        } else if (target.ends_with("/connection-fields")) {
          // What an HTTP/1.1 origin may answer: its own connection's fields
          // (TE even with a value an HTTP/2 client refuses) among others.
          res.insert("Connection", "close");
          res.insert("Keep-Alive", "timeout=5");
          res.insert("Proxy-Connection", "keep-alive");
          res.insert("TE", "gzip");
          res.insert("Transfer-Encoding", "chunked");
          res.insert("Upgrade", "h2c");
          // A field a second Connection names, and those that only ever
          // concern the hop they came over, whatever version.
          res.insert("Connection", "x-listed");
          res.insert("X-Listed", "1");
          res.insert("Proxy-Authenticate", "Basic");
          res.insert("Trailer", "X-Checksum");
          res.insert("X-Ordinary", "kept");
          res.body() = "fields";
        } else {
          if (target.ends_with("/slow")) {
            asio::steady_timer t(co_await asio::this_coro::executor);
            t.expires_after(std::chrono::milliseconds(50));
            co_await t.async_wait(asio::use_awaitable);
          }
          res.body() = "origin:" + target;
        }
        co_return co_await deliver_whole(std::move(res), r.method() == http::verb::head, sink);
      };
    };
    auto result = co_await mitm_connection_handler(std::move(c));
    std::lock_guard lock(results_mu);
    results.push_back(std::move(result));
  }

  testing_support::RunResult curl(std::vector<std::string> extra, const std::string& path = "/hello?x=1") {
    std::vector<std::string> argv = {"/usr/bin/curl",
                                     "-sS",
                                     "--max-time",
                                     "15",
                                     "--cacert",
                                     ca_file,
                                     "--resolve",
                                     "api.example.com:" + std::to_string(port()) + ":127.0.0.1",
                                     "-w",
                                     "\n%{http_code} %{http_version}"};
    for (auto& e : extra) argv.push_back(e);
    argv.push_back("https://api.example.com:" + std::to_string(port()) + path);
    return testing_support::run(argv);
  }
};

TEST(MitmServing, CurlOverHttp11AndHttp2) {
  InterceptingListener listener;
  struct Case {
    std::string flag;
    std::string version;
  };
  for (const auto& c : {Case{"--http1.1", "1.1"}, Case{"--http2", "2"}}) {
    auto r = listener.curl({c.flag});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "origin:https://api.example.com/hello?x=1\n200 " + c.version) << c.flag;
    auto post = listener.curl({c.flag, "--data-binary", "payload"});
    ASSERT_EQ(post.exit_code, 0) << post.err;
    EXPECT_EQ(post.out, "origin:https://api.example.com/hello?x=1\n200 " + c.version) << c.flag;
  }
  std::lock_guard lock(listener.seen->mu);
  ASSERT_EQ(listener.seen->requests.size(), 4u);
  for (const auto& r : listener.seen->requests) { EXPECT_EQ(r[http::field::host], "api.example.com"); }
  EXPECT_EQ(listener.seen->requests[1].body(), "payload");
  EXPECT_EQ(listener.seen->requests[3].body(), "payload");
}

// Counts an answer as it arrives, piece by piece.
struct CountingSink : ResponseSink {
  unsigned status = 0;
  std::string text;  // the first bytes
  std::size_t bytes = 0, pieces = 0, largest = 0;
  bool ended = false;
  asio::awaitable<boost::system::error_code> head(http::response_header<>& head, std::optional<std::uint64_t>,
                                                  bool) override {
    status = head.result_int();
    co_return boost::system::error_code{};
  }
  asio::awaitable<boost::system::error_code> body(asio::const_buffer piece) override {
    if (text.size() < 64) text.append(static_cast<const char*>(piece.data()), std::min<std::size_t>(piece.size(), 64));
    bytes += piece.size();
    largest = std::max(largest, piece.size());
    ++pieces;
    co_return boost::system::error_code{};
  }
  asio::awaitable<boost::system::error_code> end() override {
    ended = true;
    co_return boost::system::error_code{};
  }
};

// A body handed out in pieces, as a client's arrives.
struct PiecewiseSource : RequestBodySource {
  std::string body;
  std::size_t at = 0, handed = 0;
  std::optional<std::uint64_t> length() const override { return std::nullopt; }
  asio::awaitable<common::Result<asio::const_buffer>> next() override {
    const std::size_t n = std::min<std::size_t>(body.size() - at, 40000);
    asio::const_buffer piece(body.data() + at, n);
    at += n;
    if (n > 0) ++handed;
    co_return piece;
  }
};

// The upstream client's HTTP/2 road, with this file's listener as the
// server (it speaks HTTP/2 when offered): the request body goes out piece
// by piece from its source and the answer reaches the sink a frame at a
// time, never gathered whole.
TEST(MitmServing, UpstreamClientStreamsBothWaysOverHttp2) {
  std::vector<std::unique_ptr<testing_support::ScopedEnv>> clean;
  for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    clean.push_back(std::make_unique<testing_support::ScopedEnv>(v, std::nullopt));
  }
  InterceptingListener listener;
  testing::StateFixture fx;
  auto config = testing::config_with({"api.example.com"});
  config.allow_local_binding = true;  // the listener is on loopback
  fx.resolver->entries["api.example.com"] = {testing::FakeResolver::Behaviour::Answer, {testing::addr("127.0.0.1")}};
  std::ifstream in(listener.ca_file);
  const std::string ca((std::istreambuf_iterator<char>(in)), {});
  auto client = UpstreamClient::from_env_proxy_with_tls_root_store(fx.make(config), TlsRootStore{ca});
  const std::string base = "https://api.example.com:" + std::to_string(listener.port());

  Request get{http::verb::get, base + "/big", 11};
  CountingSink down;
  auto fetched = listener.loop.run(client.serve_to(std::move(get), std::nullopt, down));
  ASSERT_TRUE(fetched.ok()) << common::report(fetched.error());
  EXPECT_EQ(down.status, 200u);
  EXPECT_TRUE(down.ended);
  EXPECT_EQ(down.bytes, kBigBody);
  EXPECT_LE(down.largest, 64u * 1024);
  EXPECT_GT(down.pieces, kBigBody / (64 * 1024));

  Request post{http::verb::post, base + "/size", 11};
  PiecewiseSource source;
  source.body = std::string(kBigBody + 1, 'u');
  CountingSink up;
  auto sent = listener.loop.run(client.serve_to(std::move(post), std::nullopt, up, &source));
  ASSERT_TRUE(sent.ok()) << common::report(sent.error());
  EXPECT_EQ(up.text, std::to_string(kBigBody + 1));
  EXPECT_GT(source.handed, kBigBody / 40000);
  std::lock_guard lock(listener.seen->mu);
  EXPECT_EQ(listener.seen->requests.back().version(), 20u);
}

// An HTTP/2 client gets none of the fields that belong to the origin's
// connection (an answer carrying TE is malformed to it and ends the stream)
// and every other field.
TEST(MitmServing, Http2AnswerLeavesOutConnectionSpecificFields) {
  InterceptingListener listener;
  auto r = listener.curl({"--http2", "-D", "-"}, "/connection-fields");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("HTTP/2 200")) << r.out;
  EXPECT_TRUE(r.out.ends_with("\r\n\r\nfields\n200 2")) << r.out;
  EXPECT_NE(r.out.find("\r\nx-ordinary: kept\r\n"), std::string::npos) << r.out;
  for (const char* name : {"connection", "keep-alive", "proxy-connection", "te", "transfer-encoding", "upgrade",
                           "x-listed", "proxy-authenticate", "trailer"}) {
    EXPECT_EQ(r.out.find(fmt::format("\r\n{}:", name)), std::string::npos) << name << "\n" << r.out;
  }
}

// The origin's hop-by-hop fields stay with its connection whichever
// version the client speaks: what Connection names, Proxy-Authenticate,
// Trailer.
TEST(MitmServing, AnswerLeavesOutHopByHopFields) {
  InterceptingListener listener;
  for (std::string flag : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(flag);
    auto r = listener.curl({flag, "-D", "-"}, "/connection-fields");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("\r\n\r\nfields\n200 " + std::string(flag == "--http2" ? "2" : "1.1"))) << r.out;
    std::string head = r.out.substr(0, r.out.find("\r\n\r\n") + 2);
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(head.find("\r\nx-ordinary: kept\r\n"), std::string::npos) << r.out;
    for (const char* name : {"x-listed", "proxy-authenticate", "trailer"}) {
      EXPECT_EQ(head.find(fmt::format("\r\n{}:", name)), std::string::npos) << name << "\n" << r.out;
    }
  }
}

TEST(MitmServing, LargeBodiesBothWays) {
  InterceptingListener listener;
  const std::string upload = listener.home.write("upload.bin", std::string(kBigBody + 1, 'u'));
  for (std::string flag : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(flag);
    // The last -w wins: only the size.
    auto down = listener.curl({flag, "-o", "/dev/null", "-w", "%{size_download}"}, "/big");
    ASSERT_EQ(down.exit_code, 0) << down.err;
    EXPECT_EQ(down.out, std::to_string(kBigBody));
    // Expect: 100-continue makes curl hold the body until the server answers.
    auto up = listener.curl({flag, "-H", "Expect: 100-continue", "--data-binary", "@" + upload, "-w", ""}, "/size");
    ASSERT_EQ(up.exit_code, 0) << up.err;
    EXPECT_EQ(up.out, std::to_string(kBigBody + 1));
  }
}

TEST(MitmServing, Http2StreamsSideBySide) {
  InterceptingListener listener;
  const std::string base = "https://api.example.com:" + std::to_string(listener.port());
  auto r =
      listener.curl({"--http2", "--parallel", "-w", "|%{http_code}", base + "/a/slow", base + "/b/slow"}, "/c/slow");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // curl writes bodies and write-outs of parallel transfers in its own order.
  for (std::string path : {"/a/slow", "/b/slow", "/c/slow"}) {
    EXPECT_NE(r.out.find("origin:https://api.example.com" + path), std::string::npos) << r.out;
  }
  std::size_t answered = 0;
  for (auto at = r.out.find("|200"); at != std::string::npos; at = r.out.find("|200", at + 1)) ++answered;
  EXPECT_EQ(answered, 3u) << r.out;
  for (int i = 0; i < 200; ++i) {
    std::lock_guard lock(listener.results_mu);
    if (!listener.results.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard lock(listener.results_mu);
  ASSERT_EQ(listener.results.size(), 1u);  // one connection carried all three
  EXPECT_TRUE(listener.results[0].ok()) << listener.results[0].error().message();
}

TEST(MitmServing, HookRefusalInsideTheTunnel) {
  MitmHookConfig hook;
  hook.host = "api.example.com";
  hook.match.methods = {"GET"};
  hook.match.path_prefixes = {"/allowed"};
  InterceptingListener listener({hook});
  for (std::string flag : {"--http1.1", "--http2"}) {
    auto r = listener.curl({flag, "-D", "-"}, "/denied");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("x-proxy-error: blocked-by-mitm-hook"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("HTTPS request denied by MITM hook policy.\n403"), std::string::npos) << r.out;
    auto ok = listener.curl({flag}, "/allowed/x");
    EXPECT_EQ(ok.out, "origin:https://api.example.com/allowed/x\n200 " + std::string(flag == "--http2" ? "2" : "1.1"));
  }
}

// HPACK lets a few bytes stand for many fields; a head past the bound is
// answered 431 and none of it is kept or forwarded, and the connection's
// other requests are served as before.
TEST(MitmServing, Http2HeadPastTheBoundIsAnswered431) {
  InterceptingListener listener;
  std::vector<std::string> many;
  for (int i = 0; i < 600; ++i) {
    many.push_back("-H");
    many.push_back("x-field-" + std::to_string(i) + ": v");
  }
  many.push_back("--http2");
  auto refused = listener.curl(many);
  ASSERT_EQ(refused.exit_code, 0) << refused.err;
  EXPECT_TRUE(refused.out.ends_with("431 2")) << refused.out;
  auto ok = listener.curl({"--http2", "-H", "x-one: v"});
  EXPECT_EQ(ok.out, "origin:https://api.example.com/hello?x=1\n200 2");
  std::lock_guard lock(listener.seen->mu);
  EXPECT_EQ(listener.seen->requests.size(), 1u);
}

TEST(MitmServing, PlainTextClientGetsNoAnswer) {
  InterceptingListener listener;
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), listener.port()));
  asio::write(s, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: api.example.com\r\n\r\n")));
  std::string got;
  boost::system::error_code ec;
  char buf[512];
  while (!ec) {
    std::size_t n = s.read_some(asio::buffer(buf), ec);
    got.append(buf, n);
  }
  EXPECT_EQ(got.find("HTTP/"), std::string::npos);
  for (int i = 0; i < 200; ++i) {
    std::lock_guard lock(listener.results_mu);
    if (!listener.results.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard lock(listener.results_mu);
  ASSERT_EQ(listener.results.size(), 1u);
  ASSERT_FALSE(listener.results[0].ok());
  EXPECT_EQ(listener.results[0].error().message().rfind("MITM serve error: ", 0), 0u);
}

TEST(MitmServing, MissingConnectionValues) {
  Loop loop;
  struct Case {
    bool mitm, state, target;
    std::string message;
  };
  auto mitm = std::make_shared<const MitmState>();
  testing::StateFixture fixture;
  NetworkProxyState state = fixture.make(testing::config_with({}));
  for (const auto& c : {Case{false, true, true, "missing MITM state"}, Case{true, false, true, "missing app state"},
                        Case{true, true, false, "missing proxy target"}}) {
    tcp::acceptor acceptor(loop.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(loop.io());
    client.connect(acceptor.local_endpoint());
    tcp::socket server = acceptor.accept();
    MitmConnection conn;
    conn.stream = make_tcp_stream(std::move(server));
    if (c.mitm) conn.mitm_state = mitm;
    if (c.state) conn.proxy_state = state;
    if (c.target) conn.target = ProxyTarget{"h", 443};
    auto result = loop.run(mitm_connection_handler(std::move(conn)));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), c.message);
  }
}

// A connected pair: the test writes on `client`, detection reads `server`.
struct Pair {
  Loop loop;
  tcp::acceptor acceptor{loop.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  tcp::socket client{loop.io()};
  std::unique_ptr<ByteStream> server;
  Pair() {
    client.connect(acceptor.local_endpoint());
    server = make_tcp_stream(acceptor.accept());
  }
};

asio::awaitable<std::string> read_all(ByteStream& s) {
  std::string out;
  char buf[2];
  while (true) {
    auto [ec, n] = co_await s.read_some(asio::buffer(buf));
    if (ec) co_return out;
    out.append(buf, n);
  }
}

TEST(TlsPrefixDetection, Table) {
  struct Case {
    std::string name;
    std::string bytes;
    bool close_after;
    bool tls;
  };
  const Case cases[] = {
      {"handshake record", std::string("\x16\x03\x01\x02\x00rest", 9), true, true},
      {"plain text", "GET / HTTP/1.1\r\n", true, false},
      {"minor version 5", std::string("\x16\x03\x05\x00\x10", 5), true, false},
      {"ssl2 hello", std::string("\x80\x2e\x01\x00\x02", 5), true, false},
      {"short then end", std::string("\x16\x03\x01", 3), true, false},
  };
  for (const auto& c : cases) {
    Pair p;
    asio::write(p.client, asio::buffer(c.bytes));
    if (c.close_after) p.client.shutdown(tcp::socket::shutdown_send);
    auto detected = p.loop.run(detect_tls_prefix(std::move(p.server)));
    ASSERT_TRUE(detected.ok()) << c.name;
    EXPECT_EQ(detected->tls, c.tls) << c.name;
    // Whatever was consumed comes back first, then the rest, unchanged.
    EXPECT_EQ(p.loop.run(read_all(*detected->stream)), c.bytes) << c.name;
  }
}

TEST(TlsPrefixDetection, SilentClientIsPassedOnAfterTheDeadline) {
  Pair p;
  auto start = std::chrono::steady_clock::now();
  auto detected = p.loop.run(detect_tls_prefix(std::move(p.server)));
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(detected.ok());
  EXPECT_FALSE(detected->tls);
  EXPECT_EQ(detected->stream->position(), 5u);
  EXPECT_GE(waited, std::chrono::milliseconds(240));
  asio::write(p.client, asio::buffer(std::string("later")));
  p.client.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(p.loop.run(read_all(*detected->stream)), "later");
}

TEST(TlsPrefixDetection, WaitsWithoutLimitAfterAConsistentStart) {
  Pair p;
  asio::write(p.client, asio::buffer(std::string("\x16", 1)));
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    asio::write(p.client, asio::buffer(std::string("\x03\x03\x00\x05", 4)));
  });
  auto detected = p.loop.run(detect_tls_prefix(std::move(p.server)));
  late.join();
  ASSERT_TRUE(detected.ok());
  EXPECT_TRUE(detected->tls);
  EXPECT_EQ(detected->stream->position(), 0u);
}

TEST(PrefixReplay, ReplaysThroughSmallReads) {
  Pair p;
  asio::write(p.client, asio::buffer(std::string("inner")));
  p.client.shutdown(tcp::socket::shutdown_send);
  std::array<unsigned char, 5> prefix{'a', 'b', 'c', 'd', 'e'};
  PrefixReplayStream replay(std::move(p.server), prefix, 5);
  auto reads = p.loop.run([](PrefixReplayStream& r) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    char buf[2];
    auto [ec0, zero] = co_await r.read_some(asio::buffer(buf, 0));
    out.push_back(std::to_string(zero));
    for (int i = 0; i < 4; ++i) {
      auto [ec, n] = co_await r.read_some(asio::buffer(buf));
      out.emplace_back(buf, n);
    }
    co_return out;
  }(replay));
  EXPECT_EQ(reads, (std::vector<std::string>{"0", "ab", "cd", "e", "in"}));
}

}  // namespace
}  // namespace quillet::network_proxy
