// The example program, driven the way a person would: start it, read the
// ports it prints, connect, send SIGTERM.

#include <csignal>

#include <gtest/gtest.h>

#include "common/testing/subprocess.hpp"
#include "quillet-network-proxy/src/net_test_support.hpp"

namespace {

using quillet::network_proxy::testing::port_accepts;

unsigned short port_from(const std::string& line) {
  return static_cast<unsigned short>(std::stoi(line.substr(line.rfind(':') + 1)));
}

struct Started {
  std::unique_ptr<testing_support::Child> child;
  unsigned short http = 0, socks = 0;
};

Started start(std::vector<std::string> args) {
  args.insert(args.begin(), EXAMPLE_BINARY);
  Started s;
  s.child = std::make_unique<testing_support::Child>(args);
  auto http = s.child->read_line();
  auto socks = s.child->read_line();
  EXPECT_TRUE(http && http->rfind("http 127.0.0.1:", 0) == 0);
  EXPECT_TRUE(socks && socks->rfind("socks 127.0.0.1:", 0) == 0);
  if (http) s.http = port_from(*http);
  if (socks) s.socks = port_from(*socks);
  return s;
}

void wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 200 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST(ProxyExample, ServesBothPortsUntilSigterm) {
  auto s = start({"--allow", "example.com"});
  wait_until([&] { return port_accepts(s.http) && port_accepts(s.socks); });
  EXPECT_TRUE(port_accepts(s.http));
  EXPECT_TRUE(port_accepts(s.socks));
  s.child->kill(SIGTERM);
  EXPECT_EQ(s.child->read_line(), "stopped");
  EXPECT_FALSE(port_accepts(s.http));
  EXPECT_FALSE(port_accepts(s.socks));
  const int status = s.child->wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ProxyExample, DisabledProxyBindsNothing) {
  auto s = start({"--disabled"});
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(port_accepts(s.http));
  EXPECT_FALSE(port_accepts(s.socks));
  s.child->kill(SIGTERM);
  EXPECT_EQ(s.child->read_line(), "stopped");
}

}  // namespace
