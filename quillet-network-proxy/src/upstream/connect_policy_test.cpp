#include "quillet-network-proxy/src/upstream/connect_policy.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>

#include "quillet-network-proxy/testing/net_test_support.hpp"
#include "quillet-network-proxy/testing/test_support.hpp"

namespace quillet::network_proxy {
namespace {

using testing::addr;
using testing::FakeResolver;
using testing::IoRunner;
using testing::LoopbackOrigin;
using testing::StateFixture;

struct Outcome {
  bool connected = false;
  bool permission_denied = false;
  std::vector<std::string> chain;
};

Outcome dial(IoRunner& io, NetworkProxyState state, std::string host, std::uint16_t port) {
  return io.run([](NetworkProxyState s, std::string h, std::uint16_t p) -> boost::asio::awaitable<Outcome> {
    auto r = co_await connect_with_policy(std::move(s), std::move(h), p);
    Outcome o;
    o.connected = r.ok();
    if (!r) {
      o.permission_denied = r.error().permission_denied;
      o.chain = r.error().error.chain();
    }
    co_return o;
  }(std::move(state), std::move(host), port));
}

TEST(ConnectWithPolicy, AddressesAreExaminedAgainAtDialTime) {
  IoRunner io;
  const std::string port = "{port}";
  struct Case {
    const char* name;
    std::vector<std::string> allow;
    bool allow_local_binding;
    std::string host;
    std::vector<const char*> resolves_to;
    bool connects;
    std::vector<std::string> chain;
  };
  const std::vector<Case> cases = {
      {"allow-listed name resolving only to loopback",
       {"private.test"},
       false,
       "private.test",
       {"127.0.0.1"},
       false,
       {"no resolved address of private.test:" + port + " could be connected"}},
      {"loopback literal not allow-listed",
       {"example.com"},
       false,
       "127.0.0.1",
       {},
       false,
       {"failed to connect to 127.0.0.1:" + port, "network target rejected by policy"}},
      {"loopback literal allow-listed", {"127.0.0.1"}, false, "127.0.0.1", {}, true, {}},
      {"localhost allow-listed, resolved to loopback", {"localhost"}, false, "localhost", {"127.0.0.1"}, true, {}},
      {"LocalHost. resolved to 127.0.0.1 goes to the host check",
       {"localhost"},
       false,
       "LocalHost.",
       {"127.0.0.1"},
       true,
       {}},
      {"localhost resolving to a private address",
       {"localhost"},
       false,
       "localhost",
       {"192.168.1.10"},
       false,
       {"no resolved address of localhost:" + port + " could be connected"}},
      {"local binding allowed", {"example.com"}, true, "private.test", {"127.0.0.1"}, true, {}},
      {"private address first, then loopback allowed by name",
       {"localhost"},
       false,
       "localhost",
       {"10.0.0.5", "127.0.0.1"},
       true,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An origin per case, so a connection of one case never counts for another.
    LoopbackOrigin origin("");
    StateFixture fx;
    auto config = testing::config_with(c.allow);
    config.allow_local_binding = c.allow_local_binding;
    std::vector<boost::asio::ip::address> addrs;
    for (const char* a : c.resolves_to) addrs.push_back(addr(a));
    fx.resolver->entries[c.host] = {FakeResolver::Behaviour::Answer, addrs};
    auto state = fx.make(config);
    auto outcome = dial(io, state, c.host, origin.port());
    EXPECT_EQ(outcome.connected, c.connects);
    if (!c.connects) {
      std::vector<std::string> expected = c.chain;
      for (auto& line : expected) {
        if (auto at = line.find(port); at != std::string::npos) {
          line.replace(at, port.size(), std::to_string(origin.port()));
        }
      }
      EXPECT_EQ(outcome.chain, expected);
      // Refused before any byte: the origin never saw a connection.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(origin.connections(), 0);
    }
  }
}

TEST(ConnectWithPolicy, PrivateLiteralIsRefusedWithPermissionDeniedAttempt) {
  IoRunner io;
  StateFixture fx;
  auto state = fx.make(testing::config_with({"example.com"}));
  PolicyStreamConnector connector("10.0.0.5", 80, state);
  auto refused = io.run([](PolicyStreamConnector c) -> boost::asio::awaitable<bool> {
    auto r = co_await c.connect(boost::asio::ip::tcp::endpoint(addr("10.0.0.5"), 80));
    co_return !r && r.error().permission_denied && r.error().error.message() == "network target rejected by policy";
  }(connector));
  EXPECT_TRUE(refused);
}

TEST(ConnectWithPolicy, ReloadFailureNamesTheStep) {
  IoRunner io;
  StateFixture fx;
  auto state = fx.make(testing::config_with({"localhost"}));
  fx.reloader->fail = "source gone";
  fx.resolver->entries["localhost"] = {FakeResolver::Behaviour::Answer, {addr("127.0.0.1")}};
  PolicyStreamConnector connector("localhost", 80, state);
  auto chain = io.run([](PolicyStreamConnector c) -> boost::asio::awaitable<std::vector<std::string>> {
    auto r = co_await c.connect(boost::asio::ip::tcp::endpoint(addr("127.0.0.1"), 80));
    co_return r ? std::vector<std::string>{} : r.error().error.chain();
  }(connector));
  ASSERT_FALSE(chain.empty());
  EXPECT_EQ(chain.front(), "read network proxy config");
}

// Lookups on the pool's threads: names beginning "hang" or "slow" wait
// until released, every other name answers loopback at once; each started
// lookup is counted by name.
struct GatedLookups {
  std::mutex mu;
  std::condition_variable released_cv;
  bool released = false;
  std::map<std::string, int> started;
  common::Result<std::vector<boost::asio::ip::address>> operator()(const std::string& host, std::uint16_t) {
    std::unique_lock lock(mu);
    ++started[host];
    if (host.starts_with("hang") || host.starts_with("slow")) {
      released_cv.wait(lock, [&] { return released; });
      if (host.starts_with("hang")) return common::Error("no such host");
    }
    return std::vector<boost::asio::ip::address>{addr("127.0.0.1")};
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    released_cv.notify_all();
  }
  int count(const std::string& host) {
    std::lock_guard lock(mu);
    return started[host];
  }
};

// Passes lookups on and counts those handed over, all on the proxy's thread.
class CountingResolver : public HostResolver {
 public:
  explicit CountingResolver(std::shared_ptr<HostResolver> inner) : inner_(std::move(inner)) {}
  boost::asio::awaitable<common::Result<Addresses>> resolve(std::string host, std::uint16_t port) override {
    co_return co_await resolve_for({}, std::move(host), port, std::chrono::steady_clock::time_point::max());
  }
  boost::asio::awaitable<common::Result<Addresses>> resolve_for(
      std::string client, std::string host, std::uint16_t port,
      std::chrono::steady_clock::time_point deadline) override {
    ++handed_over;
    co_return co_await inner_->resolve_for(std::move(client), std::move(host), port, deadline);
  }
  std::atomic<int> handed_over{0};

 private:
  std::shared_ptr<HostResolver> inner_;
};

struct PooledDials {
  std::shared_ptr<GatedLookups> lookups = std::make_shared<GatedLookups>();
  std::shared_ptr<CountingResolver> resolver;
  std::optional<NetworkProxyState> state;

  explicit PooledDials(LookupPoolLimits limits) {
    resolver = std::make_shared<CountingResolver>(pooled_resolver(
        [l = lookups](const std::string& host, std::uint16_t port) { return (*l)(host, port); }, limits));
    // Loopback stands in for the origins here.
    auto config = testing::config_with({"*"});
    config.allow_local_binding = true;
    auto built = build_config_state(std::move(config), {});
    if (!built) throw std::runtime_error(built.error().message());
    state = NetworkProxyState::with_reloader_and_audit_metadata_and_blocked_observer(
        std::move(*built), std::make_shared<testing::FakeReloader>(), {}, nullptr, resolver);
  }
  ~PooledDials() { lookups->release(); }
};

// Dials started on the proxy's thread, each noting its outcome.
struct DialsInFlight {
  struct Ended {
    bool connected = false;
    bool timed_out = false;
    std::string message;
  };
  std::mutex mu;
  std::vector<std::optional<Ended>> ended;

  std::size_t start(IoRunner& io, NetworkProxyState state, std::string host, std::uint16_t port) {
    std::size_t slot;
    {
      std::lock_guard lock(mu);
      slot = ended.size();
      ended.emplace_back();
    }
    boost::asio::co_spawn(
        io.executor(),
        [](DialsInFlight* self, std::size_t at, NetworkProxyState s, std::string h,
           std::uint16_t p) -> boost::asio::awaitable<void> {
          auto r = co_await connect_with_policy(std::move(s), std::move(h), p);
          Ended e;
          e.connected = r.ok();
          if (!r) {
            e.timed_out = r.error().timed_out;
            e.message = r.error().error.message();
          }
          std::lock_guard lock(self->mu);
          self->ended[at] = std::move(e);
        }(this, slot, std::move(state), std::move(host), port),
        boost::asio::detached);
    return slot;
  }
  // Waits (bounded, for a hang only) until every dial in `slots` has ended.
  bool wait(const std::vector<std::size_t>& slots) {
    for (int i = 0; i < 12000; ++i) {
      {
        std::lock_guard lock(mu);
        if (std::all_of(slots.begin(), slots.end(), [&](std::size_t s) { return ended[s].has_value(); })) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  Ended at(std::size_t slot) {
    std::lock_guard lock(mu);
    return *ended[slot];
  }
};

// One client's dials of names whose lookups never answer take that client's
// share of the lookup threads and wait behind its own: another client's
// dial is looked up and connected meanwhile. A dial whose lookup is still
// waiting at the dial's deadline ends then, timed out.
TEST(ConnectWithPolicy, ADialsLookupWaitsBehindItsOwnClientAloneAndEndsAtItsDeadline) {
  IoRunner io;
  LoopbackOrigin origin("");
  PooledDials dials(LookupPoolLimits{.threads = 4, .running_per_client = 2, .queued_per_client = 64});
  const auto flooder = dials.state->for_client("127.0.0.9");
  const auto other = dials.state->for_client("127.0.0.10");
  DialsInFlight inflight;
  std::vector<std::size_t> flood;
  for (int i = 0; i < 40; ++i) flood.push_back(inflight.start(io, flooder, "hang-" + std::to_string(i) + ".test", 80));

  const std::size_t answered = inflight.start(io, other, "fast.test", origin.port());
  ASSERT_TRUE(inflight.wait({answered})) << "another client's dial waited behind the flood";
  EXPECT_TRUE(inflight.at(answered).connected) << inflight.at(answered).message;

  // The flooder's next dial, with a short deadline, waits behind its own
  // lookups and gives up at that deadline, never looked up.
  auto deadlines = dials.state->upstream_deadlines();
  deadlines.connect = std::chrono::milliseconds(300);
  dials.state->set_upstream_deadlines(deadlines);
  const std::size_t late = inflight.start(io, flooder, "hang-late.test", 80);
  ASSERT_TRUE(inflight.wait({late}));
  EXPECT_FALSE(inflight.at(late).connected);
  EXPECT_TRUE(inflight.at(late).timed_out);
  EXPECT_EQ(inflight.at(late).message, "lookup of hang-late.test timed out");

  dials.lookups->release();
  ASSERT_TRUE(inflight.wait(flood));
  for (std::size_t slot : flood) EXPECT_FALSE(inflight.at(slot).connected);
  EXPECT_EQ(dials.lookups->count("hang-late.test"), 0);
}

// Dials of one name and port from one client while its lookup is waiting
// join that lookup: one lookup, one place in the client's queue, and every
// dial connects once it answers.
TEST(ConnectWithPolicy, DialsOfOneNameWaitForOneLookup) {
  IoRunner io;
  LoopbackOrigin origin("");
  // One running and one waiting lookup per client: a second lookup of its
  // own would be refused at once.
  PooledDials dials(LookupPoolLimits{.threads = 2, .running_per_client = 1, .queued_per_client = 1});
  const auto client = dials.state->for_client("127.0.0.9");
  DialsInFlight inflight;
  std::vector<std::size_t> slots;
  constexpr int kDials = 10;
  for (int i = 0; i < kDials; ++i) slots.push_back(inflight.start(io, client, "slow.test", origin.port()));
  // Every dial has handed its lookup over once the proxy's thread is past
  // the last hand-over.
  for (int i = 0; i < 12000 && dials.resolver->handed_over < kDials; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(dials.resolver->handed_over, kDials);
  io.run_void([]() -> boost::asio::awaitable<void> { co_return; }());
  dials.lookups->release();
  ASSERT_TRUE(inflight.wait(slots));
  for (std::size_t slot : slots) EXPECT_TRUE(inflight.at(slot).connected) << inflight.at(slot).message;
  EXPECT_EQ(dials.lookups->count("slow.test"), 1);
}

TEST(ConnectWithPolicy, SchemeDefaultPorts) {
  const std::vector<std::pair<std::string, std::uint16_t>> cases = {{"http", 80}, {"https", 443},   {"ws", 80},
                                                                    {"wss", 443}, {"socks5", 1080}, {"socks5h", 1080},
                                                                    {"", 80},     {"gopher", 80}};
  for (const auto& [scheme, port] : cases) EXPECT_EQ(default_port_for_scheme(scheme), port) << scheme;
  EXPECT_EQ(target_text("::1", 8443), "[::1]:8443");
  EXPECT_EQ(target_text("example.com", 80), "example.com:80");
}

}  // namespace
}  // namespace quillet::network_proxy
