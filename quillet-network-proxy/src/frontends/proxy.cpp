#include "quillet-network-proxy/src/frontends/proxy.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log/log.hpp"
#include "common/text/utf8.hpp"
#include "quillet-network-proxy/src/transport/requests_in_work.hpp"

namespace quillet::network_proxy {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kHttpProxyNames[] = {"HTTP_PROXY",
                                                "HTTPS_PROXY",
                                                "http_proxy",
                                                "https_proxy",
                                                "YARN_HTTP_PROXY",
                                                "YARN_HTTPS_PROXY",
                                                "npm_config_http_proxy",
                                                "npm_config_https_proxy",
                                                "npm_config_proxy",
                                                "NPM_CONFIG_HTTP_PROXY",
                                                "NPM_CONFIG_HTTPS_PROXY",
                                                "NPM_CONFIG_PROXY",
                                                "BUNDLE_HTTP_PROXY",
                                                "BUNDLE_HTTPS_PROXY",
                                                "PIP_PROXY",
                                                "DOCKER_HTTP_PROXY",
                                                "DOCKER_HTTPS_PROXY"};
constexpr std::string_view kWebSocketProxyNames[] = {"WS_PROXY", "WSS_PROXY", "ws_proxy", "wss_proxy"};
constexpr std::string_view kNoProxyNames[] = {"NO_PROXY",           "no_proxy",      "npm_config_noproxy",
                                              "NPM_CONFIG_NOPROXY", "YARN_NO_PROXY", "BUNDLE_NO_PROXY"};
constexpr std::string_view kAllProxyNames[] = {"ALL_PROXY", "all_proxy"};
constexpr std::string_view kFtpProxyNames[] = {"FTP_PROXY", "ftp_proxy"};
constexpr std::string_view kProbeNames[] = {"HTTP_PROXY",
                                            "HTTPS_PROXY",
                                            "WS_PROXY",
                                            "WSS_PROXY",
                                            "ALL_PROXY",
                                            "FTP_PROXY",
                                            "YARN_HTTP_PROXY",
                                            "YARN_HTTPS_PROXY",
                                            "NPM_CONFIG_HTTP_PROXY",
                                            "NPM_CONFIG_HTTPS_PROXY",
                                            "NPM_CONFIG_PROXY",
                                            "BUNDLE_HTTP_PROXY",
                                            "BUNDLE_HTTPS_PROXY",
                                            "PIP_PROXY",
                                            "DOCKER_HTTP_PROXY",
                                            "DOCKER_HTTPS_PROXY"};

constexpr std::string_view kLocalNoProxy = "localhost,127.0.0.1,::1,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16";
constexpr std::string_view kGitSshPrefix = "QUILLET_PROXY_GIT_SSH_COMMAND=1 ssh -o ProxyCommand='nc -X 5 -x ";
constexpr std::string_view kGitSshSuffix = " %h %p'";

void set(EnvMap& env, std::string_view name, const std::string& value) { env[std::string(name)] = value; }

asio::awaitable<void> drain(std::optional<TaskHandle> http, std::optional<TaskHandle> socks,
                            std::shared_ptr<SharedEnvironmentProxies> proxies, std::shared_ptr<WorkerPool> workers) {
  if (http) co_await cancel_and_join(*http);
  if (socks) co_await cancel_and_join(*socks);
  EnvironmentProxies moved;
  {
    std::lock_guard lock(proxies->mu);
    moved.swap(proxies->map);
  }
  for (auto& [name, proxy] : moved) {
    co_await cancel_and_join(proxy.http_task);
    if (proxy.socks_task) co_await cancel_and_join(*proxy.socks_task);
  }
  // Only once no listener hands it connections any more.
  if (workers) workers->stop();
}

}  // namespace

common::Result<SocketAddr> ReservedListenerSet::http_addr() const {
  auto addr = http.local_addr();
  if (!addr) return std::move(addr).error().context("failed to read reserved HTTP proxy address");
  return addr;
}

common::Result<SocketAddr> ReservedListenerSet::socks_addr(const SocketAddr& fallback) const {
  if (!socks) return fallback;
  auto addr = socks->local_addr();
  if (!addr) return std::move(addr).error().context("failed to read reserved SOCKS5 proxy address");
  return addr;
}

std::shared_ptr<ReservedListeners> ReservedListenerSet::into_reserved_listeners() && {
  return std::make_shared<ReservedListeners>(std::move(http), std::move(socks));
}

ReservedListeners::ReservedListeners(ReservedListener http, std::optional<ReservedListener> socks)
    : http_(std::move(http)), socks_(std::move(socks)) {}

std::optional<ReservedListener> ReservedListeners::take_http() {
  std::lock_guard lock(http_mu_);
  return std::exchange(http_, std::nullopt);
}

std::optional<ReservedListener> ReservedListeners::take_socks() {
  std::lock_guard lock(socks_mu_);
  return std::exchange(socks_, std::nullopt);
}

common::Result<ReservedListenerSet> reserve_loopback_ephemeral_listeners(bool reserve_socks5) {
  const SocketAddr loopback(asio::ip::make_address("127.0.0.1"), 0);
  auto http = bind_listener(loopback);
  if (!http) {
    return std::move(http).error().context("bind loopback ephemeral port").context("reserve HTTP proxy listener");
  }
  ReservedListenerSet set;
  set.http = std::move(*http);
  if (reserve_socks5) {
    auto socks = bind_listener(loopback);
    if (!socks) {
      // The HTTP listener closes with `set`.
      return std::move(socks).error().context("bind loopback ephemeral port").context("reserve SOCKS5 proxy listener");
    }
    set.socks = std::move(*socks);
  }
  return set;
}

NetworkProxyHandle::NetworkProxyHandle(asio::any_io_executor ex,
                                       std::shared_ptr<SharedEnvironmentProxies> environment_proxies,
                                       std::optional<TaskHandle> http_task, std::optional<TaskHandle> socks_task,
                                       std::shared_ptr<WorkerPool> workers)
    : ex_(ex),
      environment_proxies_(std::move(environment_proxies)),
      http_task_(std::move(http_task)),
      socks_task_(std::move(socks_task)),
      workers_(std::move(workers)),
      completed_(false) {}

NetworkProxyHandle::NetworkProxyHandle(NetworkProxyHandle&& other) noexcept
    : ex_(std::move(other.ex_)),
      environment_proxies_(std::move(other.environment_proxies_)),
      http_task_(std::move(other.http_task_)),
      socks_task_(std::move(other.socks_task_)),
      workers_(std::move(other.workers_)),
      completed_(std::exchange(other.completed_, true)) {}

NetworkProxyHandle& NetworkProxyHandle::operator=(NetworkProxyHandle&& other) noexcept {
  if (this != &other) {
    NetworkProxyHandle dropped(std::move(*this));
    ex_ = std::move(other.ex_);
    environment_proxies_ = std::move(other.environment_proxies_);
    http_task_ = std::move(other.http_task_);
    socks_task_ = std::move(other.socks_task_);
    workers_ = std::move(other.workers_);
    completed_ = std::exchange(other.completed_, true);
  }
  return *this;
}

NetworkProxyHandle::~NetworkProxyHandle() {
  if (completed_ || !ex_) return;
  completed_ = true;
  asio::co_spawn(*ex_, drain(std::move(http_task_), std::move(socks_task_), environment_proxies_, std::move(workers_)),
                 asio::detached);
}

NetworkProxyHandle NetworkProxyHandle::noop(asio::any_io_executor ex) {
  NetworkProxyHandle handle;
  handle.ex_ = ex;
  handle.environment_proxies_ = std::make_shared<SharedEnvironmentProxies>();
  handle.completed_ = true;
  return handle;
}

asio::awaitable<void> NetworkProxyHandle::stop(NetworkProxyHandle handle) {
  if (handle.completed_) co_return;
  handle.completed_ = true;
  co_await drain(std::move(handle.http_task_), std::move(handle.socks_task_), handle.environment_proxies_,
                 std::move(handle.workers_));
}

common::Result<std::shared_ptr<NetworkProxy>> NetworkProxyBuilder::build() const {
  if (!state_) { return common::Error("NetworkProxyBuilder requires a state; supply one via builder.state(...)"); }
  std::shared_ptr<NetworkProxy> proxy(new NetworkProxy(*state_));
  proxy->http_addr_ = http_addr_;
  proxy->socks_addr_ = socks_addr_;
  proxy->runtime_settings_ = std::make_shared<NetworkProxyRuntimeSettings>(settings_);
  proxy->reserved_listeners_ = reserved_;
  proxy->policy_decider_ = decider_;
  proxy->execution_scope_ = scope_;
  proxy->executor_ = executor_;
  proxy->enable_socks5_ = enable_socks5_;
  proxy->enable_socks5_udp_ = enable_socks5_udp_;
  proxy->socks5_udp_limits_ = socks5_udp_limits_;
  proxy->client_deadlines_ = client_deadlines_;
  proxy->worker_threads_ = worker_threads_.value_or(default_worker_count());
  return proxy;
}

asio::awaitable<common::Result<NetworkProxyHandle>> NetworkProxy::run() {
  using Out = common::Result<NetworkProxyHandle>;
  if (execution_scope_) co_return Out(common::Error("execution-scoped network proxy is already running"));
  auto config = co_await state_.current_config();
  if (!config) co_return Out(std::move(config).error());
  auto ex = co_await asio::this_coro::executor;
  if (!config->enabled) {
    // Nothing stays bound for a proxy that does not serve.
    if (reserved_listeners_) {
      reserved_listeners_->take_http();
      reserved_listeners_->take_socks();
    }
    logging::log(logging::Level::Warn, kRuntimeTarget, "network.enabled is false; skipping proxy listeners");
    co_return Out(NetworkProxyHandle::noop(ex));
  }
  // The descriptor limit is raised as far as the system allows before any
  // connection is taken, and the bounds on requests in work follow from it.
  const RequestBounds& bounds = request_bounds();
  logging::logf(logging::Level::Debug, kRuntimeTarget,
                "descriptor limit {}: at most {} requests in work, {} from one client address, {} beside their "
                "connection's first; {} tunnels open, {} of one client",
                bounds.descriptors, bounds.total, bounds.per_address, bounds.beside_first, bounds.tunnels,
                bounds.tunnels_per_client);
  std::optional<ReservedListener> http, socks;
  if (reserved_listeners_) {
    http = reserved_listeners_->take_http();
    socks = reserved_listeners_->take_socks();
  }
  std::shared_ptr<WorkerPool> workers;
  {
    // Per-environment proxies, made from other threads, read it under this lock.
    std::lock_guard lock(environment_proxies_->mu);
    if (worker_threads_ > 0 && !workers_) workers_ = std::make_shared<WorkerPool>(worker_threads_);
    workers = workers_;
  }
  TaskHandle http_task =
      spawn_http_listener_task(ex, state_, policy_decider_, std::nullopt,
                               ListenerSource{std::move(http), http_addr_, client_deadlines_, workers});
  std::optional<TaskHandle> socks_task;
  if (config->enable_socks5) {
    socks_task = spawn_socks5_listener_task(ex, state_, policy_decider_, std::nullopt,
                                            ListenerSource{std::move(socks), socks_addr_, client_deadlines_, workers},
                                            config->enable_socks5_udp, socks5_udp_limits_);
  }
  // A SOCKS5 listener reserved but not wanted closes here.
  co_return Out(NetworkProxyHandle(ex, environment_proxies_, std::move(http_task), std::move(socks_task), workers));
}

std::shared_ptr<const std::vector<std::string>> NetworkProxy::allow_unix_sockets() const {
  std::shared_lock lock(*settings_mu_);
  return runtime_settings_->allow_unix_sockets;
}

bool NetworkProxy::allow_local_binding() const {
  std::shared_lock lock(*settings_mu_);
  return runtime_settings_->allow_local_binding;
}

bool NetworkProxy::dangerously_allow_all_unix_sockets() const {
  std::shared_lock lock(*settings_mu_);
  return runtime_settings_->dangerously_allow_all_unix_sockets;
}

void NetworkProxy::apply_proxy_env(EnvMap& env, const SocketAddr& http, const SocketAddr& socks) const {
  NetworkProxyRuntimeSettings settings;
  {
    std::shared_lock lock(*settings_mu_);
    settings = *runtime_settings_;
  }
  const std::string http_url = "http://" + format_socket_addr(http);
  const std::string socks_url = "socks5h://" + format_socket_addr(socks);
  set(env, "QUILLET_NETWORK_PROXY_ACTIVE", "1");
  set(env, "QUILLET_NETWORK_ALLOW_LOCAL_BINDING", settings.allow_local_binding ? "1" : "0");
  for (auto name : kHttpProxyNames) set(env, name, http_url);
  for (auto name : kWebSocketProxyNames) set(env, name, http_url);
  for (auto name : kNoProxyNames) {
    set(env, name, settings.allow_local_binding ? std::string(kLocalNoProxy) : std::string());
  }
  set(env, "ELECTRON_GET_USE_PROXY", "true");
  set(env, "NODE_USE_ENV_PROXY", "1");
  if (enable_socks5_) {
    for (auto name : kAllProxyNames) set(env, name, socks_url);
    for (auto name : kFtpProxyNames) set(env, name, socks_url);
    auto it = env.find("GIT_SSH_COMMAND");
    const bool ours = it != env.end() && it->second.starts_with(kGitSshPrefix) && it->second.ends_with(kGitSshSuffix);
    if (it == env.end() || ours) {
      set(env, "GIT_SSH_COMMAND", fmt::format("{}{}{}", kGitSshPrefix, format_socket_addr(socks), kGitSshSuffix));
    }
  } else {
    for (auto name : kAllProxyNames) set(env, name, http_url);
    for (auto name : kFtpProxyNames) set(env, name, http_url);
  }
  if (settings.child_trust_bundle) {
    const std::string path = utf8::decode_lossy(settings.child_trust_bundle->path);
    const auto& startup = settings.child_trust_bundle->startup_ca_values;
    for (auto name_view : kCaBundleVariables) {
      const std::string name(name_view);
      auto it = env.find(name);
      if (it != env.end() && !it->second.empty() && it->second != path) {
        auto s = startup.find(name);
        if (s == startup.end() || s->second != it->second) continue;  // the caller's own choice
      }
      env[name] = path;
    }
  }
  state_.credential_broker()->virtualize_child_credentials(env);
  if (execution_scope_) {
    env["QUILLET_NETWORK_PROXY_ATTRIBUTION"] = execution_scope_->attribution_token();
  } else {
    env.erase("QUILLET_NETWORK_PROXY_ATTRIBUTION");
  }
}

common::Status NetworkProxy::apply_to_env_for_environment(EnvMap& env, const std::string& name) const {
  if (execution_scope_ && execution_scope_->environment_name() != name) {
    return common::Error(fmt::format("execution-scoped network proxy belongs to environment `{}`, not `{}`",
                                     execution_scope_->environment_name(), name));
  }
  SocketAddr http, socks;
  {
    std::lock_guard lock(environment_proxies_->mu);
    auto it = environment_proxies_->map.find(name);
    if (it != environment_proxies_->map.end()) {
      http = it->second.http_addr;
      socks = it->second.socks_addr;
    } else {
      if (!executor_) {
        return common::Error("no asynchronous runtime")
            .context(fmt::format("failed to create network proxy for environment `{}`", name));
      }
      auto reserved = reserve_loopback_ephemeral_listeners(enable_socks5_);
      if (!reserved) {
        return std::move(reserved).error().context(
            fmt::format("failed to reserve network proxy for environment `{}`", name));
      }
      auto http_addr = reserved->http_addr();
      if (!http_addr) {
        return std::move(http_addr).error().context(
            fmt::format("failed to read HTTP proxy address for environment `{}`", name));
      }
      auto socks_addr = reserved->socks_addr(socks_addr_);
      if (!socks_addr) {
        return std::move(socks_addr)
            .error()
            .context(fmt::format("failed to read SOCKS proxy address for environment `{}`", name));
      }
      EnvironmentProxy created;
      created.http_addr = *http_addr;
      created.socks_addr = *socks_addr;
      created.http_task =
          spawn_http_listener_task(*executor_, state_, policy_decider_, name,
                                   ListenerSource{std::move(reserved->http), *http_addr, client_deadlines_, workers_});
      if (enable_socks5_ && reserved->socks) {
        created.socks_task = spawn_socks5_listener_task(
            *executor_, state_, policy_decider_, name,
            ListenerSource{std::move(*reserved->socks), *socks_addr, client_deadlines_, workers_}, enable_socks5_udp_,
            socks5_udp_limits_);
      }
      http = created.http_addr;
      socks = created.socks_addr;
      environment_proxies_->map.emplace(name, std::move(created));
    }
  }
  apply_proxy_env(env, http, socks);
  return {};
}

common::Status NetworkProxy::apply_to_env_for_optional_environment(EnvMap& env,
                                                                   const std::optional<std::string>& name) const {
  if (name) return apply_to_env_for_environment(env, *name);
  apply_proxy_env(env, http_addr_, socks_addr_);
  return {};
}

std::optional<std::pair<SocketAddr, SocketAddr>> NetworkProxy::environment_addrs(const std::string& name) const {
  std::lock_guard lock(environment_proxies_->mu);
  auto it = environment_proxies_->map.find(name);
  if (it == environment_proxies_->map.end()) return std::nullopt;
  return std::pair{it->second.http_addr, it->second.socks_addr};
}

std::optional<std::string> proxy_url_env_value(const EnvMap& env, std::string_view name) {
  if (auto it = env.find(std::string(name)); it != env.end()) return it->second;
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (auto it = env.find(lower); it != env.end()) return it->second;
  return std::nullopt;
}

bool has_proxy_url_env_vars(const EnvMap& env) {
  for (auto name : kProbeNames) {
    auto value = proxy_url_env_value(env, name);
    if (!value) continue;
    const auto first = value->find_first_not_of(" \t\r\n\f\v");
    if (first != std::string::npos) return true;
  }
  return false;
}

}  // namespace quillet::network_proxy
