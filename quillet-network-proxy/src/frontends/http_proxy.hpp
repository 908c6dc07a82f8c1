#pragma once
// The HTTP proxy listener's service: every connection is attributed, then
// served as HTTP/1.1. CONNECT goes to admission and, once admitted, to the
// tunnel; every other method to the plain proxy, which forwards absolute-form
// requests or, on `x-unix-socket`, a request to an allowed local socket.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "quillet-network-proxy/src/core/config.hpp"
#include "quillet-network-proxy/src/core/mitm.hpp"
#include "quillet-network-proxy/src/core/network_policy.hpp"
#include "quillet-network-proxy/src/core/runtime.hpp"
#include "quillet-network-proxy/src/frontends/attribution.hpp"
#include "quillet-network-proxy/src/frontends/header_fields.hpp"
#include "quillet-network-proxy/src/frontends/listeners.hpp"
#include "quillet-network-proxy/src/frontends/responses.hpp"
#include "quillet-network-proxy/src/upstream/byte_stream.hpp"
#include "quillet-network-proxy/src/upstream/upstream.hpp"

namespace quillet::network_proxy {

inline constexpr std::string_view kHttpProxyTarget = "quillet_network_proxy::http_proxy";
inline constexpr std::string_view kUnixSocketHeader = "x-unix-socket";

ConnectionService http_proxy_service(NetworkProxyState state, std::shared_ptr<NetworkPolicyDecider> decider,
                                     std::optional<std::string> environment, ClientDeadlines deadlines = {});

// What admission decided for a tunnel, carried into the dispatch.
enum class ConnectInterception : std::uint8_t { Off = 0, Always = 1, IfTls = 2 };

struct ForwardTarget {
  std::string host;  // as the client wrote it (IPv6 without brackets), not normalised
  std::uint16_t port = 0;
};

struct ConnectAdmission {
  ForwardTarget target;
  ConnectInterception interception = ConnectInterception::Off;
  NetworkMode mode = NetworkMode::Full;
  std::shared_ptr<const MitmState> mitm;  // only when intercepting and configured
};

// An admitted CONNECT after the 200: the client's bytes with what admission
// and attribution attached.
struct UpgradedStream {
  std::unique_ptr<ByteStream> stream;
  ConnectionContext context;
  std::optional<ConnectAdmission> admission;
};

using ConnectAnswer = std::variant<ConnectAdmission, Response>;

boost::asio::awaitable<ConnectAnswer> http_connect_accept(const Request& request, const ConnectionContext& context,
                                                          std::shared_ptr<NetworkPolicyDecider> decider,
                                                          std::optional<std::string> environment);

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
      : socket_(&socket), clock_(clock), head_request_(head_request), keep_alive_(keep_alive), version_(version) {}
  ClientResponseSink(ByteStream& stream, bool head_request, bool keep_alive, unsigned version)
      : stream_(&stream), head_request_(head_request), keep_alive_(keep_alive), version_(version) {}
  boost::asio::awaitable<boost::system::error_code> head(boost::beast::http::response_header<>& head,
                                                         std::optional<std::uint64_t> length, bool has_body) override;
  boost::asio::awaitable<boost::system::error_code> body(boost::asio::const_buffer piece) override;
  boost::asio::awaitable<boost::system::error_code> end() override;
  // A body framed by its length, to a client on a plain socket.
  boost::asio::awaitable<std::optional<boost::system::error_code>> relay_body(boost::asio::ip::tcp::socket& from,
                                                                              std::uint64_t length) override;
  // On a plain socket: the client's end of stream (or a reset) while it
  // waits. Its next request arriving instead ends the watch.
  void watch_client(std::function<void()> gone) override;
  void stop_watching() override;
  AnswerClock* answer_clock() override { return clock_; }
  struct Watch {
    bool active = true;
    std::function<void()> gone;
  };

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
  std::shared_ptr<Watch> watch_;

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
  using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;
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

// The answer to a plain request: the proxy's own (a refusal, an error before
// the upstream answered), or nothing when the upstream's answer went to
// `sink`. The request's body, if any, comes from `body`.
boost::asio::awaitable<std::optional<Response>> http_plain_proxy(Request request, const ConnectionContext& context,
                                                                 std::shared_ptr<NetworkPolicyDecider> decider,
                                                                 std::optional<std::string> environment,
                                                                 ClientResponseSink& sink,
                                                                 RequestBodySource* body = nullptr);

boost::asio::awaitable<Response> proxy_to_unix_socket(Request request, NetworkProxyState state,
                                                      std::optional<std::string> client_address, std::string method,
                                                      bool method_allowed, std::string path,
                                                      RequestBodySource* body = nullptr);

// Mode full: every method; limited: exactly "GET", "HEAD", "OPTIONS".
bool method_allowed(NetworkMode mode, std::string_view method);

// The path to connect to when `path` is allowed: the checked path itself
// (its canonical form when it exists), never the raw text.
std::optional<std::string> is_unix_socket_allowed(const ConfigSnapshot& snapshot, std::string_view path);

void remove_hop_by_hop_request_headers(HeaderMap& headers);
void remove_hop_by_hop_response_headers(HeaderMap& headers);

// "invalid Host header", "Host header does not match request target", or
// nothing when the request passes.
std::optional<std::string_view> validate_absolute_form_host_header(const Request& request);
std::optional<std::string_view> validate_absolute_form_host_header(const Request& request, const RequestTarget& target);

// The CONNECT dispatch: interception or forwarding.
boost::asio::awaitable<void> http_connect_proxy(UpgradedStream stream);

// Dials an admitted tunnel's target, directly through the policy connector
// or through the environment's upstream proxy.
boost::asio::awaitable<common::Result<std::unique_ptr<ByteStream>>> dial_connect_target(const NetworkProxyState& state,
                                                                                        const ForwardTarget& target);

// Copies both ways between the client and a dialled target, with its log
// lines and errors.
boost::asio::awaitable<common::Status> forward_connect_tunnel(ByteStream& client, ByteStream& target,
                                                              const ForwardTarget& forward);

}  // namespace quillet::network_proxy
