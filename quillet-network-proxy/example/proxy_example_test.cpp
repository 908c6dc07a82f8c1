// The example program, driven the way a person would: start it, read the
// ports it prints, connect, send SIGTERM.

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/testing/fixtures.hpp"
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

// With interception on, a third line names the trust bundle it wrote under
// QUILLET_HOME: the authority's certificate, the last one in the file.
TEST(ProxyExample, InterceptionNamesTheTrustBundle) {
  testing_support::TempDir home;
  testing_support::ScopedEnv env("QUILLET_HOME", home.path());
  auto s = start({"--mitm", "--limited", "--allow", "example.com"});
  auto line = s.child->read_line();
  const std::string prefix = "trust-bundle " + home.path() + "/proxy/ca-bundle-";
  ASSERT_TRUE(line && line->rfind(prefix, 0) == 0) << line.value_or("(no line)");
  std::ifstream file(line->substr(std::string("trust-bundle ").size()));
  std::stringstream bundle;
  bundle << file.rdbuf();
  const std::string text = bundle.str();
  const auto last = text.rfind("-----BEGIN CERTIFICATE-----");
  ASSERT_NE(last, std::string::npos);
  // The authority's certificate file holds the same PEM.
  bool found = false;
  for (const auto& entry : std::filesystem::directory_iterator(home.path() + "/proxy")) {
    const std::string name = entry.path().filename();
    if (name.rfind("ca-", 0) != 0 || name.rfind("ca-bundle-", 0) == 0) continue;
    std::ifstream ca(entry.path());
    std::stringstream pem;
    pem << ca.rdbuf();
    found = text.substr(last) == pem.str();
  }
  EXPECT_TRUE(found);
  s.child->kill(SIGTERM);
  EXPECT_EQ(s.child->read_line(), "stopped");
}

}  // namespace
