#pragma once
// The two listener tasks: each takes a listening socket into service (a
// reserved one, or it binds the address itself), logs its address and
// serves every accepted connection until it is stopped from outside: on the
// proxy's workers, round robin, when it has them, else each on a strand of
// its own beside the listener.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/error/error.hpp"
#include "quillet-network-proxy/src/core/config.hpp"
#include "quillet-network-proxy/src/core/network_policy.hpp"
#include "quillet-network-proxy/src/core/runtime.hpp"
#include "quillet-network-proxy/src/frontends/attribution.hpp"
#include "quillet-network-proxy/src/frontends/task.hpp"
#include "quillet-network-proxy/src/frontends/udp_relay_ports.hpp"
#include "quillet-network-proxy/src/frontends/workers.hpp"

namespace quillet::network_proxy {

// A TCP socket already bound and listening, not yet handed to the runtime.
// Closing it (destruction) frees the port.
class ReservedListener {
 public:
  ReservedListener() = default;
  explicit ReservedListener(int fd) : fd_(fd) {}
  ReservedListener(ReservedListener&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ReservedListener& operator=(ReservedListener&& other) noexcept;
  ~ReservedListener();
  int fd() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  common::Result<SocketAddr> local_addr() const;

 private:
  int fd_ = -1;
};

// Binds a listening TCP socket (address reuse on, the system's largest
// backlog).
common::Result<ReservedListener> bind_listener(const SocketAddr& addr);

// Serves one accepted connection.
using ConnectionService = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>;

struct ListenerSource {
  std::optional<ReservedListener> reserved;
  SocketAddr addr;  // bound by the task when nothing was reserved
  ClientDeadlines deadlines;
  std::shared_ptr<WorkerPool> workers;  // none: connections stay on the listener's executor
};

// How long the accept loop pauses when the process or the system is out of
// descriptors (or socket memory): the listening socket stays readable while
// the backlog is full, so retrying at once would spin.
inline constexpr std::chrono::milliseconds kAcceptBackoff{50};

// Accepts until the acceptor is closed, each connection on the next of
// `workers` (or, without them, on a strand of its own); `label` names the
// listener in the log.
boost::asio::awaitable<void> accept_loop(std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor,
                                         ConnectionService service, std::string_view label,
                                         std::shared_ptr<WorkerPool> workers = nullptr);

// Who may hold a SOCKS5 UDP association, how many at once, and on which
// ports.
struct UdpAssociationLimits {
  // Only a connection attributed to an execution gets one: the datagrams of
  // one with none speak for nobody.
  bool attributed_only = false;
  // The most one execution (or, together, the connections of none) holds
  // at once; none: no bound.
  std::optional<std::size_t> per_execution;
  // The relay ports, held by whoever started the listener; none: the
  // listener binds the configured ones when its service is built and holds
  // them while it lives (and where none are configured, each association
  // binds a port the system chooses).
  std::shared_ptr<UdpRelayPorts> relay_ports;
};

// Both tasks finish only with an error (nobody reports it) or when stopped.
TaskHandle spawn_http_listener_task(boost::asio::any_io_executor ex, NetworkProxyState state,
                                    std::shared_ptr<NetworkPolicyDecider> decider,
                                    std::optional<std::string> environment, ListenerSource source);
TaskHandle spawn_socks5_listener_task(boost::asio::any_io_executor ex, NetworkProxyState state,
                                      std::shared_ptr<NetworkPolicyDecider> decider,
                                      std::optional<std::string> environment, ListenerSource source, bool enable_udp,
                                      UdpAssociationLimits udp_limits = {});

}  // namespace quillet::network_proxy
