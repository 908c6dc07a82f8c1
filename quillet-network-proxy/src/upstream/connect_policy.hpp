#pragma once
// The one way the proxy dials a client's target. The host policy was decided
// on the name the client asked for; here every address a connection attempt
// is about to use is examined again, so a permitted name cannot lead to a
// loopback or private address, and an address the client named outright is
// reached only when the baseline host check allows it. A dial to an upstream
// proxy from the proxy's own environment is not examined.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/error/error.hpp"
#include "quillet-network-proxy/src/core/cancel_signal.hpp"
#include "quillet-network-proxy/src/core/runtime.hpp"
#include "quillet-network-proxy/src/http/target.hpp"

namespace quillet::network_proxy {

inline constexpr std::string_view kTargetRejected = "network target rejected by policy";

// An upstream proxy: optional scheme ("http", "https" or none), host, port.
struct ProxyAddress {
  std::optional<std::string> scheme;
  std::string host;  // IPv6 without brackets
  std::uint16_t port = 0;
  // "host:port", an IPv6 host in brackets; never scheme or credentials.
  std::string authority() const;
  bool operator==(const ProxyAddress&) const = default;
};

// A dial is refused by policy: the attempt's error kind is permission denied.
struct DialError {
  common::Error error;
  bool permission_denied = false;
  bool timed_out = false;  // the dial outlasted its deadline
};

class PolicyStreamConnector {
 public:
  PolicyStreamConnector(std::string target_host, std::uint16_t target_port, NetworkProxyState state,
                        std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max(),
                        CancelSignal* cancel = nullptr)
      : target_host_(std::move(target_host)),
        target_port_(target_port),
        state_(std::move(state)),
        deadline_(deadline),
        cancel_(cancel) {}

  // One connection attempt to one resolved address.
  boost::asio::awaitable<common::Result<boost::asio::ip::tcp::socket, DialError>> connect(
      boost::asio::ip::tcp::endpoint endpoint) const;

 private:
  std::string target_host_;
  std::uint16_t target_port_;
  NetworkProxyState state_;
  std::chrono::steady_clock::time_point deadline_;
  CancelSignal* cancel_;
};

// Whether a target the policy admitted as `target_host` may be reached at
// `address`, one of those its name led to, as a dial examines each address
// it is about to use: nothing when it may, the refusal (permission denied)
// or the failure to decide when not.
boost::asio::awaitable<std::optional<DialError>> examine_target_address(const NetworkProxyState& state,
                                                                        const std::string& target_host,
                                                                        std::uint16_t target_port,
                                                                        const boost::asio::ip::address& address);

// Dials `host`:`port` (or, with `upstream`, that proxy unexamined). The host
// is the client's text: a name, an IPv4 literal or an IPv6 literal without
// brackets. Attempts run in resolution order; the first that connects wins.
// All of them together, the name's lookup included, have the state's
// connect deadline; `cancel` ends them at once. The lookup is charged to
// the state's client and waits behind that client's own alone.
boost::asio::awaitable<common::Result<boost::asio::ip::tcp::socket, DialError>> connect_with_policy(
    NetworkProxyState state, std::string host, std::uint16_t port,
    const std::optional<ProxyAddress>& upstream = std::nullopt, CancelSignal* cancel = nullptr);

// Plain TCP to a host and port through the system resolver; for upstream
// proxies only.
boost::asio::awaitable<common::Result<boost::asio::ip::tcp::socket>> connect_unchecked(
    std::string host, std::uint16_t port, std::chrono::milliseconds limit = UpstreamDeadlines{}.connect,
    CancelSignal* cancel = nullptr);

}  // namespace quillet::network_proxy
