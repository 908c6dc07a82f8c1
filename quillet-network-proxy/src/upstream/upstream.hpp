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
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "common/error/error.hpp"
#include "quillet-network-proxy/src/core/runtime.hpp"
#include "quillet-network-proxy/src/http/exchange.hpp"
#include "quillet-network-proxy/src/http/message.hpp"
#include "quillet-network-proxy/src/http/target.hpp"
#include "quillet-network-proxy/src/transport/byte_stream.hpp"
#include "quillet-network-proxy/src/upstream/connect_policy.hpp"
#include "quillet-network-proxy/src/upstream/tls_client.hpp"

namespace quillet::network_proxy {

inline constexpr std::string_view kUpstreamTarget = "quillet_network_proxy::upstream";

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
// flag and chosen route; given up at once when `cancel` (if any) is.
using UpstreamDialer = std::function<boost::asio::awaitable<common::Result<UpstreamConnection>>(
    std::string host, std::uint16_t port, bool secure, std::optional<ProxyAddress> route, CancelSignal* cancel)>;

// The waits on the upstream: for it to take each piece of a request's body,
// and for an answer's head once the whole request went out. Each ends at
// its deadline, by closing the upstream stream under the exchange: an
// origin that never answers, or stops taking a body, holds neither side's
// descriptors for longer. From the request's end or the answer's head,
// whichever comes first, to the answer's end, the client's leaving (as far
// as the sink can tell, its unread body left behind or not) closes the
// stream as well: an origin that sent a head and then neither takes the
// rest of the body nor sends more of the answer holds nothing past the
// client. A client that half-closes its sending side counts as gone.
class AnswerWait {
 public:
  AnswerWait(ByteStream& stream, ResponseSink& sink, std::chrono::milliseconds limit,
             boost::asio::any_io_executor executor);
  ~AnswerWait();
  AnswerWait(const AnswerWait&) = delete;
  AnswerWait& operator=(const AnswerWait&) = delete;

  // A piece of the body goes to the upstream: the deadline runs until it
  // is taken (`sent`), and not while the body's next piece comes from the
  // client. Nothing once the head came.
  void sending();
  void sent();
  // The request is sent: the deadline runs and the client is watched
  // (nothing once the head came).
  void start();
  // The head is here: the deadline is over; the client stays watched
  // until the answer ends (or this wait does).
  void head_arrived();
  // The upstream's answer is all here: a client that leaves from now on
  // ends nothing.
  void answer_ended();
  // Whether the client went away and the upstream stream was closed for it.
  bool client_left() const { return flags_->gone; }
  // Whether the final answer's head came.
  bool arrived() const { return flags_->arrived; }
  // Why the stream was closed under the exchange, if it was.
  std::optional<common::Error> cut_short() const;

 private:
  struct Flags {
    bool armed = false;
    bool sending = false;  // armed for a piece of the body, not for the head
    bool watching = false;
    bool expired = false;
    bool expired_sending = false;
    bool gone = false;
    bool arrived = false;
    bool gone_answered = false;  // the client went after the head
    bool ended = false;          // the answer is whole
    ByteStream* stream = nullptr;
  };
  // Runs the deadline from now.
  void arm();
  void disarm();
  // Watches the client, from the first of start and head_arrived.
  void watch();
  ByteStream& stream_;
  ResponseSink& sink_;
  std::chrono::milliseconds limit_;
  std::shared_ptr<Flags> flags_ = std::make_shared<Flags>();
  // The sink's clock, or one of this wait's own: a deadline started again
  // for each piece of a body only records its time.
  std::optional<AnswerClock> own_clock_;
  AnswerClock* clock_;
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
  // the head is returned too; the sink's own errors end it. When the sink's
  // `cancel_signal` gives the exchange up, whatever it waits on is closed at
  // once and it returns an error.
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
    const ProxyAddress& proxy, const TlsRootStore& roots, CancelSignal* cancel = nullptr);

}  // namespace quillet::network_proxy
