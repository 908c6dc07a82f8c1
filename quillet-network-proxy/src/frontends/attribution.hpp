#pragma once
// Which execution opened a connection. A client may start a connection to
// the HTTP or SOCKS5 listener with an attribution frame: 0x00, "QLTPXY1",
// the token's length (16-bit big-endian, 1 to 128) and the token. The frame
// picks the runtime state every later decision on that connection uses; a
// bad frame or an unknown token ends the connection before any protocol
// byte is exchanged. Proxy credentials never attribute a connection.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/error/error.hpp"
#include "quillet-network-proxy/src/core/runtime.hpp"

namespace quillet::network_proxy {

inline constexpr std::chrono::seconds kAttributionFrameDeadline{3};
inline constexpr std::chrono::seconds kClientHandshakeDeadline{30};
inline constexpr std::size_t kMaxAttributionTokenLength = 128;
// The marker, the magic, the length and the longest token.
inline constexpr std::size_t kMaxAttributionFrameSize = 10 + kMaxAttributionTokenLength;

// How long a client may take over what it must send before anything is
// decided; past it the connection is closed. Each listener has its own.
struct ClientDeadlines {
  // From the frame's first byte to its last.
  std::chrono::steady_clock::duration frame = kAttributionFrameDeadline;
  // The connection's first byte, then each request head (HTTP) or the
  // greeting and the request together (SOCKS5).
  std::chrono::steady_clock::duration handshake = kClientHandshakeDeadline;
};

// An I/O failure that ends a proxied connection, with its kind.
struct IoError {
  std::errc kind;  // permission_denied, invalid_argument (invalid data), timed_out, ...
  std::string message;
  bool end_of_stream = false;
};

// What every later stage of a connection reads: its runtime state (the base
// state or an execution's view) and the client's address.
struct ConnectionContext {
  std::shared_ptr<const NetworkProxyState> state;
  std::optional<boost::asio::ip::tcp::endpoint> peer;
  // Given up once nobody waits for what the connection's request is being
  // decided (its client left, its deadline passed); none: never.
  CancelSignal* given_up = nullptr;
};

// The token of a frame, nothing when the connection carries none, or the
// failure (timed_out past a deadline). Consumes exactly the frame; the bytes
// after it stay in the socket.
boost::asio::awaitable<common::Result<std::optional<std::string>, IoError>> read_attribution_frame(
    boost::asio::ip::tcp::socket& socket, ClientDeadlines deadlines = {});

// A datagram speaks for an execution only when it carries that execution's
// frame in front of what it holds, as a connection does at its start: where
// it came from tells nothing, every sandbox's relay sending from loopback.
// A sandbox's relay puts its execution's frame there; a client that reaches
// the proxy without one writes it itself.
struct DatagramFrame {
  std::string_view token;  // within the datagram
  std::size_t size = 0;    // the frame's bytes; the datagram's own follow
};
// The frame at the start of `bytes`, or nothing when they do not begin with
// a whole, well-formed one (its token UTF-8, as a connection's must be).
std::optional<DatagramFrame> datagram_frame(std::span<const std::uint8_t> bytes);

// Chooses the connection's state: the listener's base state, or the view of
// the execution whose token the frame carries, refused when the token is
// unknown or the execution belongs to another environment.
boost::asio::awaitable<common::Result<ConnectionContext, IoError>> attribute_connection(
    const NetworkProxyState& base, const std::optional<std::string>& listener_environment,
    boost::asio::ip::tcp::socket& socket, ClientDeadlines deadlines = {});

// The registration of one execution: while it lives, connections that
// present its token are attributed to it.
class ExecutionScope {
 public:
  // Registers `attribution_token` for the execution in `state`'s registry.
  static std::shared_ptr<ExecutionScope> create(NetworkProxyState state, std::string environment_name,
                                                std::string execution_id, std::string attribution_token);
  ~ExecutionScope();
  ExecutionScope(const ExecutionScope&) = delete;
  ExecutionScope& operator=(const ExecutionScope&) = delete;

  const std::string& environment_name() const { return environment_name_; }
  const std::string& execution_id() const { return execution_id_; }
  const std::string& attribution_token() const { return attribution_token_; }

 private:
  ExecutionScope(NetworkProxyState state, std::string environment_name, std::string execution_id,
                 std::string attribution_token);
  std::string environment_name_;
  std::string execution_id_;
  std::string attribution_token_;
  NetworkProxyState state_;
};

}  // namespace quillet::network_proxy
