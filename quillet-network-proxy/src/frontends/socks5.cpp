#include "quillet-network-proxy/src/frontends/socks5.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <mutex>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/log/log.hpp"
#include "quillet-network-proxy/src/core/blocked_request.hpp"
#include "quillet-network-proxy/src/core/policy.hpp"
#include "quillet-network-proxy/src/http/responses.hpp"
#include "quillet-network-proxy/src/transport/byte_stream.hpp"
#include "quillet-network-proxy/src/transport/client_watch.hpp"
#include "quillet-network-proxy/src/transport/read_deadline.hpp"
#include "quillet-network-proxy/src/upstream/connect_policy.hpp"
#include "quillet-network-proxy/src/upstream/upstream.hpp"

namespace quillet::network_proxy {

namespace asio = boost::asio;
namespace wire = socks5_wire;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using boost::system::error_code;
using logging::Level;

std::string_view debug_name(MitmMode mode) {
  switch (mode) {
    case MitmMode::Disabled: return "Disabled";
    case MitmMode::Enabled: return "Enabled";
    case MitmMode::DetectTls: return "DetectTls";
  }
  return "Disabled";
}

wire::ReplyCode socks5_reply_for(const IoError& error) {
  // Only the error's own kind counts; a cause is never looked into.
  if (error.end_of_stream) return wire::ReplyCode::TtlExpired;
  switch (error.kind) {
    case std::errc::permission_denied: return wire::ReplyCode::NotAllowedByRuleset;
    case std::errc::network_unreachable: return wire::ReplyCode::NetworkUnreachable;
    case std::errc::host_unreachable: return wire::ReplyCode::HostUnreachable;
    case std::errc::timed_out: return wire::ReplyCode::TtlExpired;
    case std::errc::resource_unavailable_try_again: return wire::ReplyCode::GeneralFailure;
    default: return wire::ReplyCode::ConnectionRefused;
  }
}

namespace {

IoError io_other(std::string message) { return IoError{std::errc::io_error, std::move(message)}; }
IoError permission_denied(std::string_view message) {
  return IoError{std::errc::permission_denied, std::string(message)};
}
IoError invalid_host() { return IoError{std::errc::invalid_argument, "invalid host"}; }
// The one answer for a failure inside the proxy; its cause only goes to the log.
IoError proxy_error() { return io_other("proxy error"); }

// ---------------------------------------------------------------------------
// CONNECT admission

struct Refusal {
  std::string reason;
  std::string decision = "deny";
  DecisionSource source = DecisionSource::ModeGuard;
  std::optional<NetworkMode> mode;
  // Host decisions emit their own audit event; the others need one here.
  bool non_domain_audit = true;
  std::string log_line;
};

struct RefusalTarget {
  std::string_view protocol_label;  // "socks5", "socks5-udp"
  NetworkProtocol protocol;
  const std::string& host;
  std::uint16_t port;
  const std::optional<std::string>& client;
};

asio::awaitable<IoError> refuse(const NetworkProxyState& state, const RefusalTarget& target, Refusal refusal) {
  if (refusal.non_domain_audit) {
    NonDomainAuditArgs audit;
    audit.client_addr = target.client;
    audit.reason = refusal.reason;
    audit.host = target.host;
    audit.port = target.port;
    audit.source = refusal.source;
    audit.protocol = target.protocol;
    emit_non_domain_policy_audit_event(state, audit, "deny");
  }
  BlockedRequestArgs args;
  args.host = target.host;
  args.reason = refusal.reason;
  args.client = target.client;
  args.mode = refusal.mode;
  args.protocol = std::string(target.protocol_label);
  args.decision = refusal.decision;
  args.source = std::string(to_string(refusal.source));
  args.port = target.port;
  // A refusal stands whether or not it could be recorded.
  BlockedRequest entry = BlockedRequest::make(std::move(args));
  (void)co_await state.record_blocked(std::move(entry));
  if (!refusal.log_line.empty()) logging::log(Level::Warn, kSocks5Target, refusal.log_line);
  co_return permission_denied(blocked_message(refusal.reason));
}

// The proxy's switch, then limited mode, checked before any host policy for
// TCP and UDP alike. The network mode when the request may go on; otherwise
// the refusal the client gets. `limited_line` is logged when limited mode
// refuses (nothing when empty).
asio::awaitable<common::Result<NetworkMode, IoError>> switch_and_mode_gate(const NetworkProxyState& state,
                                                                           const RefusalTarget& target,
                                                                           bool limited_refuses,
                                                                           std::string disabled_line,
                                                                           std::string limited_line) {
  using Out = common::Result<NetworkMode, IoError>;
  const ConfigSnapshot snapshot = state.snapshot();
  if (!snapshot.enabled()) {
    Refusal refusal{std::string(block_reason::kProxyDisabled),
                    "deny",
                    DecisionSource::ProxyState,
                    std::nullopt,
                    true,
                    std::move(disabled_line)};
    IoError refused = co_await refuse(state, target, std::move(refusal));
    co_return Out(std::move(refused));
  }
  const NetworkMode mode = snapshot.network_mode();
  if (mode == NetworkMode::Limited && limited_refuses) {
    Refusal refusal{std::string(block_reason::kMethodNotAllowed),
                    "deny",
                    DecisionSource::ModeGuard,
                    NetworkMode::Limited,
                    true,
                    std::move(limited_line)};
    IoError refused = co_await refuse(state, target, std::move(refusal));
    co_return Out(std::move(refused));
  }
  co_return Out(mode);
}

MitmMode choose_mitm_mode(NetworkMode mode, MitmRequirement requirement) {
  if (mode == NetworkMode::Limited) return MitmMode::Enabled;
  switch (requirement) {
    case MitmRequirement::None: return MitmMode::Disabled;
    case MitmRequirement::Tls: return MitmMode::DetectTls;
    case MitmRequirement::Always: return MitmMode::Enabled;
  }
  return MitmMode::Disabled;
}

}  // namespace

asio::awaitable<common::Result<Socks5Established, IoError>> handle_socks5_tcp(
    Socks5ConnectRequest request, std::optional<std::string> environment, NetworkProxyState state,
    std::shared_ptr<NetworkPolicyDecider> decider) {
  using Out = common::Result<Socks5Established, IoError>;
  if (!request.context.state) co_return Out(io_other("missing state"));
  const NetworkProxyState connection = *request.context.state;

  const std::string host = normalize_host(request.host);
  if (!is_valid_host(host)) co_return Out(invalid_host());
  const std::uint16_t port = request.port;
  const std::optional<std::string> client = format_peer(request.context.peer);
  // Log lines carry the client's host escaped; records and audits keep it whole.
  const std::string log_host = logging::escape(host);
  const std::string log_client = client.value_or("");
  const RefusalTarget target{"socks5", NetworkProtocol::Socks5Tcp, host, port, client};

  auto mode = co_await switch_and_mode_gate(
      connection, target, port != 443,
      fmt::format("SOCKS blocked; proxy disabled (client={}, host={})", log_client, log_host),
      fmt::format("SOCKS blocked; limited mode only supports HTTPS MITM (client={}, host={}, port={})", log_client,
                  log_host, port));
  if (!mode) co_return Out(std::move(mode).error());

  NetworkPolicyRequest policy_request;
  policy_request.protocol = NetworkProtocol::Socks5Tcp;
  policy_request.host = host;
  policy_request.port = port;
  policy_request.client_addr = client;
  policy_request.environment = environment;
  policy_request.given_up = request.context.given_up;
  auto decision = co_await evaluate_host_policy(decider, connection, std::move(policy_request));
  if (!decision) {
    logging::logf(Level::Error, kSocks5Target, "failed to evaluate host: {}", decision.error().message());
    co_return Out(proxy_error());
  }
  if (decision->kind != NetworkDecision::Kind::Allow) {
    Refusal refusal{decision->reason,
                    std::string(decision->text()),
                    decision->source,
                    std::nullopt,
                    false,
                    fmt::format("SOCKS blocked (client={}, host={}, reason={})", log_client, log_host,
                                logging::escape(decision->reason))};
    IoError refused = co_await refuse(connection, target, std::move(refusal));
    co_return Out(std::move(refused));
  }
  logging::logf(Level::Info, kSocks5Target, "SOCKS allowed (client={}, host={}, port={})", log_client, log_host, port);

  const ConfigSnapshot snapshot = connection.snapshot();
  const MitmRequirement requirement = snapshot.host_mitm_requirement(host);
  std::shared_ptr<const MitmState> mitm = snapshot.mitm_state();

  const MitmMode mitm_mode = choose_mitm_mode(*mode, requirement);
  if (mitm_mode == MitmMode::Disabled) {
    mitm.reset();
    // The tunnel's place first, charged to its client: past its share it
    // waits for one of its own tunnels (or anyone's) to end.
    const std::string charged_to =
        place_client(connection.lookup_client(),
                     request.context.peer ? std::optional(request.context.peer->address()) : std::nullopt);
    auto place = co_await wait_for_tunnel_place(charged_to, request.context.given_up);
    if (!place) {
      logging::logf(Level::Warn, kSocks5Target, "SOCKS refused: too many tunnels open (client={})", log_client);
      co_return Out(IoError{std::errc::resource_unavailable_try_again, "too many tunnels open"});
    }
    logging::logf(Level::Info, kSocks5Target, "SOCKS upstream dial started (host={}, port={})", log_host, port);
    const auto start = std::chrono::steady_clock::now();
    // Dialled as the client wrote it; only the policy saw the normalised form.
    // The dial's lookup is charged to this connection's client, as the check's was.
    auto dialled = co_await connect_with_policy(connection, request.host, port, std::nullopt, request.context.given_up);
    const auto elapsed = elapsed_ms(start);
    if (!dialled) {
      logging::logf(Level::Warn, kSocks5Target, "SOCKS upstream dial failed (host={}, port={}, elapsed_ms={})",
                    log_host, port, elapsed);
      const DialError& failed = dialled.error();
      co_return Out(IoError{failed.permission_denied ? std::errc::permission_denied
                            : failed.timed_out       ? std::errc::timed_out
                                                     : std::errc::io_error,
                            common::chain_text(failed.error)});
    }
    logging::logf(Level::Info, kSocks5Target, "SOCKS upstream dial established (host={}, port={}, elapsed_ms={})",
                  log_host, port, elapsed);
    co_return Out(Socks5Established{std::move(request), Socks5Direct{std::move(*dialled), std::move(*place)}});
  }

  const bool https_target = port == 443;
  if ((requirement == MitmRequirement::Always && !https_target) || !mitm) {
    Refusal refusal{std::string(block_reason::kMitmRequired),
                    "deny",
                    DecisionSource::ModeGuard,
                    *mode,
                    true,
                    fmt::format("SOCKS blocked; MITM required to enforce HTTPS policy (client={}, "
                                "host={}, mode={}, host_mitm_requirement={}, https_target={})",
                                log_client, log_host, debug_name(*mode), debug_name(requirement), https_target)};
    IoError refused = co_await refuse(connection, target, std::move(refusal));
    co_return Out(std::move(refused));
  }
  logging::logf(Level::Info, kSocks5Target, "SOCKS MITM selected (client={}, host={}, port={}, mode={}, mitm_mode={})",
                log_client, log_host, port, debug_name(*mode), debug_name(mitm_mode));
  ProxyTarget proxy_target{request.host, port};
  if (mitm_mode == MitmMode::Enabled) {
    co_return Out(
        Socks5Established{std::move(request), Socks5Intercept{std::move(proxy_target), std::move(mitm), *mode}});
  }
  auto connection_state = request.context.state;
  co_return Out(Socks5Established{std::move(request), Socks5DetectTls{std::move(proxy_target), std::move(mitm),
                                                                      std::move(connection_state), *mode}});
}

// ---------------------------------------------------------------------------
// The tunnel

namespace {

common::Status forwarder_outcome(const error_code& ec) {
  if (ec && !is_peer_gone(ec)) return common::Error(ec.message()).context("(proxy) I/O stream forwarder");
  return common::Status();
}

// What the interception layer reads from the connection: the target as the
// client sent it, the mode and the interception state.
MitmConnection intercepted(std::unique_ptr<ByteStream> stream, const ConnectionContext& context, ProxyTarget target,
                           NetworkMode mode, std::shared_ptr<const MitmState> mitm) {
  MitmConnection connection;
  connection.stream = std::move(stream);
  connection.target = std::move(target);
  connection.mode = mode;
  connection.mitm_state = std::move(mitm);
  if (context.state) connection.proxy_state = *context.state;
  if (context.peer) {
    connection.client = format_socket_addr(*context.peer);
    connection.client_address = context.peer->address();
  }
  return connection;
}

// Nothing intercepts: the target is dialled now, and the bytes the
// detection looked at reach it first.
asio::awaitable<common::Status> opaque_tunnel(std::unique_ptr<ByteStream> client, const Socks5DetectTls& detect,
                                              const std::optional<tcp::endpoint>& peer) {
  const std::string shown = logging::escape(target_text(detect.target.host, detect.target.port));
  // The client heard its success reply already: without a place the
  // tunnel just ends.
  std::string charged_to = place_client(detect.state ? detect.state->lookup_client() : std::string(),
                                        peer ? std::optional(peer->address()) : std::nullopt);
  auto place = co_await wait_for_tunnel_place(std::move(charged_to));
  if (!place) {
    client->close();
    co_return common::Error("too many tunnels open");
  }
  logging::logf(Level::Info, kSocks5Target, "SOCKS opaque upstream dial started (target={})", shown);
  const auto start = std::chrono::steady_clock::now();
  auto dialled = co_await connect_with_policy(*detect.state, detect.target.host, detect.target.port);
  if (!dialled) {
    client->close();
    co_return std::move(dialled).error().error;
  }
  logging::logf(Level::Info, kSocks5Target, "SOCKS opaque upstream dial established (target={}, elapsed_ms={})", shown,
                elapsed_ms(start));
  auto upstream = make_tcp_stream(std::move(*dialled));
  const error_code ec =
      co_await copy_bidirectional(*client, *upstream, detect.state->upstream_deadlines().tunnel_stall);
  client->close();
  upstream->close();
  co_return forwarder_outcome(ec);
}

}  // namespace

asio::awaitable<common::Status> proxy_socks5_tcp(tcp::socket client, ConnectionContext context,
                                                 Socks5TcpConnection upstream) {
  auto client_stream = make_tcp_stream(std::move(client));
  if (auto* direct = std::get_if<Socks5Direct>(&upstream)) {
    auto upstream_stream = make_tcp_stream(std::move(direct->upstream));
    const error_code ec = co_await copy_bidirectional(
        *client_stream, *upstream_stream,
        context.state ? context.state->upstream_deadlines().tunnel_stall : UpstreamDeadlines{}.tunnel_stall);
    client_stream->close();
    upstream_stream->close();
    co_return forwarder_outcome(ec);
  }
  if (auto* intercept = std::get_if<Socks5Intercept>(&upstream)) {
    MitmConnection connection =
        intercepted(std::move(client_stream), context, intercept->target, intercept->mode, intercept->mitm);
    co_return co_await mitm_connection_handler(std::move(connection));
  }
  auto& detect = std::get<Socks5DetectTls>(upstream);
  auto detected = co_await detect_tls_prefix(std::move(client_stream));
  if (!detected) co_return std::move(detected).error();
  if (detected->tls) {
    MitmConnection connection =
        intercepted(std::move(detected->stream), context, detect.target, detect.mode, detect.mitm);
    co_return co_await mitm_connection_handler(std::move(connection));
  }
  co_return co_await opaque_tunnel(std::move(detected->stream), detect, context.peer);
}

namespace {

// ---------------------------------------------------------------------------
// Reading the handshake

// Reads exactly what the decoder asks for, never a byte past the message,
// so anything the client sends early stays in the socket for the tunnel.
template <typename T>
asio::awaitable<wire::Decoded<T>> read_message(tcp::socket& socket, wire::Decoded<T> (*decode)(wire::ByteView),
                                               error_code& ec) {
  std::vector<std::uint8_t> buffer;
  for (;;) {
    auto decoded = decode(buffer);
    if (decoded.status != wire::DecodeStatus::Incomplete) co_return decoded;
    const std::size_t have = buffer.size();
    buffer.resize(decoded.size);
    co_await asio::async_read(socket, asio::buffer(buffer.data() + have, decoded.size - have),
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return decoded;
  }
}

asio::awaitable<error_code> write_bytes(tcp::socket& socket, const wire::Bytes& bytes) {
  error_code ec;
  co_await asio::async_write(socket, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

asio::awaitable<error_code> write_reply(tcp::socket& socket, wire::ReplyCode code, const wire::Address& bound) {
  auto bytes = wire::encode_reply(code, bound);
  if (!bytes) co_return make_error_code(boost::system::errc::invalid_argument);
  co_return co_await write_bytes(socket, *bytes);
}

// Every failure reply carries 0.0.0.0 port 0.
asio::awaitable<error_code> write_failure_reply(tcp::socket& socket, wire::ReplyCode code) {
  const wire::Address bound = wire::Address::unspecified_ipv4();
  co_return co_await write_reply(socket, code, bound);
}

std::string method_text(std::uint8_t method) { return fmt::format("{:#04x}", method); }

std::string methods_text(const std::vector<std::uint8_t>& methods) {
  std::string out = "[";
  for (std::size_t i = 0; i < methods.size(); ++i) {
    if (i) out += ", ";
    out += method_text(methods[i]);
  }
  return out + "]";
}

std::string command_text(std::uint8_t command) {
  switch (command) {
    case static_cast<std::uint8_t>(wire::Command::Connect): return "Connect";
    case static_cast<std::uint8_t>(wire::Command::Bind): return "Bind";
    case static_cast<std::uint8_t>(wire::Command::UdpAssociate): return "UdpAssociate";
    default: return fmt::format("{:#04x}", command);
  }
}

// Runs the operation `start` makes against a deadline and, with `client`,
// while the client stays. Past the deadline, or once the client has left,
// the operation is given up: the signal it is given is (a question put to a
// person for it is withdrawn, a dial ends), and its result, whenever it
// comes, is dropped (a dialled socket closes with it).
template <typename T>
struct Race {
  explicit Race(asio::any_io_executor ex) : signal(ex) {}
  asio::steady_timer signal;
  CancelSignal give_up;
  std::optional<T> result;
};

template <typename T>
asio::awaitable<void> finish_race(std::shared_ptr<Race<T>> race,
                                  std::function<asio::awaitable<T>(CancelSignal*)> start) {
  race->result.emplace(co_await start(&race->give_up));
  race->signal.cancel();
}

template <typename T>
asio::awaitable<std::optional<T>> with_deadline(std::function<asio::awaitable<T>(CancelSignal*)> start,
                                                std::optional<std::chrono::steady_clock::duration> limit,
                                                tcp::socket* client) {
  auto ex = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race<T>>(ex);
  if (limit) {
    race->signal.expires_after(*limit);
  } else {
    race->signal.expires_at(asio::steady_timer::time_point::max());
  }
  ClientWatch watch;
  if (client) watch.start(*client, [race] { race->give_up.cancel(); });
  asio::co_spawn(ex, finish_race(race, std::move(start)), asio::detached);
  error_code ec;
  while (!race->result) {
    co_await race->signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) break;  // the deadline, not the operation, woke us
  }
  if (!race->result) race->give_up.cancel();
  co_return std::move(race->result);
}

// ---------------------------------------------------------------------------
// CONNECT

asio::awaitable<common::Status> socks5_connect_connector(tcp::socket client, const wire::Address& destination,
                                                         ConnectionContext context,
                                                         std::shared_ptr<const Socks5ServiceSettings> service) {
  const std::string dest = logging::escape(destination.to_string());
  logging::logf(Level::Trace, kSocks5Target, "socks5 server w/ destination {}: connect: try to establish connection",
                dest);

  Socks5ConnectRequest request{destination.host_text(), destination.port, std::move(context)};
  std::function<asio::awaitable<common::Result<Socks5Established, IoError>>(CancelSignal*)> admit =
      [request = std::move(request), service](CancelSignal* given_up) mutable {
        request.context.given_up = given_up;
        return handle_socks5_tcp(std::move(request), service->environment, service->state, service->decider);
      };
  auto outcome =
      co_await with_deadline(std::move(admit), service->connect_timeout, service->decider ? &client : nullptr);

  std::optional<IoError> failure;
  if (!outcome) {
    logging::logf(Level::Debug, kSocks5Target, "connect future timed out: {}", "deadline has elapsed");
    failure = IoError{std::errc::timed_out, "connect timed out"};
  } else if (!*outcome) {
    failure = std::move(*outcome).error();
    logging::logf(Level::Debug, kSocks5Target, "socks5 server w/ destination {}: abort: connect failed: {}", dest,
                  logging::escape(failure->message));
  }
  if (failure) {
    const auto code = outcome ? socks5_reply_for(*failure) : wire::ReplyCode::TtlExpired;
    if (auto ec = co_await write_failure_reply(client, code)) {
      co_return common::Error(ec.message()).context("write server reply: connect failed");
    }
    co_return common::Error(failure->message).context("connect failed");
  }

  Socks5Established established = std::move(**outcome);
  // The admission's signal goes with its race; the tunnel has none.
  established.request.context.given_up = nullptr;
  wire::Address bound = wire::Address::unspecified_ipv4();
  std::string local_text = "0.0.0.0:0";
  std::string target_text = dest;
  if (auto* direct = std::get_if<Socks5Direct>(&established.connection)) {
    // A client that left while its tunnel waited for a place has the
    // place passed on at once.
    if (client_left(client)) co_return common::Status();
    error_code ec;
    const auto local = direct->upstream.local_endpoint(ec);
    if (ec) {
      logging::logf(Level::Debug, kSocks5Target,
                    "socks5 server w/ destination: {}: connect: failed to retrieve local addr from "
                    "established conn, use default '0.0.0.0:0': {}",
                    dest, ec.message());
    } else {
      bound = wire::Address::from_ip(local.address(), local.port());
      local_text = format_socket_addr(local);
    }
    const auto remote = direct->upstream.remote_endpoint(ec);
    if (!ec) target_text = format_socket_addr(remote);
  }
  logging::logf(Level::Trace, kSocks5Target,
                "socks5 server w/ destination {}: connect: connection established, serve pipe: {} "
                "<-> {}",
                dest, local_text, target_text);
  if (auto ec = co_await write_reply(client, wire::ReplyCode::Succeeded, bound)) {
    co_return common::Error(ec.message()).context("write server reply: connect succeeded");
  }
  logging::logf(Level::Trace, kSocks5Target,
                "socks5 server w/ destination {}: connect: reply sent, start serving source-target "
                "pipe: {} <-> {}",
                dest, local_text, target_text);
  auto served = co_await proxy_socks5_tcp(std::move(client), std::move(established.request.context),
                                          std::move(established.connection));
  if (!served) co_return std::move(served).error().context("serve connect pipe");
  co_return common::Status();
}

}  // namespace

// ---------------------------------------------------------------------------
// UDP datagram admission

asio::awaitable<common::Result<void, IoError>> inspect_socks5_udp(const NetworkProxyState& state,
                                                                  std::shared_ptr<NetworkPolicyDecider> decider,
                                                                  const std::optional<std::string>& environment,
                                                                  const std::optional<tcp::endpoint>& client,
                                                                  const udp::endpoint& remote, CancelSignal* given_up) {
  co_return co_await inspect_socks5_udp(state, std::move(decider), environment, client, remote.address().to_string(),
                                        remote.port(), given_up);
}

asio::awaitable<common::Result<void, IoError>> inspect_socks5_udp(const NetworkProxyState& state,
                                                                  std::shared_ptr<NetworkPolicyDecider> decider,
                                                                  const std::optional<std::string>& environment,
                                                                  const std::optional<tcp::endpoint>& client,
                                                                  std::string_view host_text, std::uint16_t port,
                                                                  CancelSignal* given_up) {
  using Out = common::Result<void, IoError>;
  const std::string host = normalize_host(host_text);
  if (host.empty()) co_return Out(invalid_host());
  const std::optional<std::string> client_addr = format_peer(client);
  const std::string log_client = client_addr.value_or("");
  const RefusalTarget target{"socks5-udp", NetworkProtocol::Socks5Udp, host, port, client_addr};

  // Limited mode carries no UDP at all; that refusal is not logged.
  auto gated = co_await switch_and_mode_gate(
      state, target, true, fmt::format("SOCKS UDP blocked; proxy disabled (client={}, host={})", log_client, host), {});
  if (!gated) co_return Out(std::move(gated).error());

  NetworkPolicyRequest policy_request;
  policy_request.protocol = NetworkProtocol::Socks5Udp;
  policy_request.host = host;
  policy_request.port = port;
  policy_request.client_addr = client_addr;
  policy_request.environment = environment;
  policy_request.given_up = given_up;
  auto decision = co_await evaluate_host_policy(decider, state, std::move(policy_request));
  if (!decision) {
    logging::logf(Level::Error, kSocks5Target, "failed to evaluate UDP host: {}", decision.error().message());
    co_return Out(proxy_error());
  }
  if (decision->kind == NetworkDecision::Kind::Allow) co_return Out();
  Refusal refusal{decision->reason,
                  std::string(decision->text()),
                  decision->source,
                  std::nullopt,
                  false,
                  fmt::format("SOCKS UDP blocked (client={}, host={}, reason={})", log_client, host,
                              logging::escape(decision->reason))};
  IoError refused = co_await refuse(state, target, std::move(refusal));
  co_return Out(std::move(refused));
}

namespace {

// ---------------------------------------------------------------------------
// UDP relay

udp::endpoint unmapped(const udp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return udp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()), endpoint.port());
  }
  return endpoint;
}

asio::ip::address unmapped(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

// One UDP association. The client side listens on loopback only and takes
// datagrams from the association's client alone. An execution's client is
// known by its token: each of its datagrams carries the execution's frame
// in front (its sandbox's relay puts it there), and answers go to where the
// last of them came from. One with no execution is known by its address:
// the control connection's, and the port the request named (or, when it
// named none, the port of the first datagram from that address); such an
// association speaks for nobody, so whoever takes it is judged as nobody.
// The target side takes datagrams from anyone who learns its port, so it
// passes on only those from a party (address and port) the client sent an
// admitted datagram to: an answer, which its question's admission covers.
// Anything else is dropped unjudged: judging it would ask a person about a
// host the client never named, record it in the client's name, and hold up
// the answers behind it.
struct UdpAssociation {
  UdpAssociation(asio::any_io_executor ex, std::shared_ptr<const Socks5ServiceSettings> service,
                 ConnectionContext context)
      : service(std::move(service)), context(std::move(context)), client_side(ex), target_side(ex) {
    if (this->context.state) token = this->context.state->execution_token();
  }

  std::shared_ptr<const Socks5ServiceSettings> service;
  ConnectionContext context;
  // The relay port the client side borrows; given back after the socket
  // (a duplicate of the port's own) has closed.
  std::optional<UdpRelayPorts::Lease> relay_port;
  udp::socket client_side;
  udp::socket target_side;
  bool target_dual_stack = false;
  std::optional<asio::ip::address> expected_ip;
  std::uint16_t expected_port = 0;
  std::optional<udp::endpoint> client;
  std::shared_ptr<const std::string> token;
  // Given up when the association ends: a datagram's decision still
  // awaited (a question put to a person) is withdrawn.
  CancelSignal ended;
  // The parties the client's admitted datagrams went to, the latest last;
  // a refusal takes its party out. Both relay directions run on the
  // connection's executor, one at a time.
  std::deque<udp::endpoint> sent_to;
  static constexpr std::size_t kSentToRemembered = 256;

  void admitted_to(const udp::endpoint& party) {
    refused_to(party);
    if (sent_to.size() == kSentToRemembered) sent_to.pop_front();
    sent_to.push_back(party);
  }
  void refused_to(const udp::endpoint& party) { std::erase(sent_to, party); }
  bool answers(const udp::endpoint& party) const {
    return std::find(sent_to.rbegin(), sent_to.rend(), party) != sent_to.rend();
  }

  // The state datagrams are judged with: the connection's own (an
  // execution's view when the connection was attributed), so that the
  // execution's policy applies to its datagrams as to its CONNECTs.
  const NetworkProxyState& judging_state() const { return context.state ? *context.state : service->state; }

  // Where the SOCKS5 datagram starts in what `source` sent, or nothing when
  // it is not the client's.
  std::optional<std::size_t> from_client(const udp::endpoint& raw_source, std::span<const std::uint8_t> bytes) {
    const udp::endpoint source = unmapped(raw_source);
    if (expected_ip && source.address() != *expected_ip) return std::nullopt;
    if (expected_port != 0 && source.port() != expected_port) return std::nullopt;
    if (token) {
      const auto frame = datagram_frame(bytes);
      if (!frame || !same_token(frame->token, *token)) return std::nullopt;
      client = source;
      return frame->size;
    }
    if (client && source != *client) return std::nullopt;
    client = source;
    return 0;
  }

  void close() {
    error_code ignored;
    client_side.close(ignored);
    target_side.close(ignored);
    ended.cancel();
  }

 private:
  // Compared in time that does not depend on where the two differ.
  static bool same_token(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
  }
};

}  // namespace

class UdpAssociationCounts {
 public:
  bool take(const std::string& holder, std::optional<std::size_t> limit) {
    std::lock_guard lock(mu_);
    std::size_t& held = held_[holder];
    if (limit && held >= *limit) {
      if (held == 0) held_.erase(holder);
      return false;
    }
    ++held;
    return true;
  }
  void give_back(const std::string& holder) {
    std::lock_guard lock(mu_);
    auto it = held_.find(holder);
    if (it != held_.end() && --it->second == 0) held_.erase(it);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::size_t> held_;
};

namespace {

// One of an execution's associations, taken for as long as it lives.
class UdpAssociationHold {
 public:
  UdpAssociationHold(std::shared_ptr<UdpAssociationCounts> counts, std::string holder)
      : counts_(std::move(counts)), holder_(std::move(holder)) {}
  ~UdpAssociationHold() { counts_->give_back(holder_); }
  UdpAssociationHold(const UdpAssociationHold&) = delete;
  UdpAssociationHold& operator=(const UdpAssociationHold&) = delete;

 private:
  std::shared_ptr<UdpAssociationCounts> counts_;
  std::string holder_;
};

void log_dropped(std::string_view why, const udp::endpoint& peer);

// Where one of the client's datagrams may go, or nothing (it is dropped).
// An address is judged as it is. A name is judged as written before
// anything looks it up: a name the policy refuses is never looked up, so
// no datagram carries what a name holds to whoever serves its domain. One
// the policy lets through is looked up on the client's account, within a
// dial's deadline, and the address it leads to is examined as a dial
// examines it, so that it cannot lead somewhere local.
asio::awaitable<std::optional<udp::endpoint>> settle_destination(UdpAssociation& association,
                                                                 const wire::Address& address) {
  const NetworkProxyState& state = association.judging_state();
  if (address.type != wire::AddressType::DomainName) {
    const udp::endpoint target = unmapped(udp::endpoint(address.ip, address.port));
    auto admitted = co_await inspect_socks5_udp(state, association.service->decider, association.service->environment,
                                                association.context.peer, target, &association.ended);
    if (!admitted) {
      association.refused_to(target);
      co_return std::nullopt;
    }
    co_return target;
  }
  // The resolver would read less of such a name than was sent.
  const std::string host = normalize_host(address.domain);
  if (!is_valid_host(host)) co_return std::nullopt;
  auto admitted = co_await inspect_socks5_udp(state, association.service->decider, association.service->environment,
                                              association.context.peer, host, address.port, &association.ended);
  if (!admitted) co_return std::nullopt;
  const auto& resolver = state.resolver();
  if (!resolver) co_return std::nullopt;
  auto found = co_await lookup_until(resolver, state.lookup_client(), address.domain, address.port,
                                     std::chrono::steady_clock::now() + state.upstream_deadlines().connect);
  if (!found || !found->ok()) {
    logging::logf(Level::Debug, kSocks5Target, "SOCKS UDP datagram dropped (lookup {}): {}",
                  found ? "failed" : "timed out", logging::escape(host));
    co_return std::nullopt;
  }
  for (const auto& ip : found->value()) {
    const udp::endpoint target = unmapped(udp::endpoint(ip, address.port));
    if (auto refused = co_await examine_target_address(state, host, address.port, target.address())) {
      log_dropped("its name leads somewhere the policy refuses", target);
      continue;
    }
    co_return target;
  }
  co_return std::nullopt;
}

void log_dropped(std::string_view why, const udp::endpoint& peer) {
  logging::logf(Level::Debug, kSocks5Target, "SOCKS UDP datagram dropped ({}): {}", why,
                format_socket_addr(tcp::endpoint(peer.address(), peer.port())));
}

// One byte more than a relayed datagram may hold behind its frame, so that
// a larger one shows up as such instead of being forwarded cut short.
constexpr std::size_t kUdpReceiveSize = kMaxAttributionFrameSize + kSocks5UdpBufferSize + 1;

asio::awaitable<void> relay_client_to_targets(std::shared_ptr<UdpAssociation> association) {
  std::vector<std::uint8_t> buffer(kUdpReceiveSize);
  for (;;) {
    udp::endpoint source;
    error_code ec;
    const std::size_t n = co_await association->client_side.async_receive_from(
        asio::buffer(buffer), source, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !association->client_side.is_open()) co_return;
    if (ec) continue;
    const auto start = association->from_client(source, std::span<const std::uint8_t>(buffer.data(), n));
    if (!start) {
      log_dropped("not the association's client", source);
      continue;
    }
    const std::uint8_t* datagram = buffer.data() + *start;
    const std::size_t size = n - *start;
    if (size > kSocks5UdpBufferSize) {
      log_dropped("larger than the relay buffer", source);
      continue;
    }
    const auto decoded = wire::decode_udp_datagram(wire::ByteView(datagram, size));
    if (!decoded.complete()) {
      log_dropped("malformed header", source);
      continue;
    }
    if (decoded.value.fragment != 0) {
      // Reassembly is optional and not offered: fragments are dropped.
      log_dropped("fragment", source);
      continue;
    }
    auto destination = co_await settle_destination(*association, decoded.value.address);
    if (!destination || !association->target_side.is_open()) continue;
    const udp::endpoint target = *destination;
    association->admitted_to(target);
    udp::endpoint send_to = target;
    if (association->target_dual_stack && target.address().is_v4()) {
      send_to = udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, target.address().to_v4()), target.port());
    } else if (!association->target_dual_stack && target.address().is_v6()) {
      log_dropped("no IPv6 on the target side", target);
      continue;
    }
    const auto payload = asio::buffer(datagram + decoded.value.payload_offset, size - decoded.value.payload_offset);
    co_await association->target_side.async_send_to(payload, send_to, asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<void> relay_targets_to_client(std::shared_ptr<UdpAssociation> association) {
  std::vector<std::uint8_t> buffer(kUdpReceiveSize);
  for (;;) {
    udp::endpoint raw_sender;
    error_code ec;
    const std::size_t n = co_await association->target_side.async_receive_from(
        asio::buffer(buffer), raw_sender, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !association->target_side.is_open()) co_return;
    if (ec) continue;
    const udp::endpoint sender = unmapped(raw_sender);
    if (n > kSocks5UdpBufferSize) {
      log_dropped("larger than the relay buffer", sender);
      continue;
    }
    if (!association->answers(sender)) {
      log_dropped("from a party the client never sent to", sender);
      continue;
    }
    if (!association->client || !association->client_side.is_open()) continue;
    auto datagram = wire::encode_udp_datagram(wire::Address::from_ip(sender.address(), sender.port()),
                                              wire::ByteView(buffer.data(), n));
    if (!datagram) continue;
    co_await association->client_side.async_send_to(asio::buffer(*datagram), *association->client,
                                                    asio::redirect_error(asio::use_awaitable, ec));
  }
}

// The client side borrows an idle one of the listener's relay ports (the
// only ports a sandboxed client may send UDP to), or, where the listener
// holds none, binds a port the system chooses on `loopback`.
common::Status open_client_side(UdpAssociation& association, const asio::ip::address& loopback) {
  error_code ec;
  const std::shared_ptr<UdpRelayPorts>& ports = association.service->udp_limits.relay_ports;
  if (!ports || ports->held().empty()) {
    association.client_side.open(loopback.is_v6() ? udp::v6() : udp::v4(), ec);
    if (!ec) association.client_side.bind(udp::endpoint(loopback, 0), ec);
    if (ec) return common::Error(ec.message()).context("bind UDP relay client side");
    return {};
  }
  auto lease = ports->take();
  if (!lease) return common::Error("every UDP relay port is in use").context("bind UDP relay client side");
  association.relay_port.emplace(std::move(*lease));
  const int descriptor = association.relay_port->take_descriptor();
  if (descriptor < 0) return common::Error("no descriptor for the relay port").context("bind UDP relay client side");
  association.client_side.assign(ports->address().is_v6() ? udp::v6() : udp::v4(), descriptor, ec);
  if (ec) {
    ::close(descriptor);
    return common::Error(ec.message()).context("bind UDP relay client side");
  }
  return {};
}

common::Status open_relay_sockets(UdpAssociation& association, const tcp::endpoint& control_local) {
  error_code ec;
  const asio::ip::address loopback = control_local.address().is_v6() && !control_local.address().to_v6().is_v4_mapped()
                                         ? asio::ip::address(asio::ip::address_v6::loopback())
                                         : asio::ip::address(asio::ip::address_v4::loopback());
  if (auto bound = open_client_side(association, loopback); !bound) return bound;

  // Dual-stack where the host has IPv6, so one socket reaches both families.
  association.target_side.open(udp::v6(), ec);
  if (!ec) association.target_side.set_option(asio::ip::v6_only(false), ec);
  if (!ec) association.target_side.bind(udp::endpoint(udp::v6(), 0), ec);
  if (!ec) {
    association.target_dual_stack = true;
    return {};
  }
  error_code ignored;
  association.target_side.close(ignored);
  association.target_side.open(udp::v4(), ec);
  if (!ec) association.target_side.bind(udp::endpoint(udp::v4(), 0), ec);
  if (ec) return common::Error(ec.message()).context("bind UDP relay target side");
  return {};
}

asio::awaitable<common::Status> serve_udp_associate(tcp::socket control, const wire::Address& requested,
                                                    ConnectionContext context,
                                                    std::shared_ptr<const Socks5ServiceSettings> service) {
  // The relay ports are shared by every client: a connection of no
  // execution gets none where its datagrams would speak for nobody, and one
  // execution holds only so many of them at once.
  const std::shared_ptr<const std::string> execution = context.state ? context.state->execution_id() : nullptr;
  const std::string client_text = format_peer(context.peer).value_or("");
  if (service->udp_limits.attributed_only && !execution) {
    logging::logf(Level::Warn, kSocks5Target, "SOCKS UDP associate refused; no execution (client={})", client_text);
    (void)co_await write_failure_reply(control, wire::ReplyCode::NotAllowedByRuleset);
    co_return common::Error("UDP associate: the connection belongs to no execution");
  }
  const std::string holder = execution ? *execution : std::string();
  if (!service->udp_held->take(holder, service->udp_limits.per_execution)) {
    logging::logf(Level::Warn, kSocks5Target,
                  "SOCKS UDP associate refused; the execution holds {} already (client={}, execution={})",
                  *service->udp_limits.per_execution, client_text, logging::escape(holder));
    (void)co_await write_failure_reply(control, wire::ReplyCode::GeneralFailure);
    co_return common::Error("UDP associate: the execution holds as many associations as it may");
  }
  UdpAssociationHold hold(service->udp_held, holder);

  auto ex = co_await asio::this_coro::executor;
  auto association = std::make_shared<UdpAssociation>(ex, service, context);
  if (context.peer) association->expected_ip = unmapped(context.peer->address());
  // The port an execution's client names is one of its own namespace: its
  // datagrams leave its sandbox's relay from another. Its frame tells it.
  if (!association->token) association->expected_port = requested.port;

  error_code ec;
  const auto control_local = control.local_endpoint(ec);
  common::Status opened = ec ? common::Status(common::Error(ec.message()).context("read local addr"))
                             : open_relay_sockets(*association, control_local);
  if (!opened) {
    association->close();
    (void)co_await write_failure_reply(control, wire::ReplyCode::GeneralFailure);
    co_return std::move(opened).error().context("UDP associate");
  }
  const auto relay = association->client_side.local_endpoint(ec);
  if (ec) {
    association->close();
    (void)co_await write_failure_reply(control, wire::ReplyCode::GeneralFailure);
    co_return common::Error(ec.message()).context("UDP associate: read relay addr");
  }
  const wire::Address bound = wire::Address::from_ip(relay.address(), relay.port());
  if (auto wec = co_await write_reply(control, wire::ReplyCode::Succeeded, bound)) {
    association->close();
    co_return common::Error(wec.message()).context("write server reply: udp associate");
  }

  asio::co_spawn(ex, relay_client_to_targets(association), asio::detached);
  asio::co_spawn(ex, relay_targets_to_client(association), asio::detached);

  // The association lives as long as its control connection.
  std::array<char, 512> sink;
  for (;;) {
    co_await control.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  association->close();
  co_return common::Status();
}

// ---------------------------------------------------------------------------
// One connection

constexpr std::uint8_t kSupportedMethods[] = {wire::kMethodNoAuthentication};

asio::awaitable<common::Status> serve_socks5(tcp::socket socket, ConnectionContext context,
                                             std::shared_ptr<const Socks5ServiceSettings> service) {
  error_code ec;
  std::optional<ReadDeadline> deadline(std::in_place, socket, service->deadlines.handshake);
  auto failed = [&](const error_code& ec, std::string_view what) {
    if (deadline->expired()) return common::Error("client handshake timed out").context(std::string(what));
    return common::Error(ec.message()).context(std::string(what));
  };
  auto greeting = co_await read_message<wire::Greeting>(socket, &wire::decode_greeting, ec);
  if (ec) co_return failed(ec, "read client greeting");
  if (!greeting.complete()) co_return common::Error(greeting.error).context("read client greeting");

  const std::uint8_t method = wire::choose_method(greeting.value, kSupportedMethods);
  const wire::Bytes selection = wire::encode_method_selection(method);
  if (auto wec = co_await write_bytes(socket, selection)) co_return failed(wec, "write method selection");
  if (method == wire::kMethodNoAcceptable) co_return common::Error("no acceptable methods");

  auto request = co_await read_message<wire::Request>(socket, &wire::decode_request, ec);
  if (ec) co_return failed(ec, "read client request");
  if (!request.complete()) {
    if (request.reply) { (void)co_await write_failure_reply(socket, *request.reply); }
    co_return common::Error(request.error).context("read client request");
  }
  deadline.reset();

  const wire::Address& destination = request.value.destination;
  switch (request.value.command) {
    case static_cast<std::uint8_t>(wire::Command::Connect):
      co_return co_await socks5_connect_connector(std::move(socket), destination, std::move(context), service);
    case static_cast<std::uint8_t>(wire::Command::UdpAssociate):
      if (service->enable_udp) {
        co_return co_await serve_udp_associate(std::move(socket), destination, std::move(context), service);
      }
      logging::logf(Level::Debug, kSocks5Target,
                    "socks5 server w/ destination {}: abort: command not supported: UDP Associate",
                    logging::escape(destination.to_string()));
      (void)co_await write_failure_reply(socket, wire::ReplyCode::CommandNotSupported);
      co_return common::Error("command not supported: UDP Associate");
    default:
      logging::logf(Level::Debug, kSocks5Target,
                    "socks5 server w/ destination {} for negotiated method: {} (for client methods: "
                    "{}): abort: unknown command {} not supported",
                    logging::escape(destination.to_string()), method_text(method), methods_text(greeting.value.methods),
                    command_text(request.value.command));
      (void)co_await write_failure_reply(socket, wire::ReplyCode::CommandNotSupported);
      co_return common::Error("unknown command not supported");
  }
}

asio::awaitable<void> serve_connection(std::shared_ptr<const Socks5ServiceSettings> service, tcp::socket socket) {
  auto attributed = co_await attribute_connection(service->state, service->environment, socket, service->deadlines);
  if (!attributed) {
    logging::logf(Level::Debug, kSocks5Target, "socks5 connection refused: {}", attributed.error().message);
    error_code ignored;
    socket.close(ignored);
    co_return;
  }
  // The connection (and a UDP association it opens) decides from one
  // configuration, whatever reloads happen meanwhile.
  auto pinned = co_await attributed->state->pinned();
  if (!pinned) {
    logging::logf(Level::Error, kSocks5Target, "failed to read the configuration: {}", pinned.error().message());
    co_return;
  }
  attributed->state = std::make_shared<const NetworkProxyState>(std::move(*pinned));
  auto served = co_await serve_socks5(std::move(socket), std::move(*attributed), service);
  if (!served) {
    logging::logf(Level::Debug, kSocks5Target, "socks5 connection ended with error: {}",
                  logging::escape(common::chain_text(served.error())));
  }
}

}  // namespace

ConnectionService socks5_proxy_service(Socks5ServiceSettings settings) {
  if (!settings.udp_held) settings.udp_held = std::make_shared<UdpAssociationCounts>();
  if (settings.enable_udp && !settings.udp_limits.relay_ports) {
    // Named in advance, so held from now on, not bound association by association.
    const std::vector<std::uint16_t> configured = settings.state.snapshot().config().socks5_udp_relay_ports;
    if (!configured.empty()) {
      settings.udp_limits.relay_ports = UdpRelayPorts::bind(asio::ip::address_v4::loopback(), configured);
    }
  }
  auto service = std::make_shared<const Socks5ServiceSettings>(std::move(settings));
  return [service](tcp::socket socket) { return serve_connection(service, std::move(socket)); };
}

ConnectionService socks5_proxy_service(NetworkProxyState state, std::shared_ptr<NetworkPolicyDecider> decider,
                                       std::optional<std::string> environment, bool enable_udp) {
  return socks5_proxy_service(Socks5ServiceSettings{std::move(state), std::move(decider), std::move(environment),
                                                    enable_udp, kSocks5ConnectTimeout, ClientDeadlines{},
                                                    UdpAssociationLimits{}, nullptr});
}

}  // namespace quillet::network_proxy
