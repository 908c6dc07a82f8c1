#pragma once
// The one shared object behind every listener, connection and decision:
// the current validated configuration, its reloader, the audit metadata, the
// blocked-request observer, the credential broker and the execution registry.
// Copies are cheap and share everything but the audit metadata.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "quillet-network-proxy/src/core/blocked_request.hpp"
#include "quillet-network-proxy/src/core/credential_broker.hpp"
#include "quillet-network-proxy/src/core/state.hpp"

namespace quillet::network_proxy {

inline constexpr std::string_view kRuntimeTarget = "quillet_network_proxy::runtime";

// The source of configuration changes.
class ConfigReloader {
 public:
  virtual ~ConfigReloader() = default;
  virtual std::string source_label() const = 0;
  // A new state when the source changed, nothing when it did not.
  virtual boost::asio::awaitable<common::Result<std::optional<ConfigState>>> maybe_reload() = 0;
  virtual boost::asio::awaitable<common::Result<ConfigState>> reload() = 0;
};

// Turns a host and port into addresses. The system resolver is the default;
// tests supply their own so that nothing leaves the machine.
class HostResolver {
 public:
  using Addresses = std::vector<boost::asio::ip::address>;
  virtual ~HostResolver() = default;
  virtual boost::asio::awaitable<common::Result<Addresses>> resolve(std::string host, std::uint16_t port) = 0;
  // The same lookup on behalf of `client` (a key: an execution, a client
  // address): a resolver that shares its work among clients queues it
  // behind that client's own lookups alone, and never starts one whose
  // `deadline` has passed. By default, the plain lookup.
  virtual boost::asio::awaitable<common::Result<Addresses>> resolve_for(std::string client, std::string host,
                                                                        std::uint16_t port,
                                                                        std::chrono::steady_clock::time_point deadline);
};

// The system's lookups on a pool of threads of their own (the process's
// one pool), shared among clients: `running_per_client` of a client's
// lookups at once, `queued_per_client` more waiting (past that a lookup
// fails at once), the clients taking turns.
struct LookupPoolLimits {
  std::size_t threads = 8;
  std::size_t running_per_client = 2;
  std::size_t queued_per_client = 64;
};
std::shared_ptr<HostResolver> system_resolver();
// A resolver on a pool of its own whose blocking lookup is `lookup`.
using BlockingLookup =
    std::function<common::Result<std::vector<boost::asio::ip::address>>(const std::string& host, std::uint16_t port)>;
std::shared_ptr<HostResolver> pooled_resolver(BlockingLookup lookup, LookupPoolLimits limits = {});

struct PolicyAuditMetadata {
  std::optional<std::string> conversation_id;
  std::optional<std::string> app_version;
  std::optional<std::string> auth_mode;
  std::optional<std::string> originator;
  std::optional<std::string> user_account_id;
  std::optional<std::string> user_email;
  std::optional<std::string> terminal_type;
  std::optional<std::string> model;
  std::optional<std::string> slug;
};

enum class MitmRequirement : std::uint8_t { None = 0, Tls = 1, Always = 2 };
std::string_view debug_name(MitmRequirement r);  // "None", "Tls", "Always"

enum class HostBlockDecision : std::uint8_t {
  Denied = 0,
  NotAllowed = 1,
  NotAllowedLocal = 2,
  Allowed = 3,
  // The name's lookup for the local-target check did not answer in time:
  // nothing says the target is local, nor that it is not.
  LookupTimedOut = 4,
};
// "denied", "not_allowed", "not_allowed_local", "dns_lookup_timed_out";
// empty for Allowed.
std::string_view reason_code(HostBlockDecision d);

inline constexpr std::chrono::seconds kDnsLookupLimit{2};

// How long the proxy waits on a target (or an upstream proxy) before it
// gives up on it, so that an origin that never answers cannot hold the
// client's descriptors and its own for ever: the dial (every attempt
// together), and the answer's head once the whole request was sent.
struct UpstreamDeadlines {
  std::chrono::milliseconds connect{30'000};
  // Also how long the upstream has to take each piece of a request's body:
  // one that stops reading an upload holds it no longer.
  std::chrono::milliseconds answer_head{60'000};
  // How long a kept connection to an origin waits idle for its next request.
  std::chrono::milliseconds kept_idle{30'000};
  // How long a side of a plain tunnel has to take any of the bytes held
  // for it (copy_bidirectional's `stall_limit`).
  std::chrono::milliseconds tunnel_stall{60'000};
};

// One configuration as a request or connection decides from it: the
// immutable snapshot of one install. Every check is a plain read: nothing
// reloads, nothing waits, nothing can fail.
class ConfigSnapshot {
 public:
  ConfigSnapshot(std::shared_ptr<const ConfigState> state, std::shared_ptr<CredentialBroker> broker)
      : state_(std::move(state)), broker_(std::move(broker)) {}

  const NetworkProxyConfig& config() const { return state_->config; }
  bool enabled() const { return state_->config.enabled; }
  NetworkMode network_mode() const { return state_->config.mode; }
  bool upstream_proxy_setting() const { return state_->config.allow_upstream_proxy; }
  bool allow_local_binding() const { return state_->config.allow_local_binding; }
  const std::shared_ptr<const MitmState>& mitm_state() const { return state_->mitm; }
  // `host` as received; normalised here.
  MitmRequirement host_mitm_requirement(std::string_view host) const;

 private:
  std::shared_ptr<const ConfigState> state_;
  std::shared_ptr<CredentialBroker> broker_;
};

class NetworkProxyState {
 public:
  static NetworkProxyState with_reloader_and_audit_metadata_and_blocked_observer(
      ConfigState state, std::shared_ptr<ConfigReloader> reloader, PolicyAuditMetadata metadata,
      std::shared_ptr<BlockedRequestObserver> observer, std::shared_ptr<HostResolver> resolver = nullptr);

  // "NetworkProxyState { .. }", whatever it holds.
  std::string debug_string() const { return "NetworkProxyState { .. }"; }

  // An execution-bound view, or nothing for an unregistered token.
  std::optional<NetworkProxyState> for_execution_token(std::string_view token) const;
  // This view for the connections of one client (its address): the name
  // lookups of its checks are charged to it, unless the view is an
  // execution's, whose lookups are charged to the execution.
  NetworkProxyState for_client(std::string key) const;
  // Whom this view's lookups are charged to.
  std::string lookup_client() const;

  boost::asio::awaitable<common::Status> reload_if_needed() const;
  boost::asio::awaitable<common::Result<NetworkProxyConfig>> current_config() const;

  // This view pinned to the configuration now in force (reloaded first when
  // needed): every accessor of the pinned copy reads that one immutable
  // snapshot and never reloads, so a request or connection decides from one
  // configuration however many reloads happen meanwhile. Blocked records
  // and the execution registry stay shared.
  boost::asio::awaitable<common::Result<NetworkProxyState>> pinned() const;
  bool is_pinned() const { return pinned_ != nullptr; }
  // A view pinned to the configuration in force now (reloaded first when
  // needed), even when this view is pinned to an older one: what a new
  // request on a long-lived connection decides from.
  boost::asio::awaitable<common::Result<NetworkProxyState>> repinned() const;
  // What this view decides from: a pinned view's own snapshot, else the
  // configuration in force now (without reloading).
  ConfigSnapshot snapshot() const;

  boost::asio::awaitable<common::Result<bool>> enabled() const;
  boost::asio::awaitable<common::Result<NetworkMode>> network_mode() const;
  boost::asio::awaitable<common::Result<bool>> upstream_proxy_setting() const;
  boost::asio::awaitable<common::Result<std::shared_ptr<const MitmState>>> mitm_state() const;
  boost::asio::awaitable<common::Result<MitmRequirement>> host_mitm_requirement(std::string host) const;
  boost::asio::awaitable<common::Result<bool>> allow_local_binding() const;

  // `host` as received from the client; normalised here.
  //
  // The configuration's verdict on the host as written: deny list, an
  // address or loopback name that is itself local, allow list. Nothing is
  // looked up: a name's lookup goes to whoever serves the name's domain, so
  // a name nothing may reach must never be looked up (it would carry out
  // what the name holds). Never LookupTimedOut.
  boost::asio::awaitable<common::Result<HostBlockDecision>> host_text_verdict(std::string host,
                                                                              std::uint16_t port) const;
  // Where a host the policy lets through leads, while local binding is off:
  // NotAllowedLocal for a local address or loopback name (unless an exact
  // allow entry names it) and for a name that resolves to one,
  // LookupTimedOut when its lookup does not answer in time; else Allowed.
  boost::asio::awaitable<common::Result<HostBlockDecision>> local_target_check(std::string host,
                                                                               std::uint16_t port) const;
  // Both, for a target already admitted (a dial to a local address, a
  // request inside an admitted tunnel): a denial or a local target first,
  // then the allow list.
  boost::asio::awaitable<common::Result<HostBlockDecision>> host_blocked(std::string host, std::uint16_t port) const;

  boost::asio::awaitable<common::Status> record_blocked(BlockedRequest entry) const;

  // The credential broker applied to a child's environment and to an
  // outgoing request (see CredentialBroker).
  void virtualize_child_credentials(EnvMap& env) const { shared_->broker->virtualize_child_credentials(env); }
  void inject_request_credentials(std::string_view host, RequestHeaderFields& headers) const {
    shared_->broker->inject_request_credentials(host, headers);
  }

  // Matches an intercepted request against the hooks of `host` under the
  // configuration's read lock, held for this call only.
  MitmHookEvaluation evaluate_mitm_hooks(std::string_view host, const HookRequest& request) const;

  void set_blocked_request_observer(std::shared_ptr<BlockedRequestObserver> observer) const;

  // Shared by every view; read at each dial and forwarded request.
  UpstreamDeadlines upstream_deadlines() const;
  void set_upstream_deadlines(UpstreamDeadlines deadlines) const;

  // The execution registry: the execution scope adds its token on start and
  // removes it when it ends.
  void register_execution_token(std::string token, std::string environment, std::string execution_id) const;
  void remove_execution_token(std::string_view token) const;

  // The blocked-request telemetry: the buffered records and the total.
  std::pair<std::vector<BlockedRequest>, std::uint64_t> blocked_telemetry() const;

  const PolicyAuditMetadata& audit_metadata() const { return audit_metadata_; }
  const std::shared_ptr<const std::string>& execution_environment() const { return execution_environment_; }
  const std::shared_ptr<const std::string>& execution_id() const { return execution_id_; }
  // The token the view was chosen by: with the execution id it is the
  // identity a decider checks. Never logged.
  const std::shared_ptr<const std::string>& execution_token() const { return execution_token_; }
  const std::shared_ptr<CredentialBroker>& credential_broker() const { return shared_->broker; }
  const std::shared_ptr<HostResolver>& resolver() const { return shared_->resolver; }

 private:
  struct RegistryHash {
    std::uint64_t key[2];
    std::size_t operator()(std::string_view s) const;
  };
  struct RegistryEq {
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
  };
  struct Shared {
    mutable std::shared_mutex config_mu;
    ConfigState config_state;
    // The configuration part of `config_state` (no blocked records), made
    // once per install for the views that pin it.
    std::shared_ptr<const ConfigState> snapshot;
    std::shared_ptr<ConfigReloader> reloader;
    mutable std::shared_mutex observer_mu;
    std::shared_ptr<BlockedRequestObserver> observer;
    std::shared_ptr<CredentialBroker> broker;
    mutable std::mutex registry_mu;
    std::unordered_map<std::string, std::pair<std::string, std::string>, RegistryHash, RegistryEq> registry;
    std::shared_ptr<HostResolver> resolver;
    std::atomic<std::int64_t> connect_deadline_ms{UpstreamDeadlines{}.connect.count()};
    std::atomic<std::int64_t> answer_head_deadline_ms{UpstreamDeadlines{}.answer_head.count()};
    std::atomic<std::int64_t> kept_idle_ms{UpstreamDeadlines{}.kept_idle.count()};
    std::atomic<std::int64_t> tunnel_stall_ms{UpstreamDeadlines{}.tunnel_stall.count()};
    explicit Shared(RegistryHash hash) : registry(8, hash) {}
  };

  template <typename F>
  auto read_config(F&& f) const {
    if (pinned_) return f(*pinned_);
    std::shared_lock lock(shared_->config_mu);
    return f(shared_->config_state);
  }
  // Reloads when needed, unless this view is pinned.
  boost::asio::awaitable<common::Status> refresh() const;
  // The configuration this view decides from, held (not copied) across a
  // lookup.
  std::shared_ptr<const ConfigState> decision_snapshot() const;
  // The normalised host, or why it cannot be judged.
  static common::Result<std::string> judged_host(std::string_view host);
  static HostBlockDecision text_verdict(const ConfigState& snap, const std::string& host);
  boost::asio::awaitable<HostBlockDecision> local_check(std::shared_ptr<const ConfigState> snap, std::string host,
                                                        std::uint16_t port) const;
  static void install(Shared& shared, ConfigState state);

  PolicyAuditMetadata audit_metadata_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<const std::string> execution_environment_;
  std::shared_ptr<const std::string> execution_id_;
  std::shared_ptr<const std::string> execution_token_;
  std::shared_ptr<const std::string> client_;
  std::shared_ptr<const ConfigState> pinned_;
};

// Reload change log.
void log_policy_changes(const NetworkProxyConfig& previous, const NetworkProxyConfig& next);
void log_list_changes(std::string_view label, const std::vector<std::string>& previous,
                      const std::vector<std::string>& next);

bool is_explicit_local_allowlisted(const std::optional<std::vector<std::string>>& allowed, std::string_view host);
bool target_matches_non_public_addr(std::string_view target, const boost::asio::ip::address& addr);

// The lookup of `host` charged to `client`, waited for until `deadline`:
// nothing when it has not answered by then (it may go on, detached, and is
// never started once the deadline has passed).
boost::asio::awaitable<std::optional<common::Result<HostResolver::Addresses>>> lookup_until(
    std::shared_ptr<HostResolver> resolver, std::string client, std::string host, std::uint16_t port,
    std::chrono::steady_clock::time_point deadline);

// Whether the host must count as non-public: an IP literal by its class, a
// name by what it resolves to; a lookup that fails counts as non-public;
// nothing when it outlasts `limit` (the lookup is charged to `client`).
boost::asio::awaitable<std::optional<bool>> host_resolves_to_non_public_ip(std::shared_ptr<HostResolver> resolver,
                                                                           std::string host, std::uint16_t port,
                                                                           std::chrono::steady_clock::duration limit,
                                                                           std::string client = {});

}  // namespace quillet::network_proxy
