#pragma once
// Peers for interception tests and benchmarks: an origin authority with a
// leaf for one host name, and the upstream CONNECT relay that takes every
// tunnel to the origin's real port (hooks and limited mode intercept port
// 443 only, which a test cannot bind).

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <future>

#include "quillet-network-proxy/src/core/cert_builder.hpp"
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
    auto made_ca = build_certificate(CertificateSpec{.subject_key = ca_key.get(),
                                                     .signing_key = ca_key.get(),
                                                     .issuer = nullptr,
                                                     .common_name = "test origin authority",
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

// The upstream proxy: answers one CONNECT per connection and relays it to
// the origin, whatever the target; keeps the request lines it was sent.
class ConnectRelay {
 public:
  explicit ConnectRelay(std::uint16_t origin_port) : io_(std::make_unique<IoRunner>()), origin_port_(origin_port) {
    acceptor_ =
        std::make_shared<tcp::acceptor>(io_->executor(), tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor_->local_endpoint().port();
    boost::asio::co_spawn(io_->executor(), accept_loop(), boost::asio::detached);
  }
  ~ConnectRelay() {
    // The listener is closed on its loop's thread, before the loop goes.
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
  std::vector<std::string> targets() const {
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  using tcp = boost::asio::ip::tcp;

  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket =
          co_await acceptor_->async_accept(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return;
      boost::asio::co_spawn(acceptor_->get_executor(), relay(std::move(socket)), boost::asio::detached);
    }
  }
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
    co_await copy_bidirectional(*a, *b);
  }

  std::unique_ptr<IoRunner> io_;
  std::uint16_t origin_port_;
  std::uint16_t port_ = 0;
  std::shared_ptr<tcp::acceptor> acceptor_;
  mutable std::mutex mu_;
  std::vector<std::string> targets_;
};

}  // namespace quillet::network_proxy::testing
