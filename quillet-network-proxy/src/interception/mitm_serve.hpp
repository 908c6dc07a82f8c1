#pragma once
// Serving one intercepted connection: the client's TLS is ended with a leaf
// for the tunnel's target (never for the name the client sends), and the
// requests inside, HTTP/1.1 or HTTP/2 by what the client sends first, each
// go through the per-request handling.
//
// The entry for the front ends is `mitm_connection_handler`: hand it the
// client's stream after the tunnel was admitted and answered, with what
// admission decided. It returns when the conversation ends; the front end
// logs an error it returns. When interception applies to TLS traffic only,
// run `detect_tls_prefix` first and hand over the stream it returns.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "common/error/error.hpp"
#include "quillet-network-proxy/src/core/config.hpp"
#include "quillet-network-proxy/src/core/mitm.hpp"
#include "quillet-network-proxy/src/core/runtime.hpp"
#include "quillet-network-proxy/src/interception/mitm_request.hpp"
#include "quillet-network-proxy/src/transport/byte_stream.hpp"

namespace quillet::network_proxy {

// The destination of an intercepted connection as the front end admitted
// it: the host exactly as the client sent it (a name or an IP address, IPv6
// without brackets) and the port.
struct ProxyTarget {
  std::string host;
  std::uint16_t port = 0;
};

// What the front end attached to the connection at admission.
struct MitmConnection {
  std::unique_ptr<ByteStream> stream;
  std::shared_ptr<const MitmState> mitm_state;   // absent: "missing MITM state"
  std::optional<NetworkProxyState> proxy_state;  // absent: "missing app state"
  std::optional<ProxyTarget> target;             // absent: "missing proxy target"
  std::optional<NetworkMode> mode;               // absent: full
  std::optional<std::string> client;             // "addr:port" of the client
  // The client's address, which the bounds on requests in work of one
  // client count by when the state names no client of its own.
  std::optional<boost::asio::ip::address> client_address;
  // How each intercepted connection reaches real servers; the default
  // verifies them against the state's upstream roots, through the upstream
  // proxy when the state allows one.
  std::function<UpstreamSend(const NetworkProxyState&, const MitmState&)> make_upstream;
};

boost::asio::awaitable<common::Status> mitm_connection_handler(MitmConnection connection);

// "MITM serve error: {}"
common::Error mitm_serve_error(const common::Error& error);

// A first read of the detection that outlived its deadline: it stays with
// the stream, and its bytes are the first the stream delivers.
struct PendingFirstRead;

// Gives back the bytes the TLS detection consumed before anything else.
class PrefixReplayStream : public ByteStream {
 public:
  PrefixReplayStream(std::shared_ptr<ByteStream> inner, const std::array<unsigned char, 5>& consumed, std::size_t n,
                     std::shared_ptr<PendingFirstRead> pending = nullptr);
  // A first read still in flight holds the connection too: closing ends it.
  ~PrefixReplayStream() override {
    if (pending_) inner_->close();
  }

  boost::asio::awaitable<IoResult> read_some(boost::asio::mutable_buffer buffer) override;
  boost::asio::awaitable<IoResult> write_all(boost::asio::const_buffer buffer) override {
    return inner_->write_all(buffer);
  }
  boost::asio::awaitable<void> shutdown_send() override { return inner_->shutdown_send(); }
  void close() override { inner_->close(); }
  boost::asio::ip::tcp::socket* underlying_tcp_socket() override { return inner_->underlying_tcp_socket(); }

  std::size_t position() const { return position_; }

 private:
  std::shared_ptr<ByteStream> inner_;
  std::shared_ptr<PendingFirstRead> pending_;
  std::array<unsigned char, 5> prefix_bytes_{};
  std::size_t position_ = 5;
  bool done_ = false;
};

struct TlsPrefixDetection {
  bool tls = false;
  std::unique_ptr<PrefixReplayStream> stream;
};

// Reads at most five bytes (the first read waits at most 250 ms) and tells
// whether they open a TLS handshake record.
boost::asio::awaitable<common::Result<TlsPrefixDetection>> detect_tls_prefix(std::unique_ptr<ByteStream> stream);

}  // namespace quillet::network_proxy
