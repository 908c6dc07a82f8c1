#include "quillet-network-proxy/src/upstream/connect_policy.hpp"

#include <fmt/format.h>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log/log.hpp"
#include "quillet-network-proxy/src/core/policy.hpp"
#include "quillet-network-proxy/src/transport/read_deadline.hpp"

namespace quillet::network_proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using DialResult = common::Result<tcp::socket, DialError>;

std::string ProxyAddress::authority() const { return target_text(host, port); }

namespace {

using Clock = std::chrono::steady_clock;

// A target that never answers a SYN would hold the attempt (and its
// descriptor) for as long as the kernel retries.
DialError given_up_dial() { return DialError{common::Error("the dial was given up"), false}; }

asio::awaitable<DialResult> plain_connect(tcp::endpoint endpoint, Clock::time_point deadline, CancelSignal* cancel) {
  tcp::socket socket(co_await asio::this_coro::executor);
  if (given_up(cancel)) co_return given_up_dial();
  if (Clock::now() >= deadline) co_return DialError{common::Error("connect timed out"), false, true};
  boost::system::error_code ec;
  bool expired = false;
  {
    std::optional<ReadDeadline> limit;
    if (deadline != Clock::time_point::max()) limit.emplace(socket, deadline - Clock::now());
    auto hook = CancelSignal::on_cancel(cancel, [&socket] {
      boost::system::error_code ignored;
      socket.close(ignored);
    });
    co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    expired = limit && limit->expired();
  }
  if (given_up(cancel)) co_return given_up_dial();
  if (expired) co_return DialError{common::Error("connect timed out"), false, true};
  if (ec) co_return DialError{common::Error(ec.message()), ec == asio::error::access_denied};
  co_return std::move(socket);
}

DialError rejected() { return DialError{common::Error(std::string(kTargetRejected)), true}; }

}  // namespace

asio::awaitable<std::optional<DialError>> examine_target_address(const NetworkProxyState& state,
                                                                 const std::string& target_host,
                                                                 std::uint16_t target_port,
                                                                 const asio::ip::address& ip) {
  if (!is_non_public_ip(ip)) co_return std::nullopt;

  // The switch and the host check below read one configuration: a pinned
  // view's own, else the one in force after a reload.
  std::optional<NetworkProxyState> fresh;
  if (!state.is_pinned()) {
    auto pinned = co_await state.pinned();
    if (!pinned) { co_return DialError{std::move(pinned).error().context("read network proxy config"), false}; }
    fresh = std::move(*pinned);
  }
  const NetworkProxyState& view = fresh ? *fresh : state;
  if (view.snapshot().allow_local_binding()) co_return std::nullopt;

  if (!target_matches_non_public_addr(target_host, ip)) co_return rejected();

  auto decision = co_await view.host_blocked(target_host, target_port);
  if (!decision) { co_return DialError{std::move(decision).error().context("evaluate network proxy target"), false}; }
  if (*decision != HostBlockDecision::Allowed) co_return rejected();
  co_return std::nullopt;
}

asio::awaitable<DialResult> PolicyStreamConnector::connect(tcp::endpoint endpoint) const {
  if (auto refused = co_await examine_target_address(state_, target_host_, target_port_, endpoint.address())) {
    co_return std::move(*refused);
  }
  co_return co_await plain_connect(endpoint, deadline_, cancel_);
}

asio::awaitable<DialResult> connect_with_policy(NetworkProxyState state, std::string host, std::uint16_t port,
                                                const std::optional<ProxyAddress>& upstream, CancelSignal* cancel) {
  const UpstreamDeadlines deadlines = state.upstream_deadlines();
  if (upstream) {
    auto socket = co_await connect_unchecked(upstream->host, upstream->port, deadlines.connect, cancel);
    if (!socket) co_return DialError{std::move(socket).error(), false};
    co_return std::move(*socket);
  }

  // Every spelling of an address is dialled as the address the policy
  // decided on; a name goes to the resolver as the client wrote it, unless
  // the resolver would read less of it than the policy did.
  const std::string normalized = normalize_host(host);
  if (!is_valid_host(normalized)) {
    co_return DialError{common::Error(fmt::format("invalid host {}", logging::escape(host))), false};
  }
  if (is_ip_literal(normalized)) host = normalized;
  const auto deadline = Clock::now() + deadlines.connect;
  const PolicyStreamConnector connector(host, port, state, deadline, cancel);
  if (auto literal = parse_ip_literal(host)) {
    auto attempt = co_await connector.connect(tcp::endpoint(*literal, port));
    if (attempt) co_return attempt;
    DialError failed = std::move(attempt).error();
    failed.error = std::move(failed.error).context(fmt::format("failed to connect to {}", target_text(host, port)));
    // The kind belongs to the attempt; the dial error only carries it.
    failed.permission_denied = false;
    co_return failed;
  }

  auto found = co_await lookup_until(state.resolver(), state.lookup_client(), host, port, deadline);
  if (given_up(cancel)) co_return given_up_dial();
  if (!found) {
    co_return DialError{common::Error(fmt::format("lookup of {} timed out", logging::escape(host))), false, true};
  }
  if (!found->ok()) {
    co_return DialError{std::move(*found).error().context(fmt::format("failed to resolve {}", target_text(host, port))),
                        false};
  }
  bool timed_out = false;
  for (const auto& address : found->value()) {
    auto attempt = co_await connector.connect(tcp::endpoint(address, port));
    if (attempt) co_return attempt;
    if (given_up(cancel)) co_return given_up_dial();
    if (attempt.error().timed_out) {
      timed_out = true;
      break;
    }
  }
  co_return DialError{
      common::Error(fmt::format("no resolved address of {} could be connected", target_text(host, port))), false,
      timed_out};
}

asio::awaitable<common::Result<tcp::socket>> connect_unchecked(std::string host, std::uint16_t port,
                                                               std::chrono::milliseconds limit, CancelSignal* cancel) {
  const auto deadline = Clock::now() + limit;
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  std::vector<tcp::endpoint> endpoints;
  if (auto literal = parse_ip_literal(host)) {
    endpoints.emplace_back(*literal, port);
  } else {
    tcp::resolver resolver(ex);
    auto hook = CancelSignal::on_cancel(cancel, [&resolver] { resolver.cancel(); });
    auto results =
        co_await resolver.async_resolve(host, std::to_string(port), asio::redirect_error(asio::use_awaitable, ec));
    if (given_up(cancel)) co_return given_up_dial().error;
    if (ec) co_return common::Error(ec.message()).context(fmt::format("failed to resolve {}", target_text(host, port)));
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  common::Error last(fmt::format("no address of {} could be connected", target_text(host, port)));
  for (const auto& endpoint : endpoints) {
    auto attempt = co_await plain_connect(endpoint, deadline, cancel);
    if (attempt) co_return std::move(*attempt);
    if (given_up(cancel)) co_return std::move(attempt).error().error;
    const bool timed_out = attempt.error().timed_out;
    last = std::move(attempt).error().error.context(fmt::format("failed to connect to {}", target_text(host, port)));
    if (timed_out) break;
  }
  co_return last;
}

}  // namespace quillet::network_proxy
