#pragma once
// Where a forwarded request goes: directly, or through the upstream proxy
// named in the proxy's own environment, and the HTTP client that forwards
// an accepted request and logs each phase with its duration.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "common/error/error.hpp"
#include "quillet-network-proxy/src/core/runtime.hpp"
#include "quillet-network-proxy/src/frontends/responses.hpp"
#include "quillet-network-proxy/src/upstream/byte_stream.hpp"
#include "quillet-network-proxy/src/upstream/connect_policy.hpp"
#include "quillet-network-proxy/src/upstream/tls_client.hpp"

namespace quillet::network_proxy {

inline constexpr std::string_view kUpstreamTarget = "quillet_network_proxy::upstream";

using Request = boost::beast::http::request<boost::beast::http::string_body>;

// The most of a message head the proxy holds, either way and over either
// HTTP version: its bytes (an HTTP/2 field counting its name, its value and
// 32, as HTTP/2 counts them) and, for HTTP/2, where compression lets a few
// bytes stand for many fields, their number. Past it, the message is refused.
inline constexpr std::size_t kMaxHeaderListBytes = 64 * 1024;
inline constexpr std::size_t kMaxHeaderFields = 512;

// A message head as it goes on the wire: the bytes Beast's serializer
// writes, taken straight from its field writer, without a stream and its
// locale for each message.
std::string wire_head(const boost::beast::http::request_header<>& head);
std::string wire_head(const boost::beast::http::response_header<>& head);

// Reads a proxy address: "[scheme://][user[:pass]@]host[:port][/]"; a
// missing port is 80 for http and none, 443 for https.
common::Result<ProxyAddress> parse_proxy_address_text(std::string_view text);

struct ProxyConfig {
  std::optional<ProxyAddress> http_upstream;
  std::optional<ProxyAddress> https_upstream;
  std::optional<ProxyAddress> all_upstream;

  // Reads HTTP_PROXY / http_proxy, HTTPS_PROXY / https_proxy and ALL_PROXY /
  // all_proxy from the process environment, upper case first.
  static ProxyConfig from_env();
  std::optional<ProxyAddress> proxy_for_protocol(bool secure) const;
  // Absent means direct: non-public IP literals and localhost never use one.
  std::optional<ProxyAddress> proxy_for_target(std::string_view host, bool secure) const;
};

// host[:port] as an authority: an IPv6 host in brackets (kept without
// them), a registered name of URI characters, a decimal port.
struct HostPort {
  std::string host;
  bool bracketed = false;
  std::optional<std::uint16_t> port;
};
std::optional<HostPort> parse_host_port(std::string_view text);

// Where a forwarded request goes, parsed once from the request and shared by
// the front end (policy, Host check) and the upstream client (route, dial,
// the request line it sends): the absolute-form URI, else the Host header.
struct RequestTarget {
  std::string scheme;
  std::string host;  // without brackets, not normalised
  std::optional<std::uint16_t> explicit_port;
  std::uint16_t port = 0;
  bool absolute_form = false;
  std::string origin_form;  // path and query ("/" at least) of an absolute-form target
  bool secure() const { return scheme == "https" || scheme == "wss"; }
};
common::Result<RequestTarget> parse_request_target(const Request& request);

// Whole milliseconds since `start`, 0 for a clock that went backwards.
std::int64_t elapsed_ms(std::chrono::steady_clock::time_point start);

// The connection the inner client sends a request over, already secured
// when the target is; for a plain target through an upstream proxy the
// request goes to the proxy in absolute form.
struct UpstreamConnection {
  std::unique_ptr<ByteStream> stream;
  bool h2 = false;
  bool absolute_form = false;
};

// Establishes the connection for one request: target host, port, secure
// flag and chosen route.
using UpstreamDialer = std::function<boost::asio::awaitable<common::Result<UpstreamConnection>>(
    std::string host, std::uint16_t port, bool secure, std::optional<ProxyAddress> route)>;

// The answer-head deadline of one client connection's requests, one after
// another. Starting it for a request only records the time: its one timer
// wakes at the deadline it was set for, and when a later request's
// deadline has replaced that one, sets itself again for it. So a request
// answered in time arms, cancels and completes no timer of its own.
// Everything runs on the connection's executor.
class AnswerClock {
 public:
  explicit AnswerClock(boost::asio::any_io_executor executor);
  ~AnswerClock();
  AnswerClock(const AnswerClock&) = delete;
  AnswerClock& operator=(const AnswerClock&) = delete;

  // `expired` runs on the executor once `deadline` passes, unless `stop`
  // (or another `start`) comes first.
  void start(std::chrono::steady_clock::time_point deadline, std::function<void()> expired);
  void stop();

 private:
  struct State {
    explicit State(boost::asio::any_io_executor executor) : timer(std::move(executor)) {}
    boost::asio::steady_timer timer;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    std::function<void()> expired;
    bool waiting = false;  // a wait is pending, due at `wakes_at`
    std::chrono::steady_clock::time_point wakes_at;
    unsigned generation = 0;  // of the wait that counts; a replaced one does nothing
    bool closed = false;
  };
  static void arm(const std::shared_ptr<State>& state, std::chrono::steady_clock::time_point at);
  std::shared_ptr<State> state_;
};

// Where an answer goes while it is read: its head, then its body in pieces
// (decoded, a buffer at a time), then its end. An error from the sink ends
// the exchange.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // `length`: the body's announced length; `has_body`: whether a body follows.
  virtual boost::asio::awaitable<boost::system::error_code> head(boost::beast::http::response_header<>& head,
                                                                 std::optional<std::uint64_t> length,
                                                                 bool has_body) = 0;
  virtual boost::asio::awaitable<boost::system::error_code> body(boost::asio::const_buffer piece) = 0;
  virtual boost::asio::awaitable<boost::system::error_code> end() = 0;
  // The next `length` bytes of the body, straight from the upstream's plain
  // TCP socket `from` to the client's, the kernel copying them. Nothing when
  // this sink cannot take them so (then they come through `body`).
  virtual boost::asio::awaitable<std::optional<boost::system::error_code>> relay_body(
      boost::asio::ip::tcp::socket& from, std::uint64_t length) {
    (void)from;
    (void)length;
    co_return std::nullopt;
  }
  // While a forwarded request waits on the upstream: `gone` is called once,
  // on the connection's executor, if the client goes away before
  // `stop_watching`. A sink that cannot tell does nothing.
  virtual void watch_client(std::function<void()> gone) { (void)gone; }
  virtual void stop_watching() {}
  // The clock of the connection the answer goes to, kept across its
  // requests; without one, each wait arms a timer of its own.
  virtual AnswerClock* answer_clock() { return nullptr; }
};

// The wait for an answer's head once the whole request went out. It ends
// at its deadline, or when the client goes away (as far as the sink can
// tell), by closing the upstream stream under the read that waits: an
// origin that never answers holds neither side's descriptors for longer.
class AnswerWait {
 public:
  AnswerWait(ByteStream& stream, ResponseSink& sink, std::chrono::milliseconds limit,
             boost::asio::any_io_executor executor);
  ~AnswerWait();
  AnswerWait(const AnswerWait&) = delete;
  AnswerWait& operator=(const AnswerWait&) = delete;

  // The request is sent: the deadline runs and the client is watched.
  void start();
  // The head is here: the wait is over.
  void head_arrived();
  // Why the stream was closed under the exchange, if it was.
  std::optional<common::Error> cut_short() const;

 private:
  struct Flags {
    bool armed = false;
    bool watching = false;
    bool expired = false;
    bool gone = false;
    ByteStream* stream = nullptr;
  };
  ByteStream& stream_;
  ResponseSink& sink_;
  std::chrono::milliseconds limit_;
  std::shared_ptr<Flags> flags_ = std::make_shared<Flags>();
  AnswerClock* clock_;
  std::optional<boost::asio::steady_timer> timer_;  // only without the sink's clock
};

// Keeps a whole answer, for callers that want the message.
class CollectingSink : public ResponseSink {
 public:
  boost::asio::awaitable<boost::system::error_code> head(boost::beast::http::response_header<>& head,
                                                         std::optional<std::uint64_t> length, bool has_body) override;
  boost::asio::awaitable<boost::system::error_code> body(boost::asio::const_buffer piece) override;
  boost::asio::awaitable<boost::system::error_code> end() override;
  Response response;
};

// Hands an answer that is already whole to `sink`.
boost::asio::awaitable<common::Status> deliver_whole(Response response, bool head_request, ResponseSink& sink);

// Where a request's body comes from while it is sent: the client's bytes as
// they arrive, so that no more than a piece of the body is ever held.
class RequestBodySource {
 public:
  virtual ~RequestBodySource() = default;
  // The length the client announced; none for a chunked body.
  virtual std::optional<std::uint64_t> length() const = 0;
  // The next piece of the body, empty once the body has ended; valid until
  // the next call.
  virtual boost::asio::awaitable<common::Result<boost::asio::const_buffer>> next() = 0;
};

class UpstreamClient {
 public:
  static UpstreamClient direct(NetworkProxyState state);
  static UpstreamClient from_env_proxy(NetworkProxyState state);
  static UpstreamClient from_env_proxy_with_tls_root_store(NetworkProxyState state, TlsRootStore roots);
  // A client whose every connection is a fresh one to the unix socket at
  // `path`; no proxies, no TLS.
  static UpstreamClient unix_socket(std::string path);

  // Forwards one request; the response is read whole. HTTP/1.1 connections
  // to origins and proxies are kept for the next request by the same route
  // (a few per origin, for a while), shared by every client in the process.
  // `target` is the request's own, when the caller parsed it already. With
  // `body`, the request's body comes from it (the request's own is ignored),
  // sent on as it arrives, by its length or chunked; such a request always
  // gets a fresh connection, since it cannot be sent twice.
  boost::asio::awaitable<common::Result<Response>> serve(Request request,
                                                         std::optional<RequestTarget> target = std::nullopt,
                                                         RequestBodySource* body = nullptr) const;
  // The same, the answer passed to `sink` as it arrives (an HTTP/1.1 body
  // in pieces of at most 64 KiB, never whole). A failure after the sink got
  // the head is returned too; the sink's own errors end it.
  boost::asio::awaitable<common::Status> serve_to(Request request, std::optional<RequestTarget> target,
                                                  ResponseSink& sink, RequestBodySource* body = nullptr) const;

  const ProxyConfig& proxy_config() const { return config_; }

 private:
  friend UpstreamClient build_upstream_http_client(ProxyConfig config, NetworkProxyState state,
                                                   std::shared_ptr<const TlsRootStore> roots);
  ProxyConfig config_;
  UpstreamDialer dialer_;
  bool pooled_ = false;  // unix-socket clients dial afresh every time
  std::chrono::milliseconds answer_head_limit_ = UpstreamDeadlines{}.answer_head;
  std::chrono::milliseconds kept_idle_ = UpstreamDeadlines{}.kept_idle;
};

UpstreamClient build_upstream_http_client(ProxyConfig config, NetworkProxyState state,
                                          std::shared_ptr<const TlsRootStore> roots);

// Asks an HTTP proxy on `stream` to open a tunnel to host:port; only 200
// opens it. Bytes the proxy sent past its answer are returned to be replayed.
boost::asio::awaitable<common::Result<std::string>> http_connect_handshake(ByteStream& stream, std::string_view host,
                                                                           std::uint16_t port);

// Opens a connection to an upstream proxy: TCP, secured with TLS first when
// its scheme is https.
boost::asio::awaitable<common::Result<std::unique_ptr<ByteStream>>> connect_to_upstream_proxy(
    const ProxyAddress& proxy, const TlsRootStore& roots);

}  // namespace quillet::network_proxy
