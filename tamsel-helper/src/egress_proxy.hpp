#pragma once
// The egress proxy service's three extensions of the network proxy core: a
// configuration that never changes, the decider that answers from each
// execution's registered policy (asking the host where the policy says
// "prompt"), and the observer that turns every refusal into a blocked event.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "common/channel/channel.hpp"
#include "quillet-network-proxy/include/proxy.hpp"
#include "tamsel-helper/src/policy_snapshot.hpp"
#include "tamsel-helper/src/proxy_events.hpp"

namespace tamsel_helper {

using channels::Channel;

namespace np = quillet::network_proxy;

// "*" stands for any run of characters; nothing else is special.
bool wildcard_match(const std::optional<std::string>& pattern, std::string_view text);

// The registered policy's answer for one request: scopes from the narrowest,
// the most specific applying rule of the first scope that has one (the
// earlier on a tie), else the default. `host` is already normalised.
SandboxNetworkPolicyDecision evaluate_snapshot(const SandboxNetworkPolicySnapshot& snapshot, std::string_view host,
                                               std::string_view protocol, std::uint16_t port);

class StaticConfigReloader : public np::ConfigReloader {
 public:
  std::string source_label() const override;
  boost::asio::awaitable<common::Result<std::optional<np::ConfigState>>> maybe_reload() override;
  boost::asio::awaitable<common::Result<np::ConfigState>> reload() override;
};

struct ApprovalRequest {
  std::string request_id;
  std::string exec_id;
  std::string host;
};

struct ExecutionPolicy {
  std::string token;
  SandboxNetworkPolicySnapshot snapshot;
  std::uint32_t root_pid = 0;
};

class AskDecider : public np::NetworkPolicyDecider, public std::enable_shared_from_this<AskDecider> {
 public:
  // `send_approval` hands a request to the host; false when that channel is
  // closed. `approval_timeout` is 300 s in the service.
  explicit AskDecider(std::function<bool(ApprovalRequest)> send_approval,
                      std::chrono::steady_clock::duration approval_timeout = std::chrono::seconds(300));

  boost::asio::awaitable<np::NetworkDecision> decide(np::NetworkPolicyRequest request) override;

  void register_policy(const std::string& exec_id, ExecutionPolicy policy);
  void release_policy(const std::string& exec_id);
  void resolve_approval(const std::string& request_id, bool allow);
  // Drops every approval still waiting and refuses those asked after: the
  // requests that wait are served on the proxy's workers, whose executors
  // end with the proxy, so none may be woken after it stopped.
  void close();

 private:
  struct Pending;
  std::function<bool(ApprovalRequest)> send_approval_;
  std::chrono::steady_clock::duration approval_timeout_;
  std::mutex policies_mutex_;
  std::map<std::string, ExecutionPolicy> policies_;
  std::mutex pending_mutex_;
  std::map<std::string, std::shared_ptr<Pending>> pending_;
  std::map<std::string, std::size_t> asking_;  // questions waiting, by execution; under pending_mutex_
  bool closed_ = false;                        // under pending_mutex_
};

// The members of one blocked event, built from a refusal.
ProxyEvent::Blocked blocked_event_from(const np::BlockedRequest& request);

class BlockedEventForwarder : public np::BlockedRequestObserver {
 public:
  explicit BlockedEventForwarder(std::function<void(ProxyEvent::Blocked)> send) : send_(std::move(send)) {}
  boost::asio::awaitable<void> on_blocked_request(np::BlockedRequest request) override;

 private:
  std::function<void(ProxyEvent::Blocked)> send_;
};

// The running service proxy, owned by the run loop.
struct EgressProxy {
  // The relay ports held for the service's life (and announced), and those
  // another socket held at the start.
  std::vector<std::uint16_t> udp_relay_ports;
  std::vector<std::uint16_t> udp_relay_ports_not_held;
  std::uint16_t http_port = 0;
  std::uint16_t socks_port = 0;
  std::shared_ptr<AskDecider> decider;
  // Connections that open with this token's attribution frame belong to the
  // execution; a later registration of the same execution replaces it.
  std::function<void(const std::string& exec_id, const std::string& token)> register_execution;
  std::function<void(const std::string& exec_id)> release_execution;
  // Stops both listeners and releases the proxy; safe to call twice.
  std::function<void()> stop;
};

// Builds the proxy with the service's fixed configuration on two loopback
// listeners chosen by the system, and starts serving on `io`, whose threads
// must already run. Refusals go to `blocked`, questions for the host to
// `approvals`; an unanswered question is denied after `approval_timeout`.
common::Result<EgressProxy> start_egress_proxy(boost::asio::io_context& io, std::uint16_t http_port,
                                               std::uint16_t socks_port,
                                               std::shared_ptr<Channel<ProxyEvent::Blocked>> blocked,
                                               std::shared_ptr<Channel<ApprovalRequest>> approvals,
                                               std::chrono::steady_clock::duration approval_timeout);

// The questions one execution may have waiting for the host's answer at
// once; one past them is refused "too many approvals waiting" without
// asking. A question holds its request's connection (and, for plain HTTP,
// its place among the requests in work) while it waits, up to five minutes:
// without a bound of its own, one execution's questions held every place
// and as many descriptors as its command could open connections.
inline constexpr std::size_t kQuestionsPerExecution = 64;

// Every sandboxed command may reach all the UDP relay ports, which every
// association shares: a connection of no execution gets no association,
// and one execution holds at most this many at once.
inline constexpr std::size_t kUdpAssociationsPerExecution = 4;

// The SOCKS5 UDP relay ports that go with a SOCKS port: the 32 ports after
// it, fewer near the top of the range, none for 0 and 65535.
std::vector<std::uint16_t> udp_relay_ports(std::uint16_t socks_port);

}  // namespace tamsel_helper
