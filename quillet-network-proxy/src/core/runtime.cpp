#include "quillet-network-proxy/src/core/runtime.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <list>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log/log.hpp"
#include "common/text/unicode_space.hpp"
#include "quillet-network-proxy/src/core/policy.hpp"

namespace quillet::network_proxy {

namespace asio = boost::asio;

std::string_view debug_name(MitmRequirement r) {
  switch (r) {
    case MitmRequirement::None: return "None";
    case MitmRequirement::Tls: return "Tls";
    case MitmRequirement::Always: return "Always";
  }
  return "None";
}

std::string_view reason_code(HostBlockDecision d) {
  switch (d) {
    case HostBlockDecision::Denied: return "denied";
    case HostBlockDecision::NotAllowed: return "not_allowed";
    case HostBlockDecision::NotAllowedLocal: return "not_allowed_local";
    case HostBlockDecision::LookupTimedOut: return "dns_lookup_timed_out";
    case HostBlockDecision::Allowed: return "";
  }
  return "";
}

namespace {

using AddressList = std::vector<asio::ip::address>;

// Lookups on threads of their own, shared among clients. A lookup blocks
// its thread for as long as the system's resolver takes (a name nobody
// answers for, several seconds), so the threads are few and a client gets
// only some of them at once; the rest of its lookups wait behind its own,
// the clients taking turns, and one still waiting when its deadline has
// passed is dropped unstarted: nobody waits for it any more. A lookup of a
// name and port the same client already has waiting or running joins it:
// many dials of one name cost one lookup and one place.
class LookupPool : public std::enable_shared_from_this<LookupPool> {
 public:
  using Done = std::function<void(common::Result<AddressList>)>;

  LookupPool(BlockingLookup lookup, LookupPoolLimits limits) : lookup_(std::move(lookup)), limits_(limits) {}

  // False when the client has as many lookups waiting as it may, or no
  // thread could be started for them: `done` is not called.
  bool submit(const std::string& client, std::string host, std::uint16_t port,
              std::chrono::steady_clock::time_point deadline, Done done) {
    std::lock_guard lock(mu_);
    Client& c = clients_[client];
    auto key = std::make_pair(host, port);
    if (auto joined = c.pending.find(key); joined != c.pending.end()) {
      joined->second->done.push_back(std::move(done));
      joined->second->deadline = std::max(joined->second->deadline, deadline);
      return true;
    }
    if (c.queued.size() >= limits_.queued_per_client) {
      if (c.queued.empty() && c.running == 0) clients_.erase(client);
      return false;
    }
    if (threads_ < limits_.threads) {
      try {
        std::thread([self = shared_from_this()] { self->work(); }).detach();
        ++threads_;
      } catch (const std::system_error&) {
        // Those that run serve it; with none, the lookup cannot be made.
        if (threads_ == 0) {
          if (c.queued.empty() && c.running == 0) clients_.erase(client);
          return false;
        }
      }
    }
    auto waiters = std::make_shared<Waiters>();
    waiters->deadline = deadline;
    waiters->done.push_back(std::move(done));
    c.pending.emplace(key, waiters);
    if (c.queued.empty()) turns_.push_back(client);
    c.queued.push_back(Job{std::move(host), port, std::move(waiters)});
    ready_.notify_one();
    return true;
  }

 private:
  // Everyone waiting for one lookup; the latest deadline among them.
  struct Waiters {
    std::vector<Done> done;
    std::chrono::steady_clock::time_point deadline;
  };
  struct Job {
    std::string host;
    std::uint16_t port = 0;
    std::shared_ptr<Waiters> waiters;
  };
  struct Client {
    std::deque<Job> queued;
    std::size_t running = 0;
    // The lookups queued or running, by name and port.
    std::map<std::pair<std::string, std::uint16_t>, std::shared_ptr<Waiters>> pending;
  };

  // Under the lock: the next client in turn below its share of threads.
  bool take(std::string& client, Job& job, std::chrono::steady_clock::time_point& deadline) {
    for (auto it = turns_.begin(); it != turns_.end(); ++it) {
      Client& c = clients_[*it];
      if (c.running >= limits_.running_per_client) continue;
      client = *it;
      job = std::move(c.queued.front());
      c.queued.pop_front();
      ++c.running;
      deadline = job.waiters->deadline;
      turns_.erase(it);
      if (!c.queued.empty()) turns_.push_back(client);
      return true;
    }
    return false;
  }

  void work() {
    for (;;) {
      std::string client;
      Job job;
      std::chrono::steady_clock::time_point deadline;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return take(client, job, deadline); });
      }
      common::Result<AddressList> result =
          std::chrono::steady_clock::now() >= deadline
              ? common::Result<AddressList>(common::Error("lookup given up before it started"))
              : lookup_(job.host, job.port);
      std::vector<Done> done;
      {
        std::lock_guard lock(mu_);
        auto it = clients_.find(client);
        // Whoever comes after this takes a lookup of its own.
        it->second.pending.erase(std::make_pair(job.host, job.port));
        done = std::move(job.waiters->done);
        --it->second.running;
        if (it->second.running == 0 && it->second.queued.empty()) clients_.erase(it);
        // A client below its share again may have lookups waiting.
        ready_.notify_all();
      }
      for (std::size_t i = 0; i < done.size(); ++i) {
        if (i + 1 == done.size()) {
          done[i](std::move(result));
        } else {
          done[i](result);
        }
      }
    }
  }

  const BlockingLookup lookup_;
  const LookupPoolLimits limits_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::map<std::string, Client> clients_;
  std::list<std::string> turns_;  // clients with lookups waiting, in turn
  std::size_t threads_ = 0;
};

common::Result<AddressList> system_lookup(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) return common::Error(rc == EAI_SYSTEM ? std::string(std::strerror(errno)) : ::gai_strerror(rc));
  AddressList out;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
      out.push_back(asio::ip::address_v4(bytes));
    } else if (a->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
      out.push_back(asio::ip::address_v6(bytes, in6->sin6_scope_id));
    }
  }
  ::freeaddrinfo(found);
  return out;
}

// A lookup the pool did not take: it did not fail, it was never made.
constexpr std::string_view kLookupNotQueued = "too many lookups waiting for this client";

// A lookup's caller, told of its outcome from the pool's thread while its
// executor is still there: a caller whose executor went (the proxy
// stopped) has closed its mailbox, and nothing is posted to it.
struct LookupMailbox {
  explicit LookupMailbox(asio::any_io_executor ex) : strand(asio::make_strand(ex)), arrived(strand) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer arrived;
  std::optional<common::Result<AddressList>> result;
  std::mutex mu;
  bool open = true;
};

class PooledResolver : public HostResolver {
 public:
  explicit PooledResolver(std::shared_ptr<LookupPool> pool) : pool_(std::move(pool)) {}

  asio::awaitable<common::Result<AddressList>> resolve(std::string host, std::uint16_t port) override {
    co_return co_await resolve_for(std::string(), std::move(host), port, std::chrono::steady_clock::time_point::max());
  }

  asio::awaitable<common::Result<AddressList>> resolve_for(std::string client, std::string host, std::uint16_t port,
                                                           std::chrono::steady_clock::time_point deadline) override {
    auto mailbox = std::make_shared<LookupMailbox>(co_await asio::this_coro::executor);
    struct Close {
      LookupMailbox& m;
      ~Close() {
        std::lock_guard lock(m.mu);
        m.open = false;
      }
    } close{*mailbox};
    mailbox->arrived.expires_at(asio::steady_timer::time_point::max());
    std::weak_ptr<LookupMailbox> weak = mailbox;
    const bool queued =
        pool_->submit(client, std::move(host), port, deadline, [weak](common::Result<AddressList> result) {
          auto m = weak.lock();
          if (!m) return;
          std::lock_guard lock(m->mu);
          if (!m->open) return;
          asio::post(m->strand, [m, result = std::move(result)]() mutable {
            m->result.emplace(std::move(result));
            m->arrived.cancel();
          });
        });
    if (!queued) co_return common::Error(std::string(kLookupNotQueued));
    while (!mailbox->result) {
      boost::system::error_code ignored;
      co_await mailbox->arrived.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    co_return std::move(*mailbox->result);
  }

 private:
  std::shared_ptr<LookupPool> pool_;
};

// The lookup and the timer race; the lookup is not waited for past the
// limit. It runs detached, so a resolver that never answers holds up nobody.
struct LookupRace {
  explicit LookupRace(asio::strand<asio::any_io_executor> s) : strand(s), timer(s) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  std::optional<common::Result<AddressList>> result;
  bool done = false;
};

asio::awaitable<void> run_lookup(std::shared_ptr<LookupRace> race, std::shared_ptr<HostResolver> resolver,
                                 std::string client, std::string host, std::uint16_t port,
                                 std::chrono::steady_clock::time_point deadline) {
  auto r = co_await resolver->resolve_for(std::move(client), std::move(host), port, deadline);
  race->result.emplace(std::move(r));
}

asio::awaitable<std::optional<common::Result<AddressList>>> lookup_on_strand(
    std::shared_ptr<LookupRace> race, asio::any_io_executor ex, std::shared_ptr<HostResolver> resolver,
    std::string client, std::string host, std::uint16_t port, std::chrono::steady_clock::time_point deadline) {
  race->timer.expires_at(deadline);
  asio::co_spawn(ex, run_lookup(race, std::move(resolver), std::move(client), std::move(host), port, deadline),
                 asio::bind_executor(race->strand, [race](std::exception_ptr) {
                   race->done = true;
                   race->timer.cancel();
                 }));
  boost::system::error_code ec;
  co_await race->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (race->done && race->result) co_return std::move(race->result);
  if (race->done) co_return common::Result<AddressList>(common::Error("resolver failed"));
  co_return std::nullopt;
}

// Rust-style debug form of an optional text: None or Some("...").
std::string debug_optional(const std::optional<std::string>& v) {
  if (!v) return "None";
  std::string escaped = logging::escape(*v);
  std::string quoted;
  for (char c : escaped) {
    if (c == '"') quoted += '\\';
    quoted += c;
  }
  return fmt::format("Some(\"{}\")", quoted);
}

std::string debug_optional_port(const std::optional<std::uint16_t>& p) {
  return p ? fmt::format("Some({})", *p) : "None";
}

}  // namespace

asio::awaitable<common::Result<HostResolver::Addresses>> HostResolver::resolve_for(
    std::string, std::string host, std::uint16_t port, std::chrono::steady_clock::time_point) {
  co_return co_await resolve(std::move(host), port);
}

std::shared_ptr<HostResolver> system_resolver() {
  // One pool for the process: its threads live as long as it does.
  static const auto pool = std::make_shared<LookupPool>(&system_lookup, LookupPoolLimits{});
  return std::make_shared<PooledResolver>(pool);
}

std::shared_ptr<HostResolver> pooled_resolver(BlockingLookup lookup, LookupPoolLimits limits) {
  return std::make_shared<PooledResolver>(std::make_shared<LookupPool>(std::move(lookup), limits));
}

asio::awaitable<std::optional<common::Result<AddressList>>> lookup_until(
    std::shared_ptr<HostResolver> resolver, std::string client, std::string host, std::uint16_t port,
    std::chrono::steady_clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  auto race = std::make_shared<LookupRace>(strand);
  co_return co_await asio::co_spawn(
      strand, lookup_on_strand(race, ex, std::move(resolver), std::move(client), std::move(host), port, deadline),
      asio::use_awaitable);
}

asio::awaitable<std::optional<bool>> host_resolves_to_non_public_ip(std::shared_ptr<HostResolver> resolver,
                                                                    std::string host, std::uint16_t port,
                                                                    std::chrono::steady_clock::duration limit,
                                                                    std::string client) {
  if (auto ip = parse_ip_literal(host)) co_return is_non_public_ip(*ip);
  auto outcome = co_await lookup_until(std::move(resolver), std::move(client), host, port,
                                       std::chrono::steady_clock::now() + limit);
  // Not answered in time, or never made (the client had too many waiting):
  // nothing is known of the name.
  if (!outcome || (!outcome->ok() && outcome->error().message() == kLookupNotQueued)) {
    logging::logf(logging::Level::Debug, kRuntimeTarget,
                  "blocking host because DNS lookup timed out during local/private IP check "
                  "(host={}, port={})",
                  logging::escape(host), port);
    co_return std::nullopt;
  }
  if (!outcome->ok()) {
    logging::logf(logging::Level::Debug, kRuntimeTarget,
                  "blocking host because DNS lookup failed during local/private IP check "
                  "(host={}, port={}): {}",
                  logging::escape(host), port, logging::escape(outcome->error().message()));
    co_return true;
  }
  for (const auto& addr : outcome->value()) {
    if (is_non_public_ip(addr)) co_return true;
  }
  co_return false;
}

std::size_t NetworkProxyState::RegistryHash::operator()(std::string_view s) const {
  // FNV-1a over per-process random key bytes, then the token.
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&h](unsigned char b) {
    h ^= b;
    h *= 0x100000001b3ull;
  };
  for (auto k : key) {
    for (int i = 0; i < 8; ++i) mix(static_cast<unsigned char>(k >> (8 * i)));
  }
  for (unsigned char c : s) mix(c);
  return static_cast<std::size_t>(h);
}

NetworkProxyState NetworkProxyState::with_reloader_and_audit_metadata_and_blocked_observer(
    ConfigState state, std::shared_ptr<ConfigReloader> reloader, PolicyAuditMetadata metadata,
    std::shared_ptr<BlockedRequestObserver> observer, std::shared_ptr<HostResolver> resolver) {
  auto broker = std::make_shared<CredentialBroker>(state.config.credential_broker);
  broker->configure(state.config);
  std::random_device rd;
  RegistryHash hash{{(std::uint64_t(rd()) << 32) | rd(), (std::uint64_t(rd()) << 32) | rd()}};
  auto shared = std::make_shared<Shared>(hash);
  install(*shared, std::move(state));
  shared->reloader = std::move(reloader);
  shared->observer = std::move(observer);
  shared->broker = std::move(broker);
  shared->resolver = resolver ? std::move(resolver) : system_resolver();
  NetworkProxyState s;
  s.audit_metadata_ = std::move(metadata);
  s.shared_ = std::move(shared);
  return s;
}

std::optional<NetworkProxyState> NetworkProxyState::for_execution_token(std::string_view token) const {
  std::unique_lock lock(shared_->registry_mu);
  auto it = shared_->registry.find(std::string(token));
  if (it == shared_->registry.end()) return std::nullopt;
  NetworkProxyState view = *this;
  view.execution_environment_ = std::make_shared<const std::string>(it->second.first);
  view.execution_id_ = std::make_shared<const std::string>(it->second.second);
  view.execution_token_ = std::make_shared<const std::string>(it->first);
  return view;
}

NetworkProxyState NetworkProxyState::for_client(std::string key) const {
  NetworkProxyState view = *this;
  view.client_ = std::make_shared<const std::string>(std::move(key));
  return view;
}

std::string NetworkProxyState::lookup_client() const {
  if (execution_id_) return "execution " + *execution_id_;
  if (client_) return "address " + *client_;
  return {};
}

void NetworkProxyState::register_execution_token(std::string token, std::string environment,
                                                 std::string execution_id) const {
  std::lock_guard lock(shared_->registry_mu);
  shared_->registry[std::move(token)] = {std::move(environment), std::move(execution_id)};
}

void NetworkProxyState::remove_execution_token(std::string_view token) const {
  std::lock_guard lock(shared_->registry_mu);
  shared_->registry.erase(std::string(token));
}

void NetworkProxyState::set_blocked_request_observer(std::shared_ptr<BlockedRequestObserver> observer) const {
  std::unique_lock lock(shared_->observer_mu);
  shared_->observer = std::move(observer);
}

UpstreamDeadlines NetworkProxyState::upstream_deadlines() const {
  return UpstreamDeadlines{std::chrono::milliseconds(shared_->connect_deadline_ms.load(std::memory_order_relaxed)),
                           std::chrono::milliseconds(shared_->answer_head_deadline_ms.load(std::memory_order_relaxed)),
                           std::chrono::milliseconds(shared_->kept_idle_ms.load(std::memory_order_relaxed)),
                           std::chrono::milliseconds(shared_->tunnel_stall_ms.load(std::memory_order_relaxed))};
}

void NetworkProxyState::set_upstream_deadlines(UpstreamDeadlines deadlines) const {
  shared_->connect_deadline_ms.store(deadlines.connect.count(), std::memory_order_relaxed);
  shared_->answer_head_deadline_ms.store(deadlines.answer_head.count(), std::memory_order_relaxed);
  shared_->kept_idle_ms.store(deadlines.kept_idle.count(), std::memory_order_relaxed);
  shared_->tunnel_stall_ms.store(deadlines.tunnel_stall.count(), std::memory_order_relaxed);
}

asio::awaitable<common::Status> NetworkProxyState::reload_if_needed() const {
  auto next = co_await shared_->reloader->maybe_reload();
  if (!next) co_return std::move(next).error();
  if (!next->has_value()) co_return common::Status{};
  ConfigState state = std::move(**next);
  shared_->broker->configure(state.config);
  NetworkProxyConfig previous;
  NetworkProxyConfig installed = state.config;
  {
    // One exclusive section from the copy of the history to the swap, so a
    // request blocked meanwhile is not lost with the old state.
    std::unique_lock lock(shared_->config_mu);
    previous = shared_->config_state.config;
    state.blocked = std::move(shared_->config_state.blocked);
    state.blocked_total = shared_->config_state.blocked_total;
    install(*shared_, std::move(state));
  }
  log_policy_changes(previous, installed);
  logging::logf(logging::Level::Info, kRuntimeTarget, "reloaded config from {}", shared_->reloader->source_label());
  co_return common::Status{};
}

void NetworkProxyState::install(Shared& shared, ConfigState state) {
  auto snapshot = std::make_shared<ConfigState>();
  snapshot->config = state.config;
  snapshot->allow_matcher = state.allow_matcher;
  snapshot->deny_matcher = state.deny_matcher;
  snapshot->mitm = state.mitm;
  snapshot->mitm_hooks = state.mitm_hooks;
  shared.config_state = std::move(state);
  shared.snapshot = std::move(snapshot);
}

asio::awaitable<common::Status> NetworkProxyState::refresh() const {
  if (pinned_) co_return common::Status{};
  co_return co_await reload_if_needed();
}

asio::awaitable<common::Result<NetworkProxyState>> NetworkProxyState::pinned() const {
  if (pinned_) co_return *this;
  if (auto st = co_await reload_if_needed(); !st) co_return std::move(st).error();
  NetworkProxyState view = *this;
  std::shared_lock lock(shared_->config_mu);
  view.pinned_ = shared_->snapshot;
  co_return view;
}

MitmRequirement ConfigSnapshot::host_mitm_requirement(std::string_view host) const {
  const std::string normalized = normalize_host(host);
  if (state_->mitm_hooks.find(normalized) != state_->mitm_hooks.end()) return MitmRequirement::Always;
  return broker_->host_requires_mitm(normalized) ? MitmRequirement::Tls : MitmRequirement::None;
}

asio::awaitable<common::Result<NetworkProxyState>> NetworkProxyState::repinned() const {
  NetworkProxyState view = *this;
  view.pinned_ = nullptr;
  co_return co_await view.pinned();
}

ConfigSnapshot NetworkProxyState::snapshot() const {
  if (pinned_) return ConfigSnapshot(pinned_, shared_->broker);
  std::shared_lock lock(shared_->config_mu);
  return ConfigSnapshot(shared_->snapshot, shared_->broker);
}

asio::awaitable<common::Result<NetworkProxyConfig>> NetworkProxyState::current_config() const {
  if (auto st = co_await refresh(); !st) co_return std::move(st).error();
  co_return snapshot().config();
}

asio::awaitable<common::Result<bool>> NetworkProxyState::enabled() const {
  if (auto st = co_await refresh(); !st) co_return std::move(st).error();
  co_return snapshot().enabled();
}

asio::awaitable<common::Result<NetworkMode>> NetworkProxyState::network_mode() const {
  if (auto st = co_await refresh(); !st) co_return std::move(st).error();
  co_return snapshot().network_mode();
}

asio::awaitable<common::Result<bool>> NetworkProxyState::upstream_proxy_setting() const {
  if (auto st = co_await refresh(); !st) co_return std::move(st).error();
  co_return snapshot().upstream_proxy_setting();
}

asio::awaitable<common::Result<std::shared_ptr<const MitmState>>> NetworkProxyState::mitm_state() const {
  if (auto st = co_await refresh(); !st) co_return std::move(st).error();
  co_return snapshot().mitm_state();
}

asio::awaitable<common::Result<bool>> NetworkProxyState::allow_local_binding() const {
  if (auto st = co_await refresh(); !st) co_return std::move(st).error();
  co_return snapshot().allow_local_binding();
}

asio::awaitable<common::Result<MitmRequirement>> NetworkProxyState::host_mitm_requirement(std::string host) const {
  if (auto st = co_await refresh(); !st) co_return std::move(st).error();
  co_return snapshot().host_mitm_requirement(host);
}

common::Result<std::string> NetworkProxyState::judged_host(std::string_view host_in) {
  std::string host = normalize_host(host_in);
  if (host.empty()) return common::Error("host is empty");
  // The front ends refuse such a host first; nothing that reaches a lookup
  // may hold bytes the resolver would read differently.
  if (!is_valid_host(host)) return common::Error("host is not a host name or address");
  return host;
}

std::shared_ptr<const ConfigState> NetworkProxyState::decision_snapshot() const {
  if (pinned_) return pinned_;
  std::shared_lock lock(shared_->config_mu);
  return shared_->snapshot;
}

HostBlockDecision NetworkProxyState::text_verdict(const ConfigState& snap, const std::string& host) {
  const std::string_view stripped = zone_stripped(host);
  auto matches = [&](const DomainMatcher& m) { return m.is_match(host) || (stripped != host && m.is_match(stripped)); };
  if (matches(snap.deny_matcher)) return HostBlockDecision::Denied;
  const auto allowed = snap.config.domain_entries(NetworkDomainPermission::Allow);
  if (!snap.config.allow_local_binding) {
    // What the text itself says is local; where a name leads is asked only
    // once the policy lets the name through.
    const auto stripped_ip = parse_ip_literal(stripped);
    if ((is_loopback_host(host) || (stripped_ip && is_non_public_ip(*stripped_ip))) &&
        !is_explicit_local_allowlisted(allowed, host)) {
      return HostBlockDecision::NotAllowedLocal;
    }
  }
  if (!allowed) return HostBlockDecision::NotAllowed;
  return matches(snap.allow_matcher) ? HostBlockDecision::Allowed : HostBlockDecision::NotAllowed;
}

asio::awaitable<HostBlockDecision> NetworkProxyState::local_check(std::shared_ptr<const ConfigState> snap,
                                                                  std::string host, std::uint16_t port) const {
  if (snap->config.allow_local_binding) co_return HostBlockDecision::Allowed;
  const std::string_view stripped = zone_stripped(host);
  const auto stripped_ip = parse_ip_literal(stripped);
  if (is_loopback_host(host) || (stripped_ip && is_non_public_ip(*stripped_ip))) {
    co_return is_explicit_local_allowlisted(snap->config.domain_entries(NetworkDomainPermission::Allow), host)
        ? HostBlockDecision::Allowed
        : HostBlockDecision::NotAllowedLocal;
  }
  const auto non_public =
      co_await host_resolves_to_non_public_ip(shared_->resolver, host, port, kDnsLookupLimit, lookup_client());
  // A lookup that did not answer in time is refused as such: nothing says
  // the target is local.
  if (!non_public) co_return HostBlockDecision::LookupTimedOut;
  co_return *non_public ? HostBlockDecision::NotAllowedLocal : HostBlockDecision::Allowed;
}

asio::awaitable<common::Result<HostBlockDecision>> NetworkProxyState::host_text_verdict(std::string host_in,
                                                                                        std::uint16_t) const {
  if (auto st = co_await refresh(); !st) co_return std::move(st).error();
  auto host = judged_host(host_in);
  if (!host) co_return std::move(host).error();
  co_return text_verdict(*decision_snapshot(), *host);
}

asio::awaitable<common::Result<HostBlockDecision>> NetworkProxyState::local_target_check(std::string host_in,
                                                                                         std::uint16_t port) const {
  if (auto st = co_await refresh(); !st) co_return std::move(st).error();
  auto host = judged_host(host_in);
  if (!host) co_return std::move(host).error();
  co_return co_await local_check(decision_snapshot(), std::move(*host), port);
}

asio::awaitable<common::Result<HostBlockDecision>> NetworkProxyState::host_blocked(std::string host_in,
                                                                                   std::uint16_t port) const {
  if (auto st = co_await refresh(); !st) co_return std::move(st).error();
  auto host = judged_host(host_in);
  if (!host) co_return std::move(host).error();
  // One configuration for both halves, held across the lookup.
  auto snap = decision_snapshot();
  const HostBlockDecision text = text_verdict(*snap, *host);
  if (text == HostBlockDecision::Denied || text == HostBlockDecision::NotAllowedLocal) co_return text;
  const HostBlockDecision local = co_await local_check(snap, std::move(*host), port);
  if (local != HostBlockDecision::Allowed) co_return local;
  co_return text;
}

MitmHookEvaluation NetworkProxyState::evaluate_mitm_hooks(std::string_view host, const HookRequest& request) const {
  return read_config(
      [&](const ConfigState& s) { return network_proxy::evaluate_mitm_hooks(s.mitm_hooks, host, request); });
}

asio::awaitable<common::Status> NetworkProxyState::record_blocked(BlockedRequest entry) const {
  if (auto st = co_await reload_if_needed(); !st) co_return std::move(st).error();
  entry.execution_id = execution_id_ ? std::optional<std::string>(*execution_id_) : std::nullopt;
  BlockedRequest for_observer = entry;
  std::shared_ptr<BlockedRequestObserver> observer;
  {
    std::shared_lock lock(shared_->observer_mu);
    observer = shared_->observer;
  }
  const std::string violation = blocked_request_violation_log_line(entry);
  const std::string host = entry.host;
  const std::string reason = entry.reason;
  const auto decision = entry.decision;
  const auto source = entry.source;
  const std::string protocol = entry.protocol;
  const auto port = entry.port;

  std::uint64_t total = 0;
  std::size_t buffered = 0;
  {
    std::unique_lock lock(shared_->config_mu);
    auto& s = shared_->config_state;
    s.blocked.push_back(std::move(entry));
    if (s.blocked_total != std::numeric_limits<std::uint64_t>::max()) ++s.blocked_total;
    while (s.blocked.size() > kMaxBlockedRequests) s.blocked.pop_front();
    total = s.blocked_total;
    buffered = s.blocked.size();
  }

  logging::logf(logging::Level::Debug, kRuntimeTarget,
                "recorded blocked request telemetry (total={}, host={}, reason={}, decision={}, "
                "source={}, protocol={}, port={}, buffered={})",
                total, logging::escape(host), logging::escape(reason), debug_optional(decision), debug_optional(source),
                logging::escape(protocol), debug_optional_port(port), buffered);
  logging::log(logging::Level::Debug, kRuntimeTarget, violation);

  if (observer) co_await observer->on_blocked_request(std::move(for_observer));
  co_return common::Status{};
}

std::pair<std::vector<BlockedRequest>, std::uint64_t> NetworkProxyState::blocked_telemetry() const {
  std::shared_lock lock(shared_->config_mu);
  const auto& s = shared_->config_state;
  return std::pair{std::vector<BlockedRequest>(s.blocked.begin(), s.blocked.end()), s.blocked_total};
}

void log_list_changes(std::string_view label, const std::vector<std::string>& previous,
                      const std::vector<std::string>& next) {
  auto key = [](std::string_view p) {
    std::string k(p);
    for (char& c : k) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return k;
  };
  std::set<std::string> prev_keys, next_keys;
  for (const auto& p : previous) prev_keys.insert(key(p));
  for (const auto& p : next) next_keys.insert(key(p));
  std::set<std::string> met;
  for (const auto& p : next) {
    const auto k = key(p);
    if (!met.insert(k).second) continue;
    if (!prev_keys.count(k)) {
      logging::logf(logging::Level::Info, kRuntimeTarget, "config entry added to {}: {}", label, logging::escape(p));
    }
  }
  met.clear();
  for (const auto& p : previous) {
    const auto k = key(p);
    if (!met.insert(k).second) continue;
    if (!next_keys.count(k)) {
      logging::logf(logging::Level::Info, kRuntimeTarget, "config entry removed from {}: {}", label,
                    logging::escape(p));
    }
  }
}

void log_policy_changes(const NetworkProxyConfig& previous, const NetworkProxyConfig& next) {
  const std::vector<std::string> none;
  auto list = [&](const NetworkProxyConfig& c, NetworkDomainPermission p) {
    return c.domain_entries(p).value_or(none);
  };
  log_list_changes("allowlist", list(previous, NetworkDomainPermission::Allow),
                   list(next, NetworkDomainPermission::Allow));
  log_list_changes("denylist", list(previous, NetworkDomainPermission::Deny),
                   list(next, NetworkDomainPermission::Deny));
}

bool is_explicit_local_allowlisted(const std::optional<std::vector<std::string>>& allowed, std::string_view host) {
  if (!allowed) return false;
  const std::string_view stripped = zone_stripped(host);
  for (const auto& entry : *allowed) {
    const std::string_view t = unicode_space::trim(entry);
    if (t.find_first_of("*?") != std::string_view::npos) continue;
    const std::string n = normalize_host(t);
    if (n == host || (stripped != host && n == stripped)) return true;
  }
  return false;
}

bool target_matches_non_public_addr(std::string_view target, const asio::ip::address& addr) {
  if (auto ip = parse_ip_literal(target)) return *ip == addr;
  std::string_view name = target;
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.size() == 9) {
    std::string lower(name);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "localhost") {
      if (addr.is_v4()) return addr.to_v4().to_bytes()[0] == 127;
      return addr.to_v6() == asio::ip::address_v6::loopback();
    }
  }
  return false;
}

}  // namespace quillet::network_proxy
