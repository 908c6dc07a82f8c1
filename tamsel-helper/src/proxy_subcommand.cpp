#include "tamsel-helper/src/proxy_subcommand.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "common/channel/channel.hpp"
#include "common/log/log.hpp"
#include "tamsel-helper/src/control_frames.hpp"
#include "tamsel-helper/src/egress_proxy.hpp"
#include "tamsel-helper/src/proxy_events.hpp"
#include "tamsel-helper/src/threads.hpp"

namespace tamsel_helper {
namespace {

namespace asio = boost::asio;

// About 200 bytes each.
constexpr std::size_t kBlockedEventsHeld = 1024;

// A diagnostic that does not end the service: one line on standard error,
// queued with the log lines, so that a host that does not read standard
// error never stops the service.
void diagnose(const std::string& text) { logging::print_line("tamsel-helper proxy: " + text); }

// The multi-threaded runtime all listener and connection tasks run on.
class Runtime {
 public:
  Runtime() : work_(io_.get_executor()) {
    unsigned n = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
    for (unsigned i = 0; i < n; ++i) workers_.push_back(start_thread([this] { io_.run(); }));
  }
  ~Runtime() {
    work_.reset();
    io_.stop();
    for (auto& t : workers_) t.join();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
};

}  // namespace

common::Status run_proxy_subcommand(std::uint16_t http_port, std::uint16_t socks_port,
                                    const ProxyServiceOptions& options) {
  Runtime runtime;
  // Refusals come as fast as any local process asks; the host reads their
  // events when it can. What it has not taken is held up to a bound, past
  // which events are dropped and the next one says how many.
  auto blocked = std::make_shared<Channel<ProxyEvent::Blocked>>(
      kBlockedEventsHeld, [](ProxyEvent::Blocked& next, std::uint64_t dropped) { next.dropped = dropped; });
  auto approvals = std::make_shared<Channel<ApprovalRequest>>();

  auto started = start_egress_proxy(runtime.io(), http_port, socks_port, blocked, approvals, options.approval_timeout);
  if (!started) return std::move(started).error();
  EgressProxy& proxy = *started;
  if (!proxy.udp_relay_ports_not_held.empty()) {
    std::string ports;
    for (const std::uint16_t port : proxy.udp_relay_ports_not_held) {
      ports += (ports.empty() ? "" : ", ") + std::to_string(port);
    }
    diagnose("UDP relay ports held by another socket, not announced: " + ports);
  }

  ProxyEvent::Ready ready;
  ready.http_port = proxy.http_port;
  ready.socks_port = proxy.socks_port;
  ready.socks_udp_relay_ports = proxy.udp_relay_ports;
  ready.pid = static_cast<std::uint32_t>(getpid());
  ready.protocol_version = 3;
  ready.capabilities = proxy_capabilities();
  if (auto s = write_proxy_event(ProxyEvent{ready}); !s) {
    proxy.stop();
    return s;
  }

  auto control = std::make_shared<Channel<ControlItem>>();
  start_thread([control] {
    static SpecReader input(STDIN_FILENO);
    read_control_frames(input, [&](ControlItem item) { return control->send(std::move(item)); });
    control->close();
  }).detach();
  start_thread([blocked] {
    while (auto event = blocked->receive()) (void)write_proxy_event(ProxyEvent{std::move(*event)});
  }).detach();
  start_thread([approvals] {
    while (auto r = approvals->receive())
      (void)write_proxy_event(ProxyEvent{ProxyEvent::ApprovalNeeded{r->request_id, r->exec_id, r->host}});
  }).detach();

  // Frames are acted on one at a time, in the order they came.
  common::Status result;
  while (auto item = control->receive()) {
    if (auto* bad = std::get_if<std::string>(&*item)) {
      diagnose("bad NDJSON: " + *bad);
      continue;
    }
    const auto& frame = std::get<ControlFrame>(*item);
    if (auto* set = std::get_if<ControlFrame::SetPolicy>(&frame.value)) {
      proxy.register_execution(set->exec_id, set->token);
      proxy.decider->register_policy(set->exec_id, ExecutionPolicy{set->token, set->policy_snapshot, set->root_pid});
      if (auto s = write_proxy_event(ProxyEvent{ProxyEvent::Ack{set->exec_id}}); !s) {
        result = std::move(s);
        break;
      }
    } else if (auto* release = std::get_if<ControlFrame::ReleasePolicy>(&frame.value)) {
      proxy.decider->release_policy(release->exec_id);
      proxy.release_execution(release->exec_id);
    } else if (auto* decision = std::get_if<ControlFrame::ApprovalDecision>(&frame.value)) {
      proxy.decider->resolve_approval(decision->request_id, decision->allow);
    } else {
      break;  // shutdown: later frames are never taken
    }
  }

  // Queued events are not written once the service stops.
  blocked->abort();
  approvals->abort();
  proxy.stop();
  return result;
}

}  // namespace tamsel_helper
