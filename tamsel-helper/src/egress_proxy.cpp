#include "tamsel-helper/src/egress_proxy.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "quillet-network-proxy/include/proxy.hpp"

namespace tamsel_helper {

namespace asio = boost::asio;

bool wildcard_match(const std::optional<std::string>& pattern, std::string_view text) {
  if (!pattern || *pattern == "*") return true;
  std::string_view p = *pattern;
  if (p.find('*') == std::string_view::npos) return p == text;
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    auto star = p.find('*', start);
    pieces.push_back(p.substr(start, star == std::string_view::npos ? std::string_view::npos : star - start));
    if (star == std::string_view::npos) break;
    start = star + 1;
  }
  if (!text.starts_with(pieces.front())) return false;
  std::size_t at = pieces.front().size();
  for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
    if (pieces[i].empty()) continue;
    auto found = text.find(pieces[i], at);
    if (found == std::string_view::npos) return false;
    at = found + pieces[i].size();
  }
  const auto& last = pieces.back();
  return text.size() - at >= last.size() && text.ends_with(last);
}

SandboxNetworkPolicyDecision evaluate_snapshot(const SandboxNetworkPolicySnapshot& snapshot, std::string_view host,
                                               std::string_view protocol, std::uint16_t port) {
  const std::string port_text = std::to_string(port);
  for (auto scope : {SandboxNetworkPolicyScope::Exec, SandboxNetworkPolicyScope::Turn,
                     SandboxNetworkPolicyScope::Session, SandboxNetworkPolicyScope::Global}) {
    // The selection starts from the smallest specificity and moves only on a
    // strictly greater one: the earlier rule wins a tie.
    const SandboxNetworkPolicyRule* kept = nullptr;
    std::int64_t best = INT64_MIN;
    for (const auto& rule : snapshot.rules) {
      if (rule.scope != scope) continue;
      if (!wildcard_match(rule.match.host, host) || !wildcard_match(rule.match.protocol, protocol) ||
          !wildcard_match(rule.match.port, port_text))
        continue;
      if (rule.specificity > best) {
        best = rule.specificity;
        kept = &rule;
      }
    }
    if (kept) return kept->decision;
  }
  return snapshot.default_decision;
}

// ---- static configuration ---------------------------------------------------

std::string StaticConfigReloader::source_label() const { return "tamsel-helper static config"; }

asio::awaitable<common::Result<std::optional<np::ConfigState>>> StaticConfigReloader::maybe_reload() {
  co_return std::optional<np::ConfigState>{};
}

asio::awaitable<common::Result<np::ConfigState>> StaticConfigReloader::reload() {
  co_return common::Error("tamsel-helper EgressProxy uses a static config; reload is not supported");
}

// ---- the approval decider ---------------------------------------------------

// One approval in flight: settled once, by the answer, its deadline, the
// request giving it up (its client left) or the decider going away; the
// waiting request is woken on its own executor.
struct AskDecider::Pending {
  enum class State { Waiting, Answered, Dropped, TimedOut };
  std::mutex mutex;
  State state = State::Waiting;
  bool allow = false;
  std::function<void()> wake;

  void settle(State s, bool answer = false) {
    std::function<void()> w;
    {
      std::lock_guard lock(mutex);
      if (state != State::Waiting) return;
      state = s;
      allow = answer;
      w = std::move(wake);
    }
    if (w) w();
  }

  template <typename Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void()>(
        [this](auto handler) {
          auto ex = asio::get_associated_executor(handler);
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          std::function<void()> w = [h, ex] { asio::post(ex, [h] { (*h)(); }); };
          std::unique_lock lock(mutex);
          if (state != State::Waiting) {
            lock.unlock();
            w();
            return;
          }
          wake = std::move(w);
        },
        token);
  }
};

namespace {

std::atomic<std::uint64_t> next_approval_id{0};

np::NetworkDecision deny(std::string reason) {
  return np::NetworkDecision::deny(std::move(reason), np::DecisionSource::Decider);
}

}  // namespace

AskDecider::AskDecider(std::function<bool(ApprovalRequest)> send_approval,
                       std::chrono::steady_clock::duration approval_timeout)
    : send_approval_(std::move(send_approval)), approval_timeout_(approval_timeout) {}

void AskDecider::register_policy(const std::string& exec_id, ExecutionPolicy policy) {
  std::lock_guard lock(policies_mutex_);
  policies_[exec_id] = std::move(policy);
}

void AskDecider::release_policy(const std::string& exec_id) {
  std::lock_guard lock(policies_mutex_);
  policies_.erase(exec_id);
}

void AskDecider::resolve_approval(const std::string& request_id, bool allow) {
  std::shared_ptr<Pending> p;
  {
    std::lock_guard lock(pending_mutex_);
    auto it = pending_.find(request_id);
    if (it == pending_.end()) return;
    p = std::move(it->second);
    pending_.erase(it);
  }
  p->settle(Pending::State::Answered, allow);
}

void AskDecider::close() {
  std::map<std::string, std::shared_ptr<Pending>> dropped;
  {
    std::lock_guard lock(pending_mutex_);
    closed_ = true;
    dropped.swap(pending_);
  }
  for (auto& [id, pending] : dropped) pending->settle(Pending::State::Dropped);
}

asio::awaitable<np::NetworkDecision> AskDecider::decide(np::NetworkPolicyRequest request) {
  if (!request.proxy_identity) co_return deny("missing_proxy_identity");
  const auto& [exec_id, token] = *request.proxy_identity;
  ExecutionPolicy policy;
  {
    std::lock_guard lock(policies_mutex_);
    auto it = policies_.find(exec_id);
    if (it == policies_.end()) co_return deny("unknown_proxy_identity");
    policy = it->second;  // decided on this copy, whatever frames come meanwhile
  }
  if (policy.token != token) co_return deny("invalid_proxy_identity");

  const std::string host = np::normalize_host(request.host);
  switch (evaluate_snapshot(policy.snapshot, host, np::to_string(request.protocol), request.port)) {
    case SandboxNetworkPolicyDecision::Allow: co_return np::NetworkDecision::allow();
    case SandboxNetworkPolicyDecision::Deny: co_return deny("policy_denied");
    case SandboxNetworkPolicyDecision::Prompt: break;
  }

  // A request already given up (its client left before it got here) asks
  // nobody.
  if (np::given_up(request.given_up)) co_return deny("approval dropped");
  const std::string request_id = "appr-" + std::to_string(next_approval_id.fetch_add(1));
  auto pending = std::make_shared<Pending>();
  // The execution's questions are counted until this one has its answer
  // (or is given up): each holds its client's connection meanwhile.
  struct Asking {
    AskDecider& self;
    std::string exec_id;
    ~Asking() {
      std::lock_guard lock(self.pending_mutex_);
      auto it = self.asking_.find(exec_id);
      if (it != self.asking_.end() && --it->second == 0) self.asking_.erase(it);
    }
  };
  std::optional<Asking> asking;
  {
    std::lock_guard lock(pending_mutex_);
    if (closed_) co_return deny("approval dropped");
    if (auto it = asking_.find(exec_id); it != asking_.end() && it->second >= kQuestionsPerExecution) {
      co_return deny("too many approvals waiting");
    }
    ++asking_[exec_id];
    asking.emplace(*this, exec_id);
    if (auto it = pending_.find(request_id); it != pending_.end()) it->second->settle(Pending::State::Dropped);
    pending_[request_id] = pending;
  }
  if (!send_approval_(ApprovalRequest{request_id, exec_id, request.host})) {
    std::lock_guard lock(pending_mutex_);
    pending_.erase(request_id);
    co_return deny("approval channel closed");
  }

  // The question goes when nobody waits for its answer any more (the client
  // left): the answer then finds nothing, and nothing is dialled for it.
  // The request gives up on the thread this runs on.
  auto withdrawn = np::CancelSignal::on_cancel(request.given_up, [this, request_id, pending] {
    {
      std::lock_guard lock(pending_mutex_);
      if (auto it = pending_.find(request_id); it != pending_.end() && it->second == pending) pending_.erase(it);
    }
    pending->settle(Pending::State::Dropped);
  });
  asio::steady_timer deadline(co_await asio::this_coro::executor, approval_timeout_);
  deadline.async_wait([pending](boost::system::error_code ec) {
    if (!ec) pending->settle(Pending::State::TimedOut);
  });
  co_await pending->async_wait(asio::use_awaitable);
  deadline.cancel();

  switch (pending->state) {
    case Pending::State::Answered: co_return pending->allow ? np::NetworkDecision::allow() : deny("user_denied");
    case Pending::State::Dropped: co_return deny("approval dropped");
    default: {
      std::lock_guard lock(pending_mutex_);
      if (auto it = pending_.find(request_id); it != pending_.end() && it->second == pending) pending_.erase(it);
      co_return deny("approval timed out");
    }
  }
}

namespace {

// What the run loop's stop and registration calls share with the proxy.
struct RunningService {
  std::mutex mutex;
  np::NetworkProxyState state;
  std::shared_ptr<np::NetworkProxy> proxy;
  std::optional<np::NetworkProxyHandle> handle;
  // One registration per execution: its token, in the state's registry while
  // the scope lives.
  std::map<std::string, std::shared_ptr<np::ExecutionScope>> executions;

  explicit RunningService(np::NetworkProxyState s) : state(std::move(s)) {}
};

// Runs one step of the proxy core on the runtime and waits for it.
template <typename T>
T run_on(asio::io_context& io, asio::awaitable<T> step) {
  std::optional<T> out;
  auto done = asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(step)); }, asio::use_future);
  done.get();
  return std::move(*out);
}

np::NetworkProxyConfig service_config(std::uint16_t http_port, std::uint16_t socks_port,
                                      const std::vector<std::uint16_t>& relay_ports) {
  np::NetworkProxyConfig config;
  config.enabled = true;
  config.enable_socks5 = true;
  config.enable_socks5_udp = true;
  config.mode = np::NetworkMode::Full;
  config.proxy_url = "http://127.0.0.1:" + std::to_string(http_port);
  config.socks_url = "http://127.0.0.1:" + std::to_string(socks_port);
  config.allow_local_binding = false;
  config.mitm = false;
  config.socks5_udp_relay_ports = relay_ports;
  np::set_domain_entries(config, {}, np::NetworkDomainPermission::Allow);
  np::set_domain_entries(config, {}, np::NetworkDomainPermission::Deny);
  return config;
}

common::Result<std::shared_ptr<np::NetworkProxy>> build_proxy(asio::io_context& io, const np::NetworkProxyState& state,
                                                              std::shared_ptr<np::BlockedRequestObserver> observer,
                                                              std::shared_ptr<AskDecider> decider,
                                                              std::shared_ptr<np::UdpRelayPorts> relay_ports) {
  state.set_blocked_request_observer(std::move(observer));
  auto config = run_on(io, state.current_config());
  if (!config) return std::move(config).error();
  if (auto runtime = np::resolve_runtime(*config); !runtime) return std::move(runtime).error();
  auto reserved = np::reserve_loopback_ephemeral_listeners(config->enable_socks5);
  if (!reserved) return std::move(reserved).error().context("reserve managed loopback proxy listeners");
  auto http_addr = reserved->http_addr();
  if (!http_addr) return std::move(http_addr).error();
  auto socks_addr = reserved->socks_addr(*http_addr);
  if (!socks_addr) return std::move(socks_addr).error();
  auto settings = np::NetworkProxyRuntimeSettings::from_config(*config);
  if (!settings) return std::move(settings).error();
  auto [http, socks] = np::clamp_bind_addrs(*http_addr, *socks_addr, *config);
  return np::NetworkProxyBuilder()
      .state(state)
      .http_addr(http)
      .socks_addr(socks)
      .runtime_settings(std::move(*settings))
      .reserved_listeners(std::move(*reserved).into_reserved_listeners())
      .policy_decider(std::move(decider))
      .executor(io.get_executor())
      .enable_socks5(config->enable_socks5)
      .enable_socks5_udp(config->enable_socks5_udp)
      .socks5_udp_limits(np::UdpAssociationLimits{.attributed_only = true,
                                                  .per_execution = kUdpAssociationsPerExecution,
                                                  .relay_ports = std::move(relay_ports)})
      .build();
}

}  // namespace

common::Result<EgressProxy> start_egress_proxy(asio::io_context& io, std::uint16_t http_port, std::uint16_t socks_port,
                                               std::shared_ptr<Channel<ProxyEvent::Blocked>> blocked,
                                               std::shared_ptr<Channel<ApprovalRequest>> approvals,
                                               std::chrono::steady_clock::duration approval_timeout) {
  EgressProxy out;
  // Every relay port the service announces is bound now and held until it
  // ends, so none is ever free for another socket while executions may send
  // to it; one that another socket holds already is not announced.
  auto relay_ports = np::UdpRelayPorts::bind(asio::ip::address_v4::loopback(), udp_relay_ports(socks_port));
  out.udp_relay_ports = relay_ports->held();
  out.udp_relay_ports_not_held = relay_ports->not_held();

  auto config_state = np::build_config_state(service_config(http_port, socks_port, out.udp_relay_ports), {});
  if (!config_state) return std::move(config_state).error().context("build egress proxy config state (ask decider)");
  auto service =
      std::make_shared<RunningService>(np::NetworkProxyState::with_reloader_and_audit_metadata_and_blocked_observer(
          std::move(*config_state), std::make_shared<StaticConfigReloader>(), {}, nullptr));

  auto observer =
      std::make_shared<BlockedEventForwarder>([blocked](ProxyEvent::Blocked e) { blocked->send(std::move(e)); });
  out.decider = std::make_shared<AskDecider>([approvals](ApprovalRequest r) { return approvals->send(std::move(r)); },
                                             approval_timeout);

  auto proxy = build_proxy(io, service->state, std::move(observer), out.decider, std::move(relay_ports));
  if (!proxy) return std::move(proxy).error().context("build egress NetworkProxy (ask decider)");
  service->proxy = std::move(*proxy);
  out.http_port = service->proxy->http_addr().port();
  out.socks_port = service->proxy->socks_addr().port();

  auto handle = run_on(io, service->proxy->run());
  if (!handle) return std::move(handle).error().context("run egress NetworkProxy (ask decider)");
  service->handle.emplace(std::move(*handle));

  out.register_execution = [service](const std::string& exec_id, const std::string& token) {
    std::lock_guard lock(service->mutex);
    auto& scope = service->executions[exec_id];
    if (scope && scope->attribution_token() == token) return;  // already what it should be
    // The earlier token leaves the registry before the new one enters it.
    scope.reset();
    // The service's listeners belong to no environment.
    scope = np::ExecutionScope::create(service->state, "", exec_id, token);
  };
  out.release_execution = [service](const std::string& exec_id) {
    std::lock_guard lock(service->mutex);
    service->executions.erase(exec_id);
  };
  out.stop = [service, decider = out.decider, &io] {
    std::optional<np::NetworkProxyHandle> handle;
    {
      std::lock_guard lock(service->mutex);
      handle.swap(service->handle);
      service->executions.clear();
    }
    if (!handle) return;
    // A request waiting for the host's answer is refused while its worker
    // still runs: no answer may wake it once the workers are gone.
    decider->close();
    // Both listeners are closed before the service reports that it stopped,
    // and the connections still open end with the workers.
    auto stopped = asio::co_spawn(io, np::NetworkProxyHandle::stop(std::move(*handle)), asio::use_future);
    stopped.wait_for(std::chrono::seconds(5));
    std::lock_guard lock(service->mutex);
    service->proxy.reset();
  };
  return out;
}

std::vector<std::uint16_t> udp_relay_ports(std::uint16_t socks_port) {
  std::vector<std::uint16_t> ports;
  if (socks_port == 0 || socks_port == 65535) return ports;
  const unsigned last = std::min<unsigned>(socks_port + 32u, 65535u);
  for (unsigned p = socks_port + 1u; p <= last; ++p) ports.push_back(static_cast<std::uint16_t>(p));
  return ports;
}

// ---- blocked events -----------------------------------------------------------

ProxyEvent::Blocked blocked_event_from(const np::BlockedRequest& r) {
  ProxyEvent::Blocked b;
  // The execution a refusal happened in: the caller's identity when one was
  // given, else the execution the refused connection was attributed to.
  b.exec_id = r.caller_identity ? *r.caller_identity : r.execution_id.value_or("");
  b.time = std::chrono::system_clock::time_point(std::chrono::seconds(r.timestamp < 1 ? 0 : r.timestamp));
  b.host = r.host;
  b.port = r.port.value_or(0);
  b.protocol = r.protocol;
  b.reason = r.reason;
  return b;
}

asio::awaitable<void> BlockedEventForwarder::on_blocked_request(np::BlockedRequest request) {
  send_(blocked_event_from(request));
  co_return;
}

}  // namespace tamsel_helper
