#pragma once
// The running proxy: its two loopback listeners, reserved before it is built
// so that their ports are known up front, the shared runtime state, the
// settings children see, and the per-environment proxies created on demand.
// `run` starts the listener tasks and the workers that serve their
// connections; dropping the handle it returns stops them and every
// per-environment proxy.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/error/error.hpp"
#include "quillet-network-proxy/src/core/config.hpp"
#include "quillet-network-proxy/src/core/credential_broker.hpp"
#include "quillet-network-proxy/src/core/network_policy.hpp"
#include "quillet-network-proxy/src/core/runtime.hpp"
#include "quillet-network-proxy/src/core/runtime_settings.hpp"
#include "quillet-network-proxy/src/frontends/attribution.hpp"
#include "quillet-network-proxy/src/frontends/listeners.hpp"
#include "quillet-network-proxy/src/frontends/task.hpp"
#include "quillet-network-proxy/src/frontends/workers.hpp"

namespace quillet::network_proxy {

class ReservedListenerSet {
 public:
  ReservedListener http;
  std::optional<ReservedListener> socks;

  common::Result<SocketAddr> http_addr() const;
  common::Result<SocketAddr> socks_addr(const SocketAddr& fallback) const;
  std::shared_ptr<class ReservedListeners> into_reserved_listeners() &&;
};

// Each listener in its own slot; the first taker empties it.
class ReservedListeners {
 public:
  ReservedListeners(ReservedListener http, std::optional<ReservedListener> socks);
  std::optional<ReservedListener> take_http();
  std::optional<ReservedListener> take_socks();

 private:
  std::mutex http_mu_, socks_mu_;
  std::optional<ReservedListener> http_, socks_;
};

// Binds 127.0.0.1:0 for HTTP and, when asked, a second one for SOCKS5.
common::Result<ReservedListenerSet> reserve_loopback_ephemeral_listeners(bool reserve_socks5);

struct EnvironmentProxy {
  SocketAddr http_addr;
  SocketAddr socks_addr;
  TaskHandle http_task;
  std::optional<TaskHandle> socks_task;
};

using EnvironmentProxies = std::map<std::string, EnvironmentProxy>;

struct SharedEnvironmentProxies {
  std::mutex mu;
  EnvironmentProxies map;
};

class NetworkProxyHandle {
 public:
  NetworkProxyHandle() = default;
  NetworkProxyHandle(boost::asio::any_io_executor ex, std::shared_ptr<SharedEnvironmentProxies> environment_proxies,
                     std::optional<TaskHandle> http_task, std::optional<TaskHandle> socks_task,
                     std::shared_ptr<WorkerPool> workers = nullptr);
  NetworkProxyHandle(NetworkProxyHandle&&) noexcept;
  NetworkProxyHandle& operator=(NetworkProxyHandle&&) noexcept;
  // Starts the clean-up without waiting for it; see `stopped`.
  ~NetworkProxyHandle();

  static NetworkProxyHandle noop(boost::asio::any_io_executor ex);

  // Drops now and completes once every task it owned has finished and the
  // workers have ended, with the connections they still served.
  static boost::asio::awaitable<void> stop(NetworkProxyHandle handle);

 private:
  std::optional<boost::asio::any_io_executor> ex_;
  std::shared_ptr<SharedEnvironmentProxies> environment_proxies_;
  std::optional<TaskHandle> http_task_;
  std::optional<TaskHandle> socks_task_;
  std::shared_ptr<WorkerPool> workers_;
  bool completed_ = true;
};

class NetworkProxy {
 public:
  boost::asio::awaitable<common::Result<NetworkProxyHandle>> run();

  const SocketAddr& http_addr() const { return http_addr_; }
  const SocketAddr& socks_addr() const { return socks_addr_; }
  const NetworkProxyState& state() const { return state_; }

  std::shared_ptr<const std::vector<std::string>> allow_unix_sockets() const;
  bool allow_local_binding() const;
  bool dangerously_allow_all_unix_sockets() const;

  common::Status apply_to_env_for_environment(EnvMap& env, const std::string& environment_name) const;
  common::Status apply_to_env_for_optional_environment(EnvMap& env,
                                                       const std::optional<std::string>& environment_name) const;

  // The ports of a per-environment proxy, when one was created.
  std::optional<std::pair<SocketAddr, SocketAddr>> environment_addrs(const std::string& name) const;

 private:
  friend class NetworkProxyBuilder;
  NetworkProxy(NetworkProxyState state) : state_(std::move(state)) {}
  void apply_proxy_env(EnvMap& env, const SocketAddr& http, const SocketAddr& socks) const;

  SocketAddr http_addr_;
  SocketAddr socks_addr_;
  NetworkProxyState state_;
  std::shared_ptr<std::shared_mutex> settings_mu_ = std::make_shared<std::shared_mutex>();
  std::shared_ptr<NetworkProxyRuntimeSettings> runtime_settings_;
  std::shared_ptr<SharedEnvironmentProxies> environment_proxies_ = std::make_shared<SharedEnvironmentProxies>();
  std::shared_ptr<ReservedListeners> reserved_listeners_;
  std::shared_ptr<NetworkPolicyDecider> policy_decider_;
  std::shared_ptr<const ExecutionScope> execution_scope_;
  std::optional<boost::asio::any_io_executor> executor_;
  bool enable_socks5_ = true;
  bool enable_socks5_udp_ = true;
  UdpAssociationLimits socks5_udp_limits_;
  ClientDeadlines client_deadlines_;
  std::size_t worker_threads_ = 0;
  std::shared_ptr<WorkerPool> workers_;  // made by `run`, under `environment_proxies_->mu`
};

class NetworkProxyBuilder {
 public:
  NetworkProxyBuilder& state(NetworkProxyState s) {
    state_ = std::move(s);
    return *this;
  }
  NetworkProxyBuilder& http_addr(SocketAddr a) {
    http_addr_ = a;
    return *this;
  }
  NetworkProxyBuilder& socks_addr(SocketAddr a) {
    socks_addr_ = a;
    return *this;
  }
  NetworkProxyBuilder& runtime_settings(NetworkProxyRuntimeSettings s) {
    settings_ = std::move(s);
    return *this;
  }
  NetworkProxyBuilder& reserved_listeners(std::shared_ptr<ReservedListeners> r) {
    reserved_ = std::move(r);
    return *this;
  }
  NetworkProxyBuilder& policy_decider(std::shared_ptr<NetworkPolicyDecider> d) {
    decider_ = std::move(d);
    return *this;
  }
  NetworkProxyBuilder& execution_scope(std::shared_ptr<const ExecutionScope> s) {
    scope_ = std::move(s);
    return *this;
  }
  // The runtime on which `run` and per-environment proxies start tasks.
  NetworkProxyBuilder& executor(boost::asio::any_io_executor ex) {
    executor_ = ex;
    return *this;
  }
  NetworkProxyBuilder& enable_socks5(bool on) {
    enable_socks5_ = on;
    return *this;
  }
  NetworkProxyBuilder& enable_socks5_udp(bool on) {
    enable_socks5_udp_ = on;
    return *this;
  }
  // For every SOCKS5 listener the proxy starts; none by default.
  NetworkProxyBuilder& socks5_udp_limits(UdpAssociationLimits limits) {
    socks5_udp_limits_ = limits;
    return *this;
  }
  // For every listener the proxy starts.
  NetworkProxyBuilder& client_deadlines(ClientDeadlines d) {
    client_deadlines_ = d;
    return *this;
  }

  // How many threads serve the accepted connections (`default_worker_count`
  // unless set); 0 serves them beside the listeners on `executor`, one
  // connection after another when that runs on one thread.
  NetworkProxyBuilder& worker_threads(std::size_t n) {
    worker_threads_ = n;
    return *this;
  }

  common::Result<std::shared_ptr<NetworkProxy>> build() const;

 private:
  std::optional<NetworkProxyState> state_;
  SocketAddr http_addr_{boost::asio::ip::make_address("127.0.0.1"), 3128};
  SocketAddr socks_addr_{boost::asio::ip::make_address("127.0.0.1"), 8081};
  NetworkProxyRuntimeSettings settings_;
  std::shared_ptr<ReservedListeners> reserved_;
  std::shared_ptr<NetworkPolicyDecider> decider_;
  std::shared_ptr<const ExecutionScope> scope_;
  std::optional<boost::asio::any_io_executor> executor_;
  bool enable_socks5_ = true;
  bool enable_socks5_udp_ = true;
  UdpAssociationLimits socks5_udp_limits_;
  ClientDeadlines client_deadlines_;
  std::optional<std::size_t> worker_threads_;
};

// The value stored under `name`, else under its lower-case form.
std::optional<std::string> proxy_url_env_value(const EnvMap& env, std::string_view name);
bool has_proxy_url_env_vars(const EnvMap& env);

}  // namespace quillet::network_proxy
