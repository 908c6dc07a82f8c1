#pragma once
// The HTTP/1.1 server side of a client's connection, whether a socket of the
// HTTP front end or the decrypted stream of an intercepted tunnel: a request
// head taken from the parser, its body read as the upstream takes it, and
// the answer written as it arrives.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "common/error/error.hpp"
#include "quillet-network-proxy/src/http/exchange.hpp"
#include "quillet-network-proxy/src/http/message.hpp"
#include "quillet-network-proxy/src/transport/byte_stream.hpp"
#include "quillet-network-proxy/src/transport/client_watch.hpp"

namespace quillet::network_proxy {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// A parser for one request: a head up to `kMaxHeaderListBytes` (Beast's own
// 8 KiB would refuse what real servers take: large cookies, tokens), a body
// of any length, since it streams through.
void prepare_request_parser(RequestParser& parser);

// The parser reads a head only once the blank line that ends it is in, so
// a head with a bare LF for a line ending, or an HTTP/0.9 request line
// ("GET /"), would wait for its deadline: this looks at the bytes as they
// arrive and refuses such a head at once. One per head.
class RequestHeadScan {
 public:
  // `bytes`: everything received of the head so far (what was looked at
  // before included). An error once the head can be refused already.
  boost::system::error_code scan(std::string_view bytes);

 private:
  std::size_t scanned_ = 0;
  std::size_t line_start_ = 0;
  bool request_line_seen_ = false;
  bool ended_ = false;
};

// Puts what `buffer` holds into `parser`: none when the head is done or more
// is wanted, else the error that refuses it.
boost::system::error_code put_request_head(RequestParser& parser, boost::beast::flat_buffer& buffer,
                                           RequestHeadScan& scan);

// The answer to a head that cannot be read (431 past `kMaxHeaderListBytes`,
// else 400), after which the connection closes; nothing when the client
// ended its connection before a head (nobody is left to answer).
std::optional<Response> malformed_head_answer(const boost::system::error_code& ec);

// A head the parser took whose body cannot be framed by the HTTP/1.1 rules
// (RFC 9112, section 6): a Transfer-Encoding beside a Content-Length, one
// that does not end in a single `chunked`, or one in an HTTP/1.0 request,
// gets 400; a transfer coding the proxy does not apply (`gzip, chunked`)
// 501. The connection closes after the answer: where its body ends cannot
// be known. Nothing for a head that frames its body.
std::optional<Response> unframeable_request_answer(const RequestParser& parser);

// The head `parser` read, moved into the request the rest of the road reads
// (the parser keeps its own account of the body's framing), and whether the
// client waits for "100 Continue": that is the proxy's own answer, given
// when the body is wanted, so `Expect` is never passed on.
bool expects_continue(const Request& request);
struct RequestHead {
  Request request;
  bool expect_continue = false;
};
RequestHead take_request_head(RequestParser& parser);

// Writes an upstream answer to the client as it arrives: hop-by-hop headers
// dropped, the body framed by its length when that is known, else chunked
// (or, for an HTTP/1.0 client, by closing the connection). The client is a
// socket of the HTTP front end or the decrypted stream of an intercepted
// tunnel.
class ClientResponseSink : public ResponseSink {
 public:
  // `clock`: the connection's, kept across its requests.
  ClientResponseSink(boost::asio::ip::tcp::socket& socket, bool head_request, bool keep_alive, unsigned version,
                     AnswerClock* clock = nullptr)
      : socket_(&socket),
        watched_(&socket),
        clock_(clock),
        head_request_(head_request),
        keep_alive_(keep_alive),
        version_(version) {}
  // `watched`: the TCP socket under the stream, through which the client's
  // leaving shows (nothing when there is none).
  ClientResponseSink(ByteStream& stream, bool head_request, bool keep_alive, unsigned version,
                     boost::asio::ip::tcp::socket* watched = nullptr)
      : stream_(&stream), watched_(watched), head_request_(head_request), keep_alive_(keep_alive), version_(version) {}
  ~ClientResponseSink() override { stop_watching(); }
  ClientResponseSink(const ClientResponseSink&) = delete;
  ClientResponseSink& operator=(const ClientResponseSink&) = delete;
  boost::asio::awaitable<boost::system::error_code> head(boost::beast::http::response_header<>& head,
                                                         std::optional<std::uint64_t> length, bool has_body) override;
  boost::asio::awaitable<boost::system::error_code> body(boost::asio::const_buffer piece) override;
  boost::asio::awaitable<boost::system::error_code> end() override;
  // A body framed by its length, to a client on a plain socket.
  boost::asio::awaitable<std::optional<boost::system::error_code>> relay_body(boost::asio::ip::tcp::socket& from,
                                                                              std::uint64_t length) override;
  // With a TCP socket under the client: the client's end of stream (or a
  // reset), whatever it left unread, until stop_watching (`ClientWatch`).
  void watch_client(std::function<void()> gone) override;
  void stop_watching() override;
  AnswerClock* answer_clock() override { return clock_; }
  // The client's TCP socket, when the answer goes to one.
  boost::asio::ip::tcp::socket* watched_socket() const { return watched_; }

  // Whether the client has seen anything of the answer.
  bool started() const { return started_; }
  // Whether the client has the whole answer.
  bool finished() const { return finished_; }
  // Whether the connection may carry another request.
  bool keep_alive() const { return keep_alive_ && !failed_; }
  void fail() { failed_ = true; }

 private:
  boost::asio::ip::tcp::socket* socket_ = nullptr;
  ByteStream* stream_ = nullptr;
  boost::asio::ip::tcp::socket* watched_ = nullptr;
  AnswerClock* clock_ = nullptr;
  bool head_request_;
  bool keep_alive_;
  unsigned version_;
  bool started_ = false;
  bool finished_ = false;
  bool chunked_ = false;
  bool failed_ = false;
  std::string pending_head_;
  std::string joined_;  // a stream takes one buffer at a time
  ClientWatch watch_;

  // The head when still held, `piece` in its framing, and with `last` the
  // end of a chunked body, in one write.
  boost::asio::awaitable<boost::system::error_code> write(boost::asio::const_buffer piece, bool last);
};

// The body of a client's request, read from its connection (a socket of the
// HTTP front end or the decrypted stream of an intercepted tunnel) as the
// upstream takes it, `parser` having read the head. A client that asked to
// be told to go on (`Expect: 100-continue`) hears "100 Continue" when the
// body is first wanted: only a request that is forwarded invites its body.
class ClientBodySource : public RequestBodySource {
 public:
  using Parser = RequestParser;
  ClientBodySource(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer, Parser& parser,
                   bool expect_continue)
      : socket_(&socket), buffer_(buffer), parser_(parser), expect_continue_(expect_continue) {}
  ClientBodySource(ByteStream& stream, boost::beast::flat_buffer& buffer, Parser& parser, bool expect_continue)
      : stream_(&stream), buffer_(buffer), parser_(parser), expect_continue_(expect_continue) {}
  std::optional<std::uint64_t> length() const override;
  boost::asio::awaitable<common::Result<boost::asio::const_buffer>> next() override;

  // Whether the whole body has been read, so the connection can carry the
  // next request.
  bool finished() const { return parser_.is_done(); }
  // Whether the client was told to send its body.
  bool invited() const { return !expect_continue_ || continued_; }

 private:
  boost::asio::ip::tcp::socket* socket_ = nullptr;
  ByteStream* stream_ = nullptr;
  boost::beast::flat_buffer& buffer_;
  Parser& parser_;
  bool expect_continue_;
  bool continued_ = false;
  std::unique_ptr<char[]> piece_;

  boost::asio::awaitable<IoResult> read_some(boost::asio::mutable_buffer buffer);
  boost::asio::awaitable<IoResult> write_all(boost::asio::const_buffer buffer);
};

// Reads past what is left of a request body the proxy answered without, so
// the connection can carry the next request; false when the body is not on
// its way (the client waits for "100 Continue") or is too large.
boost::asio::awaitable<bool> skip_unread_body(ClientBodySource& body);

}  // namespace quillet::network_proxy
