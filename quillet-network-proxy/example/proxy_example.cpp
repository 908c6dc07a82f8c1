// Builds the network proxy from a configuration given on the command line,
// prints its two loopback ports (and, with interception on, the trust bundle
// its clients are to trust), serves them, and on SIGTERM or SIGINT drops the
// handle and exits once both listeners are closed.
//
//   quillet-proxy-example [--disabled] [--no-socks5] [--allow PATTERN]...
//                         [--deny PATTERN]... [--allow-local-binding]
//                         [--mitm] [--limited]
//                         [--upstream-deadlines CONNECT_MS,HEAD_MS,IDLE_MS[,STALL_MS]]
//
// --mitm switches interception on; --limited is the limited network mode,
// in which every tunnel through the HTTP front end is intercepted (limited
// mode without --mitm refuses tunnels, as the policy does).
// --upstream-deadlines replaces the upstream dial deadline, the wait for an
// answer's head (and for the upstream to take each piece of a request's
// body) and the idle time of a kept upstream connection (30000,60000,30000),
// and with a fourth number how long a side of a plain tunnel has to take
// any of the bytes held for it (60000).

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "common/log/log.hpp"
#include "quillet-network-proxy/include/proxy.hpp"

namespace asio = boost::asio;
namespace np = quillet::network_proxy;

namespace {

class StaticReloader : public np::ConfigReloader {
 public:
  std::string source_label() const override { return "example static config"; }
  asio::awaitable<common::Result<std::optional<np::ConfigState>>> maybe_reload() override {
    co_return std::optional<np::ConfigState>();
  }
  asio::awaitable<common::Result<np::ConfigState>> reload() override {
    co_return common::Error("the example uses a static config; reload is not supported");
  }
};

int usage() {
  std::cerr << "usage: quillet-proxy-example [--disabled] [--no-socks5] [--allow PATTERN]... "
               "[--deny PATTERN]... [--allow-local-binding] [--mitm] [--limited] "
               "[--upstream-deadlines CONNECT_MS,HEAD_MS,IDLE_MS[,STALL_MS]]\n";
  return 2;
}

std::optional<np::UpstreamDeadlines> parse_deadlines(const std::string& text) {
  np::UpstreamDeadlines d;
  long long connect = 0, head = 0, idle = 0, stall = d.tunnel_stall.count();
  char end = 0;
  const int read = std::sscanf(text.c_str(), "%lld,%lld,%lld,%lld%c", &connect, &head, &idle, &stall, &end);
  // Three numbers and nothing after them, or four.
  if (read != 3 && read != 4) return std::nullopt;
  if (std::count(text.begin(), text.end(), ',') != read - 1 || !std::isdigit(static_cast<unsigned char>(text.back())))
    return std::nullopt;
  if (connect <= 0 || head <= 0 || idle <= 0 || stall <= 0) return std::nullopt;
  d.connect = std::chrono::milliseconds(connect);
  d.answer_head = std::chrono::milliseconds(head);
  d.kept_idle = std::chrono::milliseconds(idle);
  d.tunnel_stall = std::chrono::milliseconds(stall);
  return d;
}

asio::awaitable<int> serve(np::NetworkProxyConfig config, np::UpstreamDeadlines deadlines) {
  auto ex = co_await asio::this_coro::executor;
  // Installed before the ports are printed: a caller may signal at once.
  asio::signal_set signals(ex, SIGTERM, SIGINT);
  auto built = np::build_config_state(config, {});
  if (!built) {
    std::cerr << common::report(built.error());
    co_return 1;
  }
  auto state = np::NetworkProxyState::with_reloader_and_audit_metadata_and_blocked_observer(
      std::move(*built), std::make_shared<StaticReloader>(), {}, nullptr);
  state.set_upstream_deadlines(deadlines);
  auto reserved = np::reserve_loopback_ephemeral_listeners(config.enable_socks5);
  if (!reserved) {
    std::cerr << common::report(reserved.error());
    co_return 1;
  }
  auto runtime = np::resolve_runtime(config);
  if (!runtime) {
    std::cerr << common::report(runtime.error());
    co_return 1;
  }
  auto http_addr = reserved->http_addr();
  auto socks_addr = reserved->socks_addr(runtime->socks_addr);
  auto settings = np::NetworkProxyRuntimeSettings::from_config(config);
  if (!http_addr || !socks_addr || !settings) {
    std::cerr << common::report(!http_addr ? http_addr.error() : !socks_addr ? socks_addr.error() : settings.error());
    co_return 1;
  }
  // Kept before the settings move into the proxy.
  std::optional<std::string> bundle;
  if (settings->child_trust_bundle) bundle = settings->child_trust_bundle->path;
  auto proxy = np::NetworkProxyBuilder()
                   .state(state)
                   .http_addr(*http_addr)
                   .socks_addr(*socks_addr)
                   .runtime_settings(std::move(*settings))
                   .reserved_listeners(std::move(*reserved).into_reserved_listeners())
                   .executor(ex)
                   .enable_socks5(config.enable_socks5)
                   .enable_socks5_udp(config.enable_socks5_udp)
                   .build();
  if (!proxy) {
    std::cerr << common::report(proxy.error());
    co_return 1;
  }
  std::cout << "http " << np::format_socket_addr((*proxy)->http_addr()) << "\n"
            << "socks " << np::format_socket_addr((*proxy)->socks_addr()) << "\n";
  if (bundle) std::cout << "trust-bundle " << *bundle << "\n";
  std::cout << std::flush;
  auto handle = co_await (*proxy)->run();
  if (!handle) {
    std::cerr << common::report(handle.error());
    co_return 1;
  }
  co_await signals.async_wait(asio::use_awaitable);
  co_await np::NetworkProxyHandle::stop(std::move(*handle));
  std::cout << "stopped\n" << std::flush;
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  np::NetworkProxyConfig config;
  config.enabled = true;
  std::vector<std::string> allow, deny;
  np::UpstreamDeadlines deadlines;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--disabled") {
      config.enabled = false;
    } else if (arg == "--no-socks5") {
      config.enable_socks5 = false;
    } else if (arg == "--allow-local-binding") {
      config.allow_local_binding = true;
    } else if (arg == "--mitm") {
      config.mitm = true;
    } else if (arg == "--limited") {
      config.mode = np::NetworkMode::Limited;
    } else if (arg == "--upstream-deadlines" && i + 1 < argc) {
      auto parsed = parse_deadlines(argv[++i]);
      if (!parsed) return usage();
      deadlines = *parsed;
    } else if ((arg == "--allow" || arg == "--deny") && i + 1 < argc) {
      (arg == "--allow" ? allow : deny).push_back(argv[++i]);
    } else {
      return usage();
    }
  }
  np::set_domain_entries(config, allow, np::NetworkDomainPermission::Allow);
  np::set_domain_entries(config, deny, np::NetworkDomainPermission::Deny);

  asio::io_context io;
  int status = 1;
  asio::co_spawn(io, serve(std::move(config), deadlines), [&](std::exception_ptr e, int result) {
    status = e ? 1 : result;
    io.stop();
  });
  io.run();
  return status;
}
