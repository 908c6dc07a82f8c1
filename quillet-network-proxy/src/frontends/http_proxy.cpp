#include "quillet-network-proxy/src/frontends/http_proxy.hpp"

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "common/log/log.hpp"
#include "common/url/url.hpp"
#include "quillet-network-proxy/src/core/policy.hpp"
#include "quillet-network-proxy/src/http/hop_by_hop.hpp"
#include "quillet-network-proxy/src/interception/mitm_serve.hpp"
#include "quillet-network-proxy/src/transport/client_watch.hpp"
#include "quillet-network-proxy/src/transport/read_deadline.hpp"
#include "quillet-network-proxy/src/transport/requests_in_work.hpp"
#include "quillet-utils-absolute-path/absolute_path.hpp"

namespace quillet::network_proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// What one read of a request head asks for at most; an idle connection's
// buffer starts small (as the parser's own reads would make it), since a
// crowd of clients holds one each.
constexpr std::size_t kHeadRead = 64 * 1024;

void warn(std::string message) { logging::log(logging::Level::Warn, kHttpProxyTarget, std::move(message)); }
void info(std::string message) { logging::log(logging::Level::Info, kHttpProxyTarget, std::move(message)); }
void error(std::string message) { logging::log(logging::Level::Error, kHttpProxyTarget, std::move(message)); }

// Tab and visible ASCII only.
bool printable(std::string_view s) {
  for (unsigned char c : s) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string client_text(const ConnectionContext& context) { return format_peer(context.peer).value_or(""); }

bool is_known_default_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "ws" || scheme == "https" || scheme == "wss" || scheme == "socks5" ||
         scheme == "socks5h";
}

std::string_view drop_leading_dot(std::string_view s) {
  if (!s.empty() && s.front() == '.') s.remove_prefix(1);
  return s;
}

NetworkDecision::Kind kind_of(const NetworkDecision& d) { return d.kind; }

asio::awaitable<void> record(const NetworkProxyState& state, BlockedRequestArgs args) {
  (void)co_await state.record_blocked(BlockedRequest::make(std::move(args)));
}

}  // namespace

bool method_allowed(NetworkMode mode, std::string_view method) {
  if (mode == NetworkMode::Full) return true;
  return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

std::optional<std::string> is_unix_socket_allowed(const ConfigSnapshot& snapshot, std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  const NetworkProxyConfig& config = snapshot.config();
  auto requested = quillet::absolutize(quillet::AbsolutePathBuf::maybe_expand_home_directory(std::string(path)));
  if (!requested) return std::nullopt;
  std::error_code ec;
  std::optional<std::string> canonical;
  auto resolved = std::filesystem::canonical(*requested, ec);
  if (!ec) canonical = resolved.string();
  // The path we connect to is the one that was checked, resolved once: the
  // raw text could take another way through a link and "..".
  const std::string connect_to = canonical ? *canonical : *requested;
  if (config.dangerously_allow_all_unix_sockets) return connect_to;
  for (const auto& entry_text : config.allow_unix_sockets()) {
    auto entry = ValidatedUnixSocketPath::parse(entry_text);
    if (!entry) {
      logging::logf(logging::Level::Warn, kHttpProxyTarget,
                    "ignoring invalid network.allow_unix_sockets entry at runtime: {}",
                    logging::escape(entry.error().message()));
      continue;
    }
    if (entry->path() == *requested) return connect_to;
    if (canonical) {
      auto entry_canonical = std::filesystem::canonical(entry->path(), ec);
      if (!ec && entry_canonical.string() == *canonical) return connect_to;
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> validate_absolute_form_host_header(const Request& request,
                                                                   const RequestTarget& target) {
  static constexpr std::string_view kInvalid = "invalid Host header";
  static constexpr std::string_view kMismatch = "Host header does not match request target";
  if (!target.absolute_form) return std::nullopt;
  auto it = request.find(http::field::host);
  if (it == request.end()) return std::nullopt;
  auto host = parse_host_port(sv(it->value()));
  if (!host) return kInvalid;
  const auto target_ip = parse_ip_literal(target.host);
  const auto header_ip = parse_ip_literal(host->host);
  if (target_ip || header_ip) {
    if (!target_ip || !header_ip || *target_ip != *header_ip) return kMismatch;
  } else if (ascii_lower(drop_leading_dot(target.host)) != ascii_lower(drop_leading_dot(host->host))) {
    return kMismatch;
  }
  if (host->port) {
    if (*host->port != target.port) return kMismatch;
  } else if (is_known_default_scheme(target.scheme)) {
    if (target.port != default_port_for_scheme(target.scheme)) return kMismatch;
  } else if (target.explicit_port) {
    return kMismatch;
  }
  return std::nullopt;
}

asio::awaitable<Response> proxy_to_unix_socket(Request request, NetworkProxyState state,
                                               std::optional<std::string> client_address, std::string method,
                                               bool method_is_allowed, std::string path, RequestBodySource* body) {
  const std::string client = client_address.value_or("");
  const ConfigSnapshot snapshot = state.snapshot();
  if (!snapshot.enabled()) {
    warn(fmt::format("unix socket blocked; proxy disabled (client={}, path={})", client, logging::escape(path)));
    co_return co_await proxy_disabled_response(state, path, 0, NetworkProtocol::Http, client_address, method,
                                               std::pair<std::string, std::uint16_t>{"unix-socket", 0});
  }
  NonDomainAuditArgs audit{
      method, client_address, "", "unix-socket", 0, DecisionSource::ModeGuard, NetworkProtocol::Http};
  if (!method_is_allowed) {
    audit.reason = std::string(block_reason::kMethodNotAllowed);
    emit_non_domain_policy_audit_event(state, audit, "deny");
    warn(
        fmt::format("unix socket blocked by method policy (client={}, method={}, mode=limited, "
                    "allowed_methods=GET, HEAD, OPTIONS)",
                    client, logging::escape(method)));
    co_return json_blocked("unix-socket", block_reason::kMethodNotAllowed);
  }
  const auto allowed = is_unix_socket_allowed(snapshot, path);
  audit.source = DecisionSource::ProxyState;
  if (!allowed) {
    audit.reason = std::string(block_reason::kNotAllowed);
    emit_non_domain_policy_audit_event(state, audit, "deny");
    warn(fmt::format("unix socket blocked (client={}, path={})", client, logging::escape(path)));
    co_return json_blocked("unix-socket", block_reason::kNotAllowed);
  }
  audit.reason = "allow";
  emit_non_domain_policy_audit_event(state, audit, "allow");
  info(fmt::format("unix socket allowed (client={}, path={})", client, logging::escape(path)));

  auto client_for_socket = UpstreamClient::unix_socket(*allowed);
  common::Result<Response> response = common::Error("no response");
  std::string origin = "/";
  if (auto parsed = url::parse(sv(request.target())); parsed) {
    origin = parsed->path.empty() ? "/" : parsed->path;
    if (parsed->query) origin += "?" + *parsed->query;
  } else if (!request.target().empty() && request.target().front() == '/') {
    origin = std::string(request.target());
  }
  if (origin.find_first_of(" \r\n") != std::string::npos) {
    response = common::Error(fmt::format("invalid unix socket request path: {}", "invalid character"));
  } else {
    request.target(origin);
    while (request.find(bsv(kUnixSocketHeader)) != request.end()) request.erase(bsv(kUnixSocketHeader));
    remove_hop_by_hop_request_headers(request.base());
    response = co_await client_for_socket.serve(std::move(request), std::nullopt, body);
  }
  if (!response) {
    warn(fmt::format("unix socket proxy failed: {}", logging::escape(response.error().message())));
    co_return text_response(502, "unix socket proxy failed");
  }
  co_return std::move(*response);
}

asio::awaitable<std::optional<Response>> http_plain_proxy(Request request, const ConnectionContext& context,
                                                          std::shared_ptr<NetworkPolicyDecider> decider,
                                                          std::optional<std::string> environment,
                                                          ClientResponseSink& sink, RequestBodySource* body) {
  if (!context.state) {
    error("missing app state");
    co_return text_response(500, "error");
  }
  const NetworkProxyState& state = *context.state;
  const auto client_address = format_peer(context.peer);
  const std::string client = client_address.value_or("");
  const std::string method(request.method_string());
  // Every check below reads this one configuration and waits for nothing;
  // only the host decision (which may ask) and the records do.
  const ConfigSnapshot snapshot = state.snapshot();
  const bool allowed_method = method_allowed(snapshot.network_mode(), method);

  if (auto it = request.find(bsv(kUnixSocketHeader)); it != request.end()) {
    const std::string value(it->value());
    if (!printable(value)) {
      warn("invalid x-unix-socket header value (non-UTF8)");
      co_return text_response(400, "invalid x-unix-socket header");
    }
    co_return co_await proxy_to_unix_socket(std::move(request), state, client_address, method, allowed_method, value,
                                            body);
  }

  auto target = parse_request_target(request);
  if (!target) {
    if (request.target().find("://") != beast::string_view::npos) {
      warn(fmt::format("request refused: {}", target.error().message()));
      co_return text_response(400, "invalid request target");
    }
    warn(fmt::format("missing host: {}", target.error().message()));
    co_return text_response(400, "missing host");
  }
  const std::uint16_t port = target->port;
  const std::string host = normalize_host(target->host);
  if (!is_valid_host(host)) {
    warn(fmt::format("request refused; invalid host {}", logging::escape(host)));
    co_return text_response(400, "invalid host");
  }
  // Only one Host header is ever checked: a second could name another
  // target to whoever reads it next.
  if (request.count(http::field::host) > 1) {
    warn(fmt::format("request rejected due to more than one Host header (client={}, target={}:{})", client,
                     logging::escape(host), port));
    co_return text_response(400, "invalid Host header");
  }

  if (auto reason = validate_absolute_form_host_header(request, *target)) {
    std::string shown = "<missing>";
    if (auto it = request.find(http::field::host); it != request.end() && printable(sv(it->value()))) {
      shown = std::string(it->value());
    }
    warn(
        fmt::format("request rejected due to mismatched Host header (client={}, target={}:{}, "
                    "host_header={}, reason={})",
                    client, logging::escape(host), port, logging::escape(shown), *reason));
    co_return text_response(400, *reason);
  }

  if (!snapshot.enabled()) {
    warn(fmt::format("request blocked; proxy disabled (client={}, host={}, method={})", client, logging::escape(host),
                     logging::escape(method)));
    co_return co_await proxy_disabled_response(state, host, port, NetworkProtocol::Http, client_address, method);
  }

  NetworkPolicyRequest policy_request;
  policy_request.host = host;
  policy_request.environment = environment;
  policy_request.client_addr = client_address;
  policy_request.method = method;
  policy_request.port = port;
  policy_request.protocol = NetworkProtocol::Http;
  // A decider may wait long (it may ask a person): a client that leaves
  // meanwhile gives the decision up.
  std::optional<GivenUpIfClientLeaves> deciding;
  deciding.emplace(decider ? sink.watched_socket() : nullptr);
  policy_request.given_up = deciding->signal();
  auto decision = co_await evaluate_host_policy(decider, state, std::move(policy_request));
  deciding.reset();
  if (!decision) {
    error(fmt::format("failed to evaluate host for {}: {}", logging::escape(host),
                      logging::escape(decision.error().message())));
    co_return text_response(500, "error");
  }
  if (decision->kind != NetworkDecision::Kind::Allow) {
    const bool ask = decision->kind == NetworkDecision::Kind::Ask;
    {
      BlockedRequestArgs args{.host = host,
                              .reason = decision->reason,
                              .client = client_address,
                              .method = method,
                              .mode = std::nullopt,
                              .protocol = "http",
                              .decision = ask ? "ask" : "deny",
                              .source = std::string(to_string(decision->source)),
                              .port = port};
      co_await record(state, std::move(args));
    }
    warn(fmt::format("request blocked (client={}, host={}, reason={})", client, logging::escape(host),
                     logging::escape(decision->reason)));
    PolicyDecisionDetails details{port, decision->source, NetworkProtocol::Http, kind_of(*decision)};
    co_return json_blocked(host, decision->reason, &details);
  }

  const MitmRequirement requirement = snapshot.host_mitm_requirement(host);
  auto refuse = [&](std::string_view reason, std::optional<NetworkMode> mode,
                    std::string line) -> asio::awaitable<Response> {
    emit_non_domain_policy_audit_event(state,
                                       NonDomainAuditArgs{method, client_address, std::string(reason), host, port,
                                                          DecisionSource::ModeGuard, NetworkProtocol::Http},
                                       "deny");
    {
      BlockedRequestArgs args{.host = host,
                              .reason = std::string(reason),
                              .client = client_address,
                              .method = method,
                              .mode = mode,
                              .protocol = "http",
                              .decision = "deny",
                              .source = std::string(to_string(DecisionSource::ModeGuard)),
                              .port = port};
      co_await record(state, std::move(args));
    }
    warn(std::move(line));
    PolicyDecisionDetails details{port, DecisionSource::ModeGuard, NetworkProtocol::Http, NetworkDecision::Kind::Deny};
    co_return json_blocked(host, reason, &details);
  };
  if (requirement == MitmRequirement::Always) {
    co_return co_await refuse(block_reason::kMitmRequired, std::nullopt,
                              fmt::format("request blocked; MITM required to enforce host policy "
                                          "(client={}, host={}, method={})",
                                          client, logging::escape(host), logging::escape(method)));
  }
  if (!allowed_method) {
    co_return co_await refuse(block_reason::kMethodNotAllowed, NetworkMode::Limited,
                              fmt::format("request blocked by method policy (client={}, host={}, "
                                          "method={}, mode=limited, allowed_methods=GET, HEAD, OPTIONS)",
                                          client, logging::escape(host), logging::escape(method)));
  }

  if (snapshot.config().credential_broker_plain_http) {
    BeastHeaderFields fields(request.base());
    state.credential_broker()->inject_request_credentials(host, fields);
  }

  info(fmt::format("request allowed (client={}, host={}, method={})", client, logging::escape(host),
                   logging::escape(method)));

  auto upstream =
      snapshot.upstream_proxy_setting() ? UpstreamClient::from_env_proxy(state) : UpstreamClient::direct(state);
  remove_hop_by_hop_request_headers(request.base());
  auto served = co_await upstream.serve_to(std::move(request), std::move(*target), sink, body);
  if (served) co_return std::nullopt;
  warn(fmt::format("upstream request failed: {}", logging::escape(served.error().message())));
  // Once the client has part of the answer, only closing tells it the rest is lost.
  if (sink.started()) {
    sink.fail();
    co_return std::nullopt;
  }
  co_return text_response(502, "upstream failure");
}

asio::awaitable<ConnectAnswer> http_connect_accept(const Request& request, const ConnectionContext& context,
                                                   std::shared_ptr<NetworkPolicyDecider> decider,
                                                   std::optional<std::string> environment) {
  if (!context.state) co_return text_response(500, "missing state");
  const NetworkProxyState& state = *context.state;
  auto authority = parse_host_port(sv(request.target()));
  if (!authority) {
    warn(fmt::format("CONNECT missing authority: {}", "invalid authority in request target"));
    co_return text_response(400, "missing authority");
  }
  // A CONNECT without a port is taken for HTTPS.
  const std::uint16_t port = authority->port.value_or(443);
  const std::string host = normalize_host(authority->host);
  if (!is_valid_host(host)) {
    if (!host.empty()) warn(fmt::format("CONNECT refused; invalid host {}", logging::escape(host)));
    co_return text_response(400, "invalid host");
  }
  if (request.count(http::field::host) > 1) {
    warn(fmt::format("CONNECT refused; more than one Host header (host={})", logging::escape(host)));
    co_return text_response(400, "invalid Host header");
  }
  const auto client_address = format_peer(context.peer);
  const std::string client = client_address.value_or("");
  const ConfigSnapshot snapshot = state.snapshot();

  if (!snapshot.enabled()) {
    warn(fmt::format("CONNECT blocked; proxy disabled (client={}, host={})", client, logging::escape(host)));
    co_return co_await proxy_disabled_response(state, host, port, NetworkProtocol::HttpsConnect, client_address,
                                               std::string("CONNECT"));
  }

  NetworkPolicyRequest policy_request;
  policy_request.host = host;
  policy_request.environment = environment;
  policy_request.client_addr = client_address;
  policy_request.method = "CONNECT";
  policy_request.port = port;
  policy_request.protocol = NetworkProtocol::HttpsConnect;
  policy_request.given_up = context.given_up;
  auto decision = co_await evaluate_host_policy(decider, state, std::move(policy_request));
  if (!decision) {
    error(fmt::format("failed to evaluate host for CONNECT {}: {}", logging::escape(host),
                      logging::escape(decision.error().message())));
    co_return text_response(500, "error");
  }
  if (decision->kind != NetworkDecision::Kind::Allow) {
    {
      BlockedRequestArgs args{.host = host,
                              .reason = decision->reason,
                              .client = client_address,
                              .method = "CONNECT",
                              .mode = std::nullopt,
                              .protocol = "http-connect",
                              .decision = decision->kind == NetworkDecision::Kind::Ask ? "ask" : "deny",
                              .source = std::string(to_string(decision->source)),
                              .port = port};
      co_await record(state, std::move(args));
    }
    warn(fmt::format("CONNECT blocked (client={}, host={}, reason={})", client, logging::escape(host),
                     logging::escape(decision->reason)));
    co_return blocked_text_with_details(decision->reason);
  }
  info(fmt::format("CONNECT allowed (client={}, host={})", client, logging::escape(host)));

  const NetworkMode mode = snapshot.network_mode();
  const auto& mitm = snapshot.mitm_state();
  const MitmRequirement requirement = snapshot.host_mitm_requirement(host);
  ConnectInterception choice = ConnectInterception::Off;
  if (mode == NetworkMode::Limited || requirement == MitmRequirement::Always) {
    choice = ConnectInterception::Always;
  } else if (requirement == MitmRequirement::Tls) {
    choice = ConnectInterception::IfTls;
  }
  if (choice == ConnectInterception::Always && !mitm) {
    emit_non_domain_policy_audit_event(
        state,
        NonDomainAuditArgs{std::string("CONNECT"), client_address, std::string(block_reason::kMitmRequired), host, port,
                           DecisionSource::ModeGuard, NetworkProtocol::HttpsConnect},
        "deny");
    {
      BlockedRequestArgs args{.host = host,
                              .reason = std::string(block_reason::kMitmRequired),
                              .client = client_address,
                              .method = "CONNECT",
                              .mode = mode,
                              .protocol = "http-connect",
                              .decision = "deny",
                              .source = std::string(to_string(DecisionSource::ModeGuard)),
                              .port = port};
      co_await record(state, std::move(args));
    }
    warn(
        fmt::format("CONNECT blocked; MITM required to enforce HTTPS policy (client={}, host={}, mode={}, "
                    "host_mitm_requirement={})",
                    client, logging::escape(host), debug_name(mode), debug_name(requirement)));
    co_return blocked_text_with_details(block_reason::kMitmRequired);
  }
  ConnectAdmission admission;
  admission.target = ForwardTarget{authority->host, port};
  admission.interception = choice;
  admission.mode = mode;
  if (choice != ConnectInterception::Off) admission.mitm = mitm;
  co_return admission;
}

asio::awaitable<common::Result<std::unique_ptr<ByteStream>>> dial_connect_target(const NetworkProxyState& state,
                                                                                 const ForwardTarget& target) {
  using Out = common::Result<std::unique_ptr<ByteStream>>;
  const std::string shown = target_text(target.host, target.port);
  std::optional<ProxyAddress> route;
  if (state.snapshot().upstream_proxy_setting()) {
    route = ProxyConfig::from_env().proxy_for_target(target.host, /*secure=*/true);
  }
  if (route) {
    info(fmt::format("CONNECT route selected (host={}, port={}, route=upstream_proxy, proxy={})",
                     logging::escape(target.host), target.port, route->authority()));
  } else {
    info(fmt::format("CONNECT route selected (host={}, port={}, route=direct)", logging::escape(target.host),
                     target.port));
  }
  info(fmt::format("CONNECT upstream dial started (target={})", logging::escape(shown)));
  const auto start = std::chrono::steady_clock::now();
  common::Result<std::unique_ptr<ByteStream>> dialled = common::Error("not dialled");
  if (route) {
    auto proxy = co_await connect_to_upstream_proxy(*route, default_root_store());
    if (!proxy) {
      dialled = std::move(proxy).error();
    } else {
      auto opened = co_await http_connect_handshake(**proxy, target.host, target.port);
      if (!opened) {
        dialled = std::move(opened).error();
      } else if (!opened->empty()) {
        // Bytes the proxy sent early belong to the target's side.
        auto socket = (*proxy)->take_tcp_socket();
        dialled = socket ? Out(make_tcp_stream(std::move(*socket), std::move(*opened)))
                         : Out(common::Error("upstream proxy spoke before the client"));
      } else {
        dialled = std::move(*proxy);
      }
    }
  } else {
    auto socket = co_await connect_with_policy(state, target.host, target.port);
    if (socket) {
      dialled = make_tcp_stream(std::move(*socket));
    } else {
      dialled = std::move(socket).error().error;
    }
  }
  if (!dialled) {
    warn(fmt::format("CONNECT upstream dial failed (target={}, elapsed_ms={})", logging::escape(shown),
                     elapsed_ms(start)));
    co_return Out(std::move(dialled).error().context(fmt::format("establish CONNECT tunnel to {}", shown)));
  }
  info(fmt::format("CONNECT upstream dial established (target={}, elapsed_ms={})", logging::escape(shown),
                   elapsed_ms(start)));
  co_return dialled;
}

asio::awaitable<common::Status> forward_connect_tunnel(ByteStream& client, ByteStream& target,
                                                       const ForwardTarget& forward, const NetworkProxyState& state) {
  const std::string shown = target_text(forward.host, forward.port);
  info(fmt::format("CONNECT tunnel forwarding started (target={})", logging::escape(shown)));
  const auto start = std::chrono::steady_clock::now();
  const auto ec = co_await copy_bidirectional(client, target, state.upstream_deadlines().tunnel_stall);
  client.close();
  target.close();
  if (ec && !is_peer_gone(ec)) {
    warn(fmt::format("CONNECT tunnel forwarding failed (target={}, elapsed_ms={})", logging::escape(shown),
                     elapsed_ms(start)));
    co_return common::Error(ec.message()).context(fmt::format("forward CONNECT tunnel to {}", shown));
  }
  info(fmt::format("CONNECT tunnel forwarding completed (target={}, elapsed_ms={})", logging::escape(shown),
                   elapsed_ms(start)));
  co_return common::Status{};
}

namespace {

asio::awaitable<common::Status> forward_upgraded(UpgradedStream& up) {
  if (!up.admission) co_return common::Error("missing forward authority");
  if (!up.context.state) co_return common::Error("missing app state");
  // The client heard 200 already: without a place the tunnel just ends.
  const std::string charged_to = place_client(
      up.context.state->lookup_client(), up.context.peer ? std::optional(up.context.peer->address()) : std::nullopt);
  auto place = co_await wait_for_tunnel_place(charged_to);
  if (!place) co_return common::Error("too many tunnels open");
  auto target = co_await dial_connect_target(*up.context.state, up.admission->target);
  if (!target) co_return std::move(target).error();
  co_return co_await forward_connect_tunnel(*up.stream, **target, up.admission->target, *up.context.state);
}

asio::awaitable<common::Status> mitm_connect_tunnel(UpgradedStream up) {
  if (!up.admission) co_return common::Error("missing MITM authority");
  const std::string host = normalize_host(up.admission->target.host);
  const auto port = up.admission->target.port;
  if (!up.admission->mitm) {
    co_return common::Error(
        fmt::format("cannot enable MITM without state (host={}, port={})", logging::escape(host), port));
  }
  info(fmt::format("CONNECT MITM enabled (host={}, port={}, mode={})", logging::escape(host), port,
                   debug_name(up.admission->mode)));
  MitmConnection connection;
  connection.stream = std::move(up.stream);
  connection.mitm_state = std::move(up.admission->mitm);
  if (up.context.state) connection.proxy_state = *up.context.state;
  connection.target = ProxyTarget{up.admission->target.host, port};
  connection.mode = up.admission->mode;
  if (up.context.peer) {
    connection.client = format_socket_addr(*up.context.peer);
    connection.client_address = up.context.peer->address();
  }
  auto handled = co_await mitm_connection_handler(std::move(connection));
  if (!handled) co_return std::move(handled).error().context("MITM tunnel error");
  co_return common::Status{};
}

}  // namespace

asio::awaitable<void> http_connect_proxy(UpgradedStream up) {
  const auto interception = up.admission ? up.admission->interception : ConnectInterception::Off;
  common::Status result;
  if (interception == ConnectInterception::Always) {
    result = co_await mitm_connect_tunnel(std::move(up));
  } else {
    result = co_await forward_upgraded(up);
  }
  if (!result) warn(fmt::format("CONNECT tunnel error: {}", logging::escape(common::chain_text(result.error()))));
}

namespace {

// Serves one HTTP/1.1 connection until it ends or is handed to a tunnel.
asio::awaitable<void> serve_connection(tcp::socket socket, ConnectionContext connection,
                                       std::shared_ptr<NetworkPolicyDecider> decider,
                                       std::optional<std::string> environment, ClientDeadlines deadlines) {
  beast::flat_buffer buffer;
  AnswerClock answer_clock(co_await asio::this_coro::executor);
  // Whom this connection's requests in work are charged to: its execution,
  // else its address.
  const std::string charged_to =
      place_client(connection.state ? connection.state->lookup_client() : std::string(),
                   connection.peer ? std::optional(connection.peer->address()) : std::nullopt);
  for (;;) {
    RequestParser parser;
    prepare_request_parser(parser);
    boost::system::error_code ec;
    {
      // The head within the deadline (an idle keep-alive connection is
      // closed by it too); a body may take as long as it streams.
      ReadDeadline deadline(socket, deadlines.handshake);
      RequestHeadScan scan;
      while (!(ec = put_request_head(parser, buffer, scan)) && !parser.is_header_done()) {
        const std::size_t n = co_await socket.async_read_some(buffer.prepare(beast::read_size(buffer, kHeadRead)),
                                                              asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        buffer.commit(n);
      }
      if (ec == asio::error::eof) ec = parser.got_some() ? http::error::partial_message : http::error::end_of_stream;
      if (ec) {
        if (deadline.expired()) {
          logging::logf(logging::Level::Debug, kHttpProxyTarget, "request head timed out (client={})",
                        client_text(connection));
        } else if (auto refusal = malformed_head_answer(ec)) {
          warn(fmt::format("malformed request head refused (client={}): {}", client_text(connection), ec.message()));
          co_await http::async_write(socket, *refusal, asio::redirect_error(asio::use_awaitable, ec));
          socket.shutdown(tcp::socket::shutdown_send, ec);
        }
        co_return;
      }
    }
    if (auto refusal = unframeable_request_answer(parser)) {
      // Where its body ends cannot be known: nothing after the head is read.
      warn(fmt::format("request with an unframeable body refused (client={})", client_text(connection)));
      co_await http::async_write(socket, *refusal, asio::redirect_error(asio::use_awaitable, ec));
      socket.shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
    auto [request, expect_continue] = take_request_head(parser);
    ClientBodySource body(socket, buffer, parser, expect_continue);
    // Everything about this request is decided from one configuration,
    // whatever reloads happen while it is served.
    auto pinned = co_await connection.state->pinned();
    if (!pinned) {
      error(fmt::format("failed to read the configuration: {}", logging::escape(pinned.error().message())));
      co_return;
    }
    ConnectionContext context{std::make_shared<const NetworkProxyState>(std::move(*pinned)), connection.peer};
    bool keep_alive = request.keep_alive();
    const bool head = request.method() == http::verb::head;

    if (request.method() == http::verb::connect) {
      if (!body.finished()) {
        // A tunnel request has no content; bytes after its head would be
        // taken for the tunnel's own.
        auto refused = text_response(400, "CONNECT with a body");
        refused.keep_alive(false);
        refused.prepare_payload();
        co_await http::async_write(socket, refused, asio::redirect_error(asio::use_awaitable, ec));
        co_return;
      }
      // A client that leaves while its tunnel waits for a decision gives
      // it up (a question put to a person is withdrawn).
      ConnectAnswer answer;
      {
        GivenUpIfClientLeaves deciding(decider ? &socket : nullptr);
        ConnectionContext asking = context;
        asking.given_up = deciding.signal();
        answer = co_await http_connect_accept(request, asking, decider, environment);
      }
      if (auto* refused = std::get_if<Response>(&answer)) {
        refused->keep_alive(keep_alive);
        refused->prepare_payload();
        co_await http::async_write(socket, *refused, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || !keep_alive) co_return;
        continue;
      }
      auto admission = std::get<ConnectAdmission>(std::move(answer));
      std::string leftover(static_cast<const char*>(buffer.data().data()), buffer.size());
      static constexpr std::string_view kEstablished = "HTTP/1.1 200 OK\r\n\r\n";

      if (admission.interception == ConnectInterception::Off) {
        // The tunnel's place first, charged to its client: past its share
        // it waits for one of its own tunnels (or anyone's, past the bound
        // in all) to end.
        auto place = co_await wait_for_tunnel_place(charged_to);
        if (!place) {
          warn(fmt::format("CONNECT refused: too many tunnels open (client={})", client_text(connection)));
          auto refused = tunnels_open_answer();
          refused.keep_alive(keep_alive);
          refused.prepare_payload();
          co_await http::async_write(socket, refused, asio::redirect_error(asio::use_awaitable, ec));
          if (ec || !keep_alive) co_return;
          continue;
        }
        // A client that left while it waited has its place passed on at
        // once, no origin dialled for it.
        if (client_left(socket)) co_return;
        // Nothing will intercept this tunnel: dial first, so the client hears
        // 200 only for a tunnel that exists and 502 for one that does not.
        auto target = co_await dial_connect_target(*context.state, admission.target);
        if (!target) {
          warn(fmt::format("CONNECT tunnel error: {}", logging::escape(common::chain_text(target.error()))));
          auto failed = text_response(502, "upstream failure");
          failed.keep_alive(keep_alive);
          failed.prepare_payload();
          co_await http::async_write(socket, failed, asio::redirect_error(asio::use_awaitable, ec));
          if (ec || !keep_alive) co_return;
          continue;
        }
        co_await asio::async_write(socket, asio::buffer(kEstablished), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        auto client = make_tcp_stream(std::move(socket), std::move(leftover));
        auto done = co_await forward_connect_tunnel(*client, **target, admission.target, *context.state);
        if (!done) warn(fmt::format("CONNECT tunnel error: {}", logging::escape(common::chain_text(done.error()))));
        co_return;
      }

      co_await asio::async_write(socket, asio::buffer(kEstablished), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      std::unique_ptr<ByteStream> client = make_tcp_stream(std::move(socket), std::move(leftover));
      if (admission.interception == ConnectInterception::IfTls) {
        auto detected = co_await detect_tls_prefix(std::move(client));
        if (!detected) {
          warn(fmt::format("CONNECT tunnel error: detect TLS: {}",
                           logging::escape(common::chain_text(detected.error()))));
          co_return;
        }
        // The replay stream gives the looked-at bytes back first, to the
        // interception layer or to the plain tunnel.
        admission.interception = detected->tls ? ConnectInterception::Always : ConnectInterception::Off;
        client = std::move(detected->stream);
      }
      UpgradedStream up{std::move(client), context, std::move(admission)};
      co_await http_connect_proxy(std::move(up));
      co_return;
    }

    const unsigned version = request.version();
    ClientResponseSink sink(socket, head, keep_alive, version, &answer_clock);
    // One request at a time on this connection: only the bounds across
    // connections (in all, and of its client) can refuse it. A request
    // without a body (its head says so) sends none upstream.
    std::optional<Response> own;
    if (auto slot = RequestSlot::admit(charged_to, /*first_of_connection=*/true)) {
      own = co_await http_plain_proxy(std::move(request), context, decider, environment, sink,
                                      body.finished() ? nullptr : &body);
    } else {
      own = requests_in_work_answer();
    }
    if (!own) {
      if (!sink.keep_alive() || !body.finished()) {
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        if (!body.finished()) co_await discard_until_closed(*make_tcp_stream(std::move(socket)));
        co_return;
      }
      continue;
    }
    Response& response = *own;
    // The next request starts where this one's body ends: a body the
    // answer left unread is read past when it is small and on its way,
    // else the connection ends with this answer.
    if (keep_alive && !body.finished()) {
      ReadDeadline deadline(socket, deadlines.handshake);
      keep_alive = co_await skip_unread_body(body);
    }
    remove_hop_by_hop_response_headers(response.base());
    response.keep_alive(keep_alive);
    if (!head) response.prepare_payload();
    http::response_serializer<http::string_body> serializer(response);
    if (head) {
      co_await http::async_write_header(socket, serializer, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await http::async_write(socket, serializer, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec || !keep_alive) {
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      if (!ec && !body.finished()) co_await discard_until_closed(*make_tcp_stream(std::move(socket)));
      co_return;
    }
  }
}

// A coroutine of its own, taking everything by value: a coroutine lambda's
// captures live in the closure, which the listener frees when it stops while
// connections it accepted are still being served.
asio::awaitable<void> serve_client(NetworkProxyState state, std::shared_ptr<NetworkPolicyDecider> decider,
                                   std::optional<std::string> environment, ClientDeadlines deadlines,
                                   tcp::socket socket) {
  auto attributed = co_await attribute_connection(state, environment, socket, deadlines);
  if (!attributed) {
    // The connection ends without a byte written; the listener goes on.
    logging::logf(logging::Level::Debug, kHttpProxyTarget, "proxy connection ended: {}", attributed.error().message);
    boost::system::error_code ec;
    socket.close(ec);
    co_return;
  }
  co_await serve_connection(std::move(socket), std::move(*attributed), decider, environment, deadlines);
}

}  // namespace

ConnectionService http_proxy_service(NetworkProxyState state, std::shared_ptr<NetworkPolicyDecider> decider,
                                     std::optional<std::string> environment, ClientDeadlines deadlines) {
  return [state, decider, environment, deadlines](tcp::socket socket) {
    return serve_client(state, decider, environment, deadlines, std::move(socket));
  };
}

}  // namespace quillet::network_proxy
