#pragma once
// A connection as the tunnels see it: bytes in, bytes out, and a half close.
// Plain TCP, TLS over TCP and a unix-domain socket all look the same here,
// and a stream can carry bytes that were already read from it (a replay
// prefix) which it delivers before anything else.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>

namespace quillet::network_proxy {

using IoResult = std::pair<boost::system::error_code, std::size_t>;

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads what is there (at least one byte) or reports end of stream as
  // boost::asio::error::eof.
  virtual boost::asio::awaitable<IoResult> read_some(boost::asio::mutable_buffer buffer) = 0;
  virtual boost::asio::awaitable<IoResult> write_all(boost::asio::const_buffer buffer) = 0;
  // Ends the sending direction; the other direction stays open.
  virtual boost::asio::awaitable<void> shutdown_send() = 0;
  virtual void close() = 0;
  // The TCP socket underneath a plain TCP stream, moved out; nothing for
  // other streams.
  virtual std::optional<boost::asio::ip::tcp::socket> take_tcp_socket() { return std::nullopt; }
  // Whether a read would not wait now (bytes, an end of stream or an error
  // pending): for an idle connection, a sign that it is no longer clean.
  virtual bool readable_now() const { return false; }
  // A plain TCP stream's socket, so that the kernel can copy from it
  // directly; nothing for other streams. With `unread`, the stream hands
  // over the replayed bytes not yet read as well.
  virtual boost::asio::ip::tcp::socket* bare_tcp_socket(std::string* unread = nullptr) {
    (void)unread;
    return nullptr;
  }
  // The TCP socket at the bottom of the stream, under any layer that only
  // replays bytes: to be watched for the peer's leaving, never read or
  // written. Nothing where there is none.
  virtual boost::asio::ip::tcp::socket* underlying_tcp_socket() { return bare_tcp_socket(); }
};

std::unique_ptr<ByteStream> make_tcp_stream(boost::asio::ip::tcp::socket socket, std::string prefix = {});
std::unique_ptr<ByteStream> make_tls_stream(
    std::unique_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> stream, std::string prefix = {});

// How long a tunnel's origin side is kept once its client's side has
// ended, counted again from each byte of the origin's that still reaches
// the client.
inline constexpr std::chrono::seconds kTunnelLinger{5};

// Copies both ways until both directions ended or an error other than a
// peer going away. An end of stream on one side half-closes the other;
// once it is the client's, both close after `kTunnelLinger` without the
// origin's bytes reaching the client (an origin that stays silent, its
// client gone, would otherwise hold the tunnel for good). A side that
// takes none of the bytes held for it for `stall_limit` (counted again
// from each it takes) closes both: the other side is no longer read
// meanwhile, so a client that filled the tunnel to an origin that reads
// nothing and left would never be seen to leave. A tunnel with nothing
// held, silent both ways, is not closed. Between two plain TCP streams
// the kernel moves the bytes (splice).
boost::asio::awaitable<boost::system::error_code> copy_bidirectional(ByteStream& client, ByteStream& origin,
                                                                     std::chrono::milliseconds stall_limit);

// Moves exactly `length` bytes from `in` to `out`, the kernel copying them
// (splice); an end of stream before that many is an error (eof).
boost::asio::awaitable<boost::system::error_code> splice_exactly(boost::asio::ip::tcp::socket& in,
                                                                 boost::asio::ip::tcp::socket& out,
                                                                 std::uint64_t length);

// The end of a connection whose client may still be sending what the
// answer left unread (a request body), once the answer is out and the
// sending side shut: what arrives is read and dropped until the client
// closes, for at most `kLingerBytes` and `kLingerTime`. Closing at once
// with bytes unread makes the kernel reset the connection, and the reset
// can reach the client before it has read the answer, which it then loses.
inline constexpr std::uint64_t kLingerBytes = std::uint64_t(16) << 20;
inline constexpr std::chrono::seconds kLingerTime{5};
boost::asio::awaitable<void> discard_until_closed(ByteStream& stream);

// Whether an error only means that a peer went away (refused, reset,
// aborted, not connected, broken pipe, interrupted, early end of stream).
bool is_peer_gone(const boost::system::error_code& ec);

}  // namespace quillet::network_proxy
