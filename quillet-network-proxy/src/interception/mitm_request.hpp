#pragma once
// One request inside an intercepted tunnel: checked (no CONNECT, the
// tunnel's own host, no local target, the host's hooks, the limited mode's
// methods), rewritten into an https request for the tunnel's target with
// brokered credentials and hook headers, forwarded, and answered. Every
// outcome is an HTTP response; refusals end only the request.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "common/error/error.hpp"
#include "quillet-network-proxy/src/core/config.hpp"
#include "quillet-network-proxy/src/core/mitm.hpp"
#include "quillet-network-proxy/src/core/mitm_hook.hpp"
#include "quillet-network-proxy/src/core/runtime.hpp"
#include "quillet-network-proxy/src/http/exchange.hpp"
#include "quillet-network-proxy/src/http/message.hpp"
#include "quillet-network-proxy/src/http/responses.hpp"
#include "quillet-network-proxy/src/http/target.hpp"
#include "quillet-network-proxy/src/upstream/upstream.hpp"

namespace quillet::network_proxy {

inline constexpr std::string_view kMitmTarget = "quillet_network_proxy::mitm";

// Sends one rewritten request (absolute https URI; where it goes, parsed
// already) to the real server: its body from `body` as it arrives (none: the request's own), the answer to
// `sink` as it comes.
using UpstreamSend = std::function<boost::asio::awaitable<common::Status>(Request, RequestTarget, ResponseSink& sink,
                                                                          RequestBodySource* body)>;

// Shared by every request of one intercepted connection; never changed.
struct MitmConnectionContext {
  UpstreamSend upstream_client;
  std::string target_host;  // normalised
  std::uint16_t target_port = 0;
  NetworkMode network_mode = NetworkMode::Full;
  NetworkProxyState proxy_state;
  std::shared_ptr<const MitmState> mitm_state;
  // The client's socket address ("1.2.3.4:5", "[::1]:5"), when known.
  std::optional<std::string> client;
};

// The per-request service: hop-by-hop and client-identity request headers
// removed, the request handled. The answer is the proxy's own (a refusal, a failure before the
// real server answered; hop-by-hop headers removed), or nothing when the
// real server's answer went to `sink`, which then either has it whole or
// saw it broken off (the client must then be told by the stream's end).
// The request's body comes from `body` when given.
boost::asio::awaitable<std::optional<Response>> serve_mitm_request(Request request,
                                                                   std::shared_ptr<const MitmConnectionContext> context,
                                                                   ResponseSink& sink, RequestBodySource* body);
// The same with whole messages.
boost::asio::awaitable<Response> serve_mitm_request(Request request,
                                                    std::shared_ptr<const MitmConnectionContext> context);

boost::asio::awaitable<std::optional<Response>> handle_mitm_request(Request request,
                                                                    const MitmConnectionContext& context,
                                                                    ResponseSink& sink, RequestBodySource* body);

// What a matching hook does to the request; empty where none matched. Not
// an optional: GCC 12 at -O2 takes an optional member of a variant moved
// out of a coroutine for uninitialised.
struct MitmAdmission {
  MitmHookActions actions;
};
using MitmPolicyOutcome = std::variant<Response, MitmAdmission>;
boost::asio::awaitable<common::Result<MitmPolicyOutcome>> evaluate_mitm_policy(const Request& request,
                                                                               const RequestUri& uri,
                                                                               const MitmConnectionContext& context);

// The Host header when it is there (and readable), else the URI's authority.
std::optional<std::string> extract_request_host(const Request& request, const RequestUri& uri);
std::string authority_header_value(std::string_view host, std::uint16_t port);
common::Result<std::string> build_https_uri(std::string_view authority, std::string_view path);
void apply_mitm_hook_actions(Request& request, const MitmHookActions& actions);

// Body inspection: a count of the bytes of a body that passes through, and
// one line once it has ended. Nothing of the body is kept or printed.

struct RequestLogContext {
  std::string host, method, path;
};
struct ResponseLogContext {
  std::string host, method, path;
  unsigned status = 0;
};
using BodyLogContext = std::variant<RequestLogContext, ResponseLogContext>;

// Writes the context's INFO line.
void log_inspected_body(const BodyLogContext& context, std::uint64_t body_len, bool truncated);

class LoggingBody {
 public:
  LoggingBody(BodyLogContext context, std::uint64_t max_body_bytes)
      : context_(std::move(context)), max_body_bytes_(max_body_bytes) {}

  // A data frame passed on; counts saturate.
  void on_data(std::uint64_t length);
  // The end of the body: logs once; later ends log nothing. A body that
  // fails or is dropped before its end never calls this.
  void on_end();
  std::uint64_t count() const { return count_; }

 private:
  std::optional<BodyLogContext> context_;
  std::uint64_t count_ = 0;
  std::uint64_t max_body_bytes_;
};

// A request body on its way upstream, counted as it passes; logged at its end.
class InspectingBodySource : public RequestBodySource {
 public:
  InspectingBodySource(RequestBodySource& inner, RequestLogContext context, std::uint64_t max_body_bytes)
      : inner_(inner), log_(std::move(context), max_body_bytes) {}
  std::optional<std::uint64_t> length() const override { return inner_.length(); }
  boost::asio::awaitable<common::Result<boost::asio::const_buffer>> next() override;

 private:
  RequestBodySource& inner_;
  LoggingBody log_;
};

// The real server's answer on its way to the client: counted and logged at
// its end when `inspect` is on, and watched for whether the client has seen
// any of it.
class ForwardedAnswerSink : public ResponseSink {
 public:
  ForwardedAnswerSink(ResponseSink& inner, bool inspect, std::uint64_t max_body_bytes, ResponseLogContext context)
      : inner_(inner), inspect_(inspect), max_body_bytes_(max_body_bytes), context_(std::move(context)) {}
  boost::asio::awaitable<boost::system::error_code> head(boost::beast::http::response_header<>& head,
                                                         std::optional<std::uint64_t> length, bool has_body) override;
  boost::asio::awaitable<boost::system::error_code> body(boost::asio::const_buffer piece) override;
  boost::asio::awaitable<boost::system::error_code> end() override;
  void watch_client(std::function<void()> gone) override { inner_.watch_client(std::move(gone)); }
  void stop_watching() override { inner_.stop_watching(); }
  CancelSignal* cancel_signal() override { return inner_.cancel_signal(); }
  bool started() const { return started_; }

 private:
  ResponseSink& inner_;
  bool inspect_;
  std::uint64_t max_body_bytes_;
  ResponseLogContext context_;
  std::optional<LoggingBody> log_;
  std::optional<std::uint64_t> length_;  // the body's announced length
  bool started_ = false;
};

// "200 OK", "404 Not Found", "599 <unknown status code>".
std::string status_with_reason(unsigned status);

}  // namespace quillet::network_proxy
