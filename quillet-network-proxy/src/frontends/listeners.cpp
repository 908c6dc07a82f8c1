#include "quillet-network-proxy/src/frontends/listeners.hpp"

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log/log.hpp"
#include "quillet-network-proxy/src/frontends/http_proxy.hpp"
#include "quillet-network-proxy/src/frontends/socks5.hpp"

namespace quillet::network_proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

ReservedListener& ReservedListener::operator=(ReservedListener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ReservedListener::~ReservedListener() {
  if (fd_ >= 0) ::close(fd_);
}

common::Result<SocketAddr> ReservedListener::local_addr() const {
  sockaddr_storage storage{};
  socklen_t len = sizeof(storage);
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &len) != 0) {
    return common::Error(std::strerror(errno));
  }
  SocketAddr addr;
  std::memcpy(addr.data(), &storage, std::min<std::size_t>(len, addr.capacity()));
  addr.resize(len);
  return addr;
}

common::Result<ReservedListener> bind_listener(const SocketAddr& addr) {
  const int fd = ::socket(addr.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return common::Error(std::strerror(errno));
  ReservedListener listener(fd);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  // The system's largest backlog: a client that opens a few hundred
  // connections at once (a download manager, a browser restoring its tabs)
  // while the workers are busy must find them queued. Past a full queue the
  // kernel drops the handshake, and a connection whose handshake the client
  // took for complete is reset later, before the proxy ever read it.
  if (::bind(fd, addr.data(), static_cast<socklen_t>(addr.size())) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    return common::Error(std::strerror(errno));
  }
  return listener;
}

namespace {

struct Listener {
  std::string_view label;            // "HTTP proxy" or "SOCKS5 proxy"
  std::string_view convert_context;  // "convert std listener to ... listener"
  std::string_view bind_context;     // "bind ... proxy"
  std::string_view local_context;    // "read ... local addr"
};

constexpr Listener kHttp{"HTTP proxy", "convert std listener to HTTP proxy listener", "bind HTTP proxy",
                         "read HTTP proxy listener local addr"};
constexpr Listener kSocks{"SOCKS5 proxy", "convert std listener to SOCKS5 proxy listener", "bind SOCKS5 proxy",
                          "read SOCKS5 listener local addr"};

// Takes the reserved socket (or binds the address) into `acceptor`.
common::Status open_acceptor(tcp::acceptor& acceptor, ListenerSource& source, const Listener& kind) {
  ReservedListener listener;
  if (source.reserved) {
    listener = std::move(*source.reserved);
    source.reserved.reset();
  } else {
    auto bound = bind_listener(source.addr);
    if (!bound) {
      return std::move(bound).error().context(
          fmt::format("{}: {}", kind.bind_context, format_socket_addr(source.addr)));
    }
    listener = std::move(*bound);
  }
  auto local = listener.local_addr();
  boost::system::error_code ec;
  const auto protocol = local ? local->protocol() : tcp::v4();
  acceptor.assign(protocol, listener.fd(), ec);
  if (ec) return common::Error(ec.message()).context(std::string(kind.convert_context));
  listener.release();
  return {};
}

asio::awaitable<void> listener_body(std::shared_ptr<tcp::acceptor> acceptor, ListenerSource source, Listener kind,
                                    std::function<asio::awaitable<ConnectionService>(ClientDeadlines)> make_service,
                                    std::shared_ptr<common::Status> result) {
  if (auto st = open_acceptor(*acceptor, source, kind); !st) {
    *result = std::move(st);
    co_return;
  }
  boost::system::error_code ec;
  const auto local = acceptor->local_endpoint(ec);
  if (ec) {
    *result = common::Error(ec.message()).context(std::string(kind.local_context));
    co_return;
  }
  logging::logf(logging::Level::Info, kRuntimeTarget, "{} listening on {}", kind.label, format_socket_addr(local));
  auto service = co_await make_service(source.deadlines);
  co_await accept_loop(acceptor, std::move(service), kind.label, std::move(source.workers));
}

TaskHandle spawn_listener(asio::any_io_executor ex, ListenerSource source, Listener kind,
                          std::function<asio::awaitable<ConnectionService>(ClientDeadlines)> make_service) {
  auto strand = asio::make_strand(ex);
  auto acceptor = std::make_shared<tcp::acceptor>(strand);
  auto result = std::make_shared<common::Status>();
  return TaskHandle::spawn(strand, listener_body(acceptor, std::move(source), kind, std::move(make_service), result),
                           [acceptor] {
                             boost::system::error_code ec;
                             acceptor->close(ec);
                           });
}

// Connections open in this process, and the most since memory was last
// handed back. The allocator keeps what a crowd of connections freed; once
// the last of a large crowd has gone it is returned to the system, so the
// resident size falls back near its idle figure.
struct OpenConnections {
  std::mutex mu;
  std::size_t open = 0;
  std::size_t peak = 0;
};
OpenConnections& open_connections() {
  static OpenConnections counts;
  return counts;
}
constexpr std::size_t kTrimAfterCrowdOf = 64;

asio::awaitable<void> serve_counted(asio::awaitable<void> connection) {
  auto& counts = open_connections();
  {
    std::lock_guard lock(counts.mu);
    counts.peak = std::max(counts.peak, ++counts.open);
  }
  struct Leave {
    OpenConnections& counts;
    ~Leave() {
      std::lock_guard lock(counts.mu);
      if (--counts.open == 0 && counts.peak >= kTrimAfterCrowdOf) {
        counts.peak = 0;
        ::malloc_trim(0);
      }
    }
  } leave{counts};
  co_await std::move(connection);
}

}  // namespace

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, ConnectionService service,
                                  std::string_view label, std::shared_ptr<WorkerPool> workers) {
  asio::steady_timer pause(acceptor->get_executor());
  bool exhausted = false;
  for (;;) {
    boost::system::error_code ec;
    // A worker runs its context on one thread, so its connections need no
    // strand; beside the listener, where the caller's context may have
    // several threads, each gets one.
    asio::any_io_executor home = workers ? workers->next(acceptor->get_executor()) : asio::any_io_executor();
    if (!workers || home == acceptor->get_executor()) home = asio::make_strand(acceptor->get_executor());
    tcp::socket socket = co_await acceptor->async_accept(home, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
    if (!ec) {
      if (exhausted) {
        exhausted = false;
        logging::logf(logging::Level::Info, kRuntimeTarget, "{} accepting connections again", label);
      }
      asio::co_spawn(home, serve_counted(service(std::move(socket))), asio::detached);
      continue;
    }
    // A client that went away before it was accepted ends nothing.
    if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset || ec.value() == EPROTO ||
        ec.value() == EPERM) {
      continue;
    }
    // Anything else (descriptors or memory exhausted) will fail again at
    // once: pause, and say so once for the whole episode.
    if (!exhausted) {
      exhausted = true;
      logging::logf(logging::Level::Warn, kRuntimeTarget, "{} cannot accept connections ({}); retrying every {} ms",
                    label, ec.message(), kAcceptBackoff.count());
    }
    pause.expires_after(kAcceptBackoff);
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!acceptor->is_open()) co_return;
  }
}

TaskHandle spawn_http_listener_task(asio::any_io_executor ex, NetworkProxyState state,
                                    std::shared_ptr<NetworkPolicyDecider> decider,
                                    std::optional<std::string> environment, ListenerSource source) {
  return spawn_listener(ex, std::move(source), kHttp,
                        [state, decider, environment](ClientDeadlines deadlines) -> asio::awaitable<ConnectionService> {
                          co_return http_proxy_service(state, decider, environment, deadlines);
                        });
}

TaskHandle spawn_socks5_listener_task(asio::any_io_executor ex, NetworkProxyState state,
                                      std::shared_ptr<NetworkPolicyDecider> decider,
                                      std::optional<std::string> environment, ListenerSource source, bool enable_udp,
                                      UdpAssociationLimits udp_limits) {
  return spawn_listener(
      ex, std::move(source), kSocks,
      [state, decider, environment, enable_udp,
       udp_limits](ClientDeadlines deadlines) -> asio::awaitable<ConnectionService> {
        auto mode = co_await state.network_mode();
        if (!mode) {
          logging::logf(logging::Level::Warn, kRuntimeTarget, "failed to read network mode: {}",
                        mode.error().message());
        } else if (*mode == NetworkMode::Limited) {
          logging::log(logging::Level::Info, kRuntimeTarget,
                       "SOCKS5 UDP and non-HTTPS SOCKS5 TCP are blocked in limited mode; HTTPS "
                       "SOCKS5 TCP requires MITM inspection");
        }
        co_return socks5_proxy_service(Socks5ServiceSettings{state, decider, environment, enable_udp,
                                                             kSocks5ConnectTimeout, deadlines, udp_limits, nullptr});
      });
}

}  // namespace quillet::network_proxy
