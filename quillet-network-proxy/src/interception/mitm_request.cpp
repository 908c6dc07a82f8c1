#include "quillet-network-proxy/src/interception/mitm_request.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include "common/log/log.hpp"
#include "quillet-network-proxy/src/core/blocked_request.hpp"
#include "quillet-network-proxy/src/core/network_policy.hpp"
#include "quillet-network-proxy/src/core/policy.hpp"
#include "quillet-network-proxy/src/http/hop_by_hop.hpp"
#include "quillet-network-proxy/src/http/message.hpp"

namespace quillet::network_proxy {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using logging::Level;

bool visible_ascii_or_tab(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

std::string escaped(std::string_view text) { return logging::escape(text); }

BlockedRequest blocked_record(const MitmConnectionContext& context, std::string_view reason, std::string method) {
  return BlockedRequest::make(BlockedRequestArgs{
      .host = context.target_host,
      .reason = std::string(reason),
      .client = context.client,
      .method = std::move(method),
      .mode = context.network_mode,
      .protocol = "https",
      .decision = std::nullopt,
      .source = std::nullopt,
      .port = context.target_port,
  });
}

}  // namespace

std::optional<std::string> extract_request_host(const Request& request, const RequestUri& uri) {
  if (auto it = request.find(http::field::host); it != request.end()) {
    std::string_view value = sv(it->value());
    if (value.empty()) return std::string();
    if (visible_ascii_or_tab(value)) return std::string(value);
  }
  if (!uri.authority.empty()) return uri.authority;
  return std::nullopt;
}

std::string authority_header_value(std::string_view host, std::uint16_t port) {
  std::string out = host.find(':') != std::string_view::npos ? fmt::format("[{}]", host) : std::string(host);
  if (port != 443) out += fmt::format(":{}", port);
  return out;
}

common::Result<std::string> build_https_uri(std::string_view authority, std::string_view path) {
  std::string uri = fmt::format("https://{}{}", authority, path);
  for (unsigned char c : uri) {
    if (c <= 0x20 || c >= 0x7f) return common::Error(fmt::format("invalid uri character in {}", escaped(uri)));
  }
  if (authority.empty()) return common::Error("invalid uri: empty authority");
  return uri;
}

void apply_mitm_hook_actions(Request& request, const MitmHookActions& actions) {
  for (const auto& name : actions.strip_request_headers) request.erase(bsv(name));
  for (const auto& header : actions.inject_request_headers) {
    request.erase(bsv(header.name));
    request.insert(bsv(header.name), bsv(header.value));
  }
}

asio::awaitable<common::Result<MitmPolicyOutcome>> evaluate_mitm_policy(const Request& request, const RequestUri& uri,
                                                                        const MitmConnectionContext& context) {
  using Out = common::Result<MitmPolicyOutcome>;
  const std::string method(sv(request.method_string()));
  const std::string log_path = uri.log_path();

  if (method == "CONNECT") co_return Out(text_response(405, "CONNECT not supported inside MITM"));

  // Only one Host header is ever checked, here as on the HTTP front end: a
  // second could name another host to whoever reads it next.
  if (request.count(http::field::host) > 1) {
    logging::logf(Level::Warn, kMitmTarget, "MITM request refused; more than one Host header (target={})",
                  escaped(context.target_host));
    co_return Out(text_response(400, "invalid Host header"));
  }

  if (auto host = extract_request_host(request, uri)) {
    std::string normalized = normalize_host(*host);
    if (!normalized.empty() && normalized != context.target_host) {
      logging::logf(Level::Warn, kMitmTarget, "MITM host mismatch (target={}, request_host={})",
                    escaped(context.target_host), escaped(normalized));
      co_return Out(text_response(400, "host mismatch"));
    }
  }

  // Each request in the tunnel decides from the configuration in force when
  // it arrived, one snapshot for the host check and the hooks alike.
  auto view = co_await context.proxy_state.repinned();
  if (!view.ok()) co_return Out(std::move(view).error());
  const NetworkProxyState& state = *view;

  auto blocked = co_await state.host_blocked(context.target_host, context.target_port);
  if (!blocked.ok()) co_return Out(std::move(blocked).error());
  if (*blocked == HostBlockDecision::NotAllowedLocal) {
    (void)co_await state.record_blocked(blocked_record(context, block_reason::kNotAllowedLocal, method));
    logging::logf(Level::Warn, kMitmTarget,
                  "MITM blocked local/private target after CONNECT (host={}, port={}, method={}, path={})",
                  escaped(context.target_host), context.target_port, escaped(method), escaped(log_path));
    co_return Out(blocked_text_response(block_reason::kNotAllowedLocal));
  }
  // Nothing is known of the target: refused, and said to be so.
  if (*blocked == HostBlockDecision::LookupTimedOut) {
    (void)co_await state.record_blocked(blocked_record(context, block_reason::kDnsLookupTimedOut, method));
    logging::logf(Level::Warn, kMitmTarget,
                  "MITM blocked target whose DNS lookup timed out after CONNECT (host={}, port={}, method={}, "
                  "path={})",
                  escaped(context.target_host), context.target_port, escaped(method), escaped(log_path));
    co_return Out(blocked_text_response(block_reason::kDnsLookupTimedOut));
  }

  const BeastHeaderView headers(request.base());
  MitmHookActions actions;  // none where no hook matched
  const std::optional<std::string_view> query = uri.query ? std::optional<std::string_view>(*uri.query) : std::nullopt;
  auto evaluation = state.evaluate_mitm_hooks(
      context.target_host, HookRequest{sv(request.method_string()), uri.hook_path(), query, &headers});
  if (std::holds_alternative<NoMatch>(evaluation)) {
    (void)co_await state.record_blocked(blocked_record(context, block_reason::kMitmHookDenied, method));
    logging::logf(Level::Warn, kMitmTarget, "MITM blocked by hook policy (host={}, method={}, mode={})",
                  escaped(context.target_host), escaped(method), debug_name(context.network_mode));
    co_return Out(blocked_text_response(block_reason::kMitmHookDenied));
  }
  if (auto* matched = std::get_if<MitmHookActions>(&evaluation)) actions = std::move(*matched);

  if (context.network_mode == NetworkMode::Limited && method != "GET" && method != "HEAD" && method != "OPTIONS") {
    (void)co_await state.record_blocked(blocked_record(context, block_reason::kMethodNotAllowed, method));
    logging::logf(Level::Warn, kMitmTarget,
                  "MITM blocked by method policy (host={}, method={}, path={}, mode={}, "
                  "allowed_methods=GET, HEAD, OPTIONS)",
                  escaped(context.target_host), escaped(method), escaped(log_path), debug_name(context.network_mode));
    co_return Out(blocked_text_response(block_reason::kMethodNotAllowed));
  }
  co_return Out(MitmAdmission{std::move(actions)});
}

namespace {

asio::awaitable<common::Status> forward_mitm_request(Request request, const RequestUri& uri, MitmHookActions actions,
                                                     const MitmConnectionContext& context, ResponseSink& sink,
                                                     RequestBodySource* body, bool& started) {
  const std::string method(sv(request.method_string()));
  const std::string log_path = uri.log_path();
  const std::string path = uri.upstream_path();

  BeastHeaderFields fields(request.base());
  context.proxy_state.inject_request_credentials(context.target_host, fields);
  apply_mitm_hook_actions(request, actions);

  const std::string authority = authority_header_value(context.target_host, context.target_port);
  auto absolute = build_https_uri(authority, path);
  if (!absolute.ok()) co_return absolute.error();
  request.target(bsv(*absolute));
  if (!visible_ascii_or_tab(authority)) co_return common::Error("invalid host header value");
  request.set(http::field::host, bsv(authority));
  // Where it goes is the tunnel's own target, known already: the URI just
  // made is not read again.
  RequestTarget target;
  target.scheme = "https";
  target.host = context.target_host;
  if (context.target_port != 443) target.explicit_port = context.target_port;
  target.port = context.target_port;
  target.absolute_form = true;
  target.origin_form = path;

  const bool inspect = context.mitm_state && context.mitm_state->inspect;
  const std::uint64_t max_body_bytes = context.mitm_state ? context.mitm_state->max_body_bytes : kMitmMaxBodyBytes;
  std::optional<InspectingBodySource> inspected;
  if (body && inspect) {
    inspected.emplace(*body, RequestLogContext{authority, method, log_path}, max_body_bytes);
    body = &*inspected;
  } else if (inspect) {
    // A body in hand has ended by the time it is handed over.
    LoggingBody whole(RequestLogContext{authority, method, log_path}, max_body_bytes);
    if (!request.body().empty()) whole.on_data(request.body().size());
    whole.on_end();
  }
  if (!body) request.prepare_payload();
  ForwardedAnswerSink answer(sink, inspect, max_body_bytes, ResponseLogContext{authority, method, log_path, 0});
  auto sent = co_await context.upstream_client(std::move(request), std::move(target), answer, body);
  started = answer.started();
  co_return sent;
}

}  // namespace

asio::awaitable<std::optional<Response>> handle_mitm_request(Request request, const MitmConnectionContext& context,
                                                             ResponseSink& sink, RequestBodySource* body) {
  common::Error failure;
  {
    // The target is read once, here, for the host check, the hooks, the log
    // lines and the path that goes upstream.
    const RequestUri uri = parse_request_uri(sv(request.target()));
    auto outcome = co_await evaluate_mitm_policy(request, uri, context);
    if (outcome.ok()) {
      if (auto* refusal = std::get_if<Response>(&*outcome)) co_return std::move(*refusal);
      // Given up while its policy was decided (a reset stream): nobody
      // waits for an answer, and nothing goes upstream.
      if (given_up(sink.cancel_signal())) co_return std::nullopt;
      bool started = false;
      auto admitted = co_await forward_mitm_request(
          std::move(request), uri, std::get<MitmAdmission>(std::move(*outcome)).actions, context, sink, body, started);
      if (admitted.ok() || given_up(sink.cancel_signal())) co_return std::nullopt;
      failure = std::move(admitted).error();
      if (started) {
        // Part of the answer is out: only the stream's end can tell the rest is lost.
        logging::logf(Level::Warn, kMitmTarget, "MITM response broken off: {}", escaped(failure.message()));
        co_return std::nullopt;
      }
    } else {
      failure = std::move(outcome).error();
    }
  }
  logging::logf(Level::Warn, kMitmTarget, "MITM request handling failed: {}", escaped(failure.message()));
  co_return text_response(502, "mitm upstream error");
}

asio::awaitable<std::optional<Response>> serve_mitm_request(Request request,
                                                            std::shared_ptr<const MitmConnectionContext> context,
                                                            ResponseSink& sink, RequestBodySource* body) {
  remove_hop_by_hop_request_headers(request);
  remove_client_identity_headers(request);
  auto own = co_await handle_mitm_request(std::move(request), *context, sink, body);
  if (own) remove_hop_by_hop_response_headers(*own);
  co_return own;
}

asio::awaitable<Response> serve_mitm_request(Request request, std::shared_ptr<const MitmConnectionContext> context) {
  CollectingSink collected;
  auto own = co_await serve_mitm_request(std::move(request), std::move(context), collected, nullptr);
  if (own) co_return std::move(*own);
  remove_hop_by_hop_response_headers(collected.response);
  co_return std::move(collected.response);
}

asio::awaitable<common::Result<asio::const_buffer>> InspectingBodySource::next() {
  auto piece = co_await inner_.next();
  if (piece) {
    log_.on_data(piece->size());
    if (piece->size() == 0) log_.on_end();
  }
  co_return piece;
}

asio::awaitable<boost::system::error_code> ForwardedAnswerSink::head(http::response_header<>& head,
                                                                     std::optional<std::uint64_t> length,
                                                                     bool has_body) {
  started_ = true;
  if (inspect_) {
    context_.status = head.result_int();
    log_.emplace(context_, max_body_bytes_);
    length_ = has_body ? length : std::uint64_t(0);
  }
  co_return co_await inner_.head(head, length, has_body);
}

asio::awaitable<boost::system::error_code> ForwardedAnswerSink::body(asio::const_buffer piece) {
  if (log_) {
    log_->on_data(piece.size());
    // A client that counts the announced length may be gone before the end
    // is marked: the line comes before the last byte.
    if (length_ && log_->count() >= *length_) log_->on_end();
  }
  co_return co_await inner_.body(piece);
}

asio::awaitable<boost::system::error_code> ForwardedAnswerSink::end() {
  if (log_) log_->on_end();
  co_return co_await inner_.end();
}

std::string status_with_reason(unsigned status) {
  // Beast also names a few unofficial codes (444, 499, 599); they have no
  // standard phrase.
  if (status == 418) return "418 I'm a teapot";
  if (http::int_to_status(status) == http::status::unknown || status == 444 || status == 499 || status == 599) {
    return fmt::format("{} <unknown status code>", status);
  }
  return fmt::format("{} {}", status, sv(http::obsolete_reason(static_cast<http::status>(status))));
}

void log_inspected_body(const BodyLogContext& context, std::uint64_t body_len, bool truncated) {
  if (const auto* req = std::get_if<RequestLogContext>(&context)) {
    logging::logf(Level::Info, kMitmTarget,
                  "MITM inspected request body (host={}, method={}, path={}, body_len={}, truncated={})",
                  escaped(req->host), escaped(req->method), escaped(req->path), body_len, truncated);
  } else {
    const auto& res = std::get<ResponseLogContext>(context);
    logging::logf(Level::Info, kMitmTarget,
                  "MITM inspected response body (host={}, method={}, path={}, status={}, body_len={}, truncated={})",
                  escaped(res.host), escaped(res.method), escaped(res.path), status_with_reason(res.status), body_len,
                  truncated);
  }
}

void LoggingBody::on_data(std::uint64_t length) {
  count_ = length > std::numeric_limits<std::uint64_t>::max() - count_ ? std::numeric_limits<std::uint64_t>::max()
                                                                       : count_ + length;
}

void LoggingBody::on_end() {
  if (!context_) return;
  auto context = std::move(*context_);
  context_.reset();
  log_inspected_body(context, count_, count_ > max_body_bytes_);
}

}  // namespace quillet::network_proxy
