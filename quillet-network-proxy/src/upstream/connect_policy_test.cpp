#include "quillet-network-proxy/src/upstream/connect_policy.hpp"

#include <gtest/gtest.h>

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
