#pragma once
// Peers for interception tests and benchmarks: an origin authority with a
// leaf for one host name, the upstream CONNECT relay that takes every
// tunnel to the origin's real port (hooks and limited mode intercept port
// 443 only, which a test cannot bind), and an HTTPS origin that counts its
// connections.

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <future>

#include "common/testing/fixtures.hpp"
#include "quillet-network-proxy/src/core/cert_builder.hpp"
#include "quillet-network-proxy/src/core/runtime.hpp"
#include "quillet-network-proxy/src/transport/byte_stream.hpp"
#include "quillet-network-proxy/testing/net_test_support.hpp"

namespace quillet::network_proxy::testing {

// An origin's own authority and its leaf for `host`.
struct OriginPki {
  PKeyPtr ca_key{EVP_EC_gen("P-256")};
  X509Ptr ca;
  PKeyPtr key{EVP_EC_gen("P-256")};
  X509Ptr leaf;

  explicit OriginPki(const std::string& host) {
    // Each authority a name of its own, so that a trust store holding
    // several finds the one that signed a leaf by its issuer's name.
    static std::atomic<int> made{0};
    auto made_ca = build_certificate(CertificateSpec{.subject_key = ca_key.get(),
                                                     .signing_key = ca_key.get(),
                                                     .issuer = nullptr,
                                                     .common_name = "test origin authority " + std::to_string(++made),
                                                     .alt_name = std::nullopt,
                                                     .ca = true});
    if (!made_ca.ok()) throw std::runtime_error(made_ca.error().message());
    ca = std::move(*made_ca);
    auto made_leaf = build_certificate(CertificateSpec{.subject_key = key.get(),
                                                       .signing_key = ca_key.get(),
                                                       .issuer = ca.get(),
                                                       .common_name = "test origin",
                                                       .alt_name = AltName{AltName::Kind::Dns, host},
                                                       .ca = false});
    if (!made_leaf.ok()) throw std::runtime_error(made_leaf.error().message());
    leaf = std::move(*made_leaf);
  }
};

// A listener on 127.0.0.1 at a port the system picks, on a loop of its own,
// that hands each connection it accepts to `serve`; closed on that loop's
// thread, before the loop goes, when it goes. A peer declares it last, so
// that nothing `serve` uses is gone before it.
class LoopbackListener {
 public:
  using tcp = boost::asio::ip::tcp;
  using Serve = std::function<boost::asio::awaitable<void>(tcp::socket)>;

  explicit LoopbackListener(Serve serve) : io_(std::make_unique<IoRunner>()), serve_(std::move(serve)) {
    acceptor_ =
        std::make_shared<tcp::acceptor>(io_->executor(), tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor_->local_endpoint().port();
    boost::asio::co_spawn(io_->executor(), accept_loop(), boost::asio::detached);
  }
  ~LoopbackListener() {
    std::promise<void> closed;
    boost::asio::post(io_->executor(), [&] {
      boost::system::error_code ec;
      acceptor_->close(ec);
      acceptor_.reset();
      closed.set_value();
    });
    closed.get_future().wait();
    io_.reset();
  }
  std::uint16_t port() const { return port_; }

 private:
  boost::asio::awaitable<void> accept_loop() {
    // Its own hold on the listener: the loop may still be here after the close.
    auto acceptor = acceptor_;
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor->async_accept(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return;
      boost::asio::co_spawn(acceptor->get_executor(), serve_(std::move(socket)), boost::asio::detached);
    }
  }

  std::unique_ptr<IoRunner> io_;
  Serve serve_;
  std::shared_ptr<tcp::acceptor> acceptor_;
  std::uint16_t port_ = 0;
};

// The upstream proxy: answers one CONNECT per connection and relays it to
// the origin, whatever the target; keeps the request lines it was sent.
class ConnectRelay {
 public:
  explicit ConnectRelay(std::uint16_t origin_port) : origin_port_(origin_port) {}
  std::uint16_t port() const { return listener_.port(); }
  std::vector<std::string> targets() const {
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  using tcp = boost::asio::ip::tcp;

  boost::asio::awaitable<void> relay(tcp::socket client) {
    namespace asio = boost::asio;
    boost::system::error_code ec;
    std::string head;
    const std::size_t n = co_await asio::async_read_until(client, asio::dynamic_buffer(head), "\r\n\r\n",
                                                          asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::string rest = head.substr(n);
    head.resize(n);
    {
      std::lock_guard lock(mu_);
      targets_.push_back(head.substr(0, head.find("\r\n")));
    }
    tcp::socket origin(client.get_executor());
    co_await origin.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), origin_port_),
                                  asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await asio::async_write(client, asio::buffer(std::string_view("HTTP/1.1 200 Connection established\r\n\r\n")),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    auto a = make_tcp_stream(std::move(client), std::move(rest));
    auto b = make_tcp_stream(std::move(origin));
    co_await copy_bidirectional(*a, *b, UpstreamDeadlines{}.tunnel_stall);
  }

  std::uint16_t origin_port_;
  mutable std::mutex mu_;
  std::vector<std::string> targets_;
  LoopbackListener listener_{[this](tcp::socket client) { return relay(std::move(client)); }};
};

// An HTTPS origin on 127.0.0.1 for `host` (HTTP/1.1, kept alive) that
// answers every request "ok" at once, except one for "/endless": that
// answer never ends (a terabyte announced, sent as fast as it is taken),
// one for "/megabyte" (any query after it), answered with 1 MiB, one for
// "/held", answered with 64 KiB (what the proxy holds of an answer for a
// client that takes nothing), and one
// for "/stuck": its head is read, then nothing more of it, and it is never
// answered (the connection is held until the origin goes), and one for
// "/early": its head is read and answered by a head announcing 1 MiB and the
// body's first 5 bytes, and nothing more happens on the connection (of the
// request's body nothing is read), and one for "/digest" (any query after
// it), whose body is read whole and answered with its SHA-256 in hex, and
// one for "/cookies", answered with each Cookie line it came with, one a
// line ("Cookie: VALUE\n").
// It counts the connections it accepted, and the most open at once, the
// endless answers under way, the stuck requests and the early heads sent.
// Its authority is in `roots_file()`.
class CountingTlsOrigin {
 public:
  explicit CountingTlsOrigin(const std::string& host = "localhost")
      : pki_(host), ssl_(boost::asio::ssl::context::tls_server) {
    SSL_CTX_use_certificate(ssl_.native_handle(), pki_.leaf.get());
    SSL_CTX_use_PrivateKey(ssl_.native_handle(), pki_.key.get());
    roots_file_ = dir_.write("origin-ca.pem", x509_to_pem(pki_.ca.get()));
  }
  std::uint16_t port() const { return listener_.port(); }
  const std::string& roots_file() const { return roots_file_; }
  int accepted() const { return accepted_; }
  int most_open() const { return most_open_; }
  int streaming() const { return streaming_; }
  int stuck() const { return stuck_; }
  int early() const { return early_; }

 private:
  using tcp = boost::asio::ip::tcp;

  boost::asio::awaitable<void> serve(tcp::socket socket) {
    namespace http = boost::beast::http;
    ++accepted_;
    most_open_ = std::max(most_open_.load(), ++open_);
    struct Closed {
      std::atomic<int>& open;
      ~Closed() { --open; }
    } closed{open_};
    boost::asio::ssl::stream<tcp::socket> stream(std::move(socket), ssl_);
    boost::system::error_code ec;
    co_await stream.async_handshake(boost::asio::ssl::stream_base::server,
                                    boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    boost::beast::flat_buffer buffer;
    while (!ec) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // a stuck upload announces any length
      co_await http::async_read_header(stream, buffer, parser,
                                       boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) break;
      const bool early = parser.get().target().starts_with("/early");
      if (early) {
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\nearly";
        co_await boost::asio::async_write(stream, boost::asio::buffer(head),
                                          boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        if (ec) break;
        ++early_;
      }
      if (early || parser.get().target().starts_with("/stuck")) {
        if (!early) ++stuck_;
        boost::asio::steady_timer held(stream.get_executor());
        held.expires_at(boost::asio::steady_timer::time_point::max());
        co_await held.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        break;
      }
      // An upload's digest is taken as its body comes, none of it kept.
      const bool digest = parser.get().target().starts_with("/digest");
      std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
      EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
      while (!ec && !parser.is_done()) {
        co_await http::async_read_some(stream, buffer, parser,
                                       boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        if (!digest) continue;
        auto& piece = parser.get().body();
        EVP_DigestUpdate(sha.get(), piece.data(), piece.size());
        piece.clear();
      }
      if (ec) break;
      auto& request = parser.get();
      if (request.target() == "/endless") {
        ++streaming_;
        struct Ended {
          std::atomic<int>& streaming;
          ~Ended() { --streaming; }
        } ended{streaming_};
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\n";
        co_await boost::asio::async_write(stream, boost::asio::buffer(head),
                                          boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        const std::string piece(16384, 'x');
        while (!ec) {
          co_await boost::asio::async_write(stream, boost::asio::buffer(piece),
                                            boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        }
        break;
      }
      http::response<http::string_body> response{http::status::ok, 11};
      // "/megabyte": a download of 1 MiB; "/digest": the upload's digest;
      // anything else a short answer.
      if (request.target().starts_with("/megabyte")) {
        response.body() = std::string(1 << 20, 'm');
      } else if (request.target() == "/held") {
        response.body() = std::string(64 << 10, 'h');
      } else if (request.target() == "/cookies") {
        for (const auto& field : request) {
          if (field.name() == http::field::cookie) response.body() += "Cookie: " + std::string(field.value()) + "\n";
        }
      } else if (digest) {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned md_size = 0;
        EVP_DigestFinal_ex(sha.get(), md, &md_size);
        static constexpr char kHex[] = "0123456789abcdef";
        for (unsigned i = 0; i < md_size; ++i) {
          response.body() += kHex[md[i] >> 4];
          response.body() += kHex[md[i] & 0xf];
        }
      } else {
        response.body() = "ok";
      }
      response.keep_alive(request.keep_alive());
      response.prepare_payload();
      co_await http::async_write(stream, response, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (!request.keep_alive()) break;
    }
  }

  testing_support::TempDir dir_;
  OriginPki pki_;
  std::string roots_file_;
  boost::asio::ssl::context ssl_;
  std::atomic<int> accepted_{0}, open_{0}, most_open_{0}, streaming_{0}, stuck_{0}, early_{0};
  LoopbackListener listener_{[this](tcp::socket socket) { return serve(std::move(socket)); }};
};

}  // namespace quillet::network_proxy::testing
