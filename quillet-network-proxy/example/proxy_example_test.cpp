// The example program, driven the way a person would: start it, read the
// ports it prints, connect, send SIGTERM.

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/testing/fixtures.hpp"
#include "common/testing/subprocess.hpp"
#include "quillet-network-proxy/src/testing/net_test_support.hpp"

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

// Clock ticks of CPU (user and system) the process has used.
long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Out of descriptors, the listener waits instead of retrying at once, and
// serves again as soon as connections close.
// The sockets a process holds open.
std::size_t open_sockets(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(entry.path(), link_ec).string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

TEST(ProxyExample, OutOfDescriptorsItIdlesThenServesAgain) {
  testing_support::TempDir dir;
  const std::string log = dir / "stderr";
  testing_support::Child child(
      {"/bin/sh", "-c", "ulimit -n 64 && exec \"$0\" --deny blocked.test 2>\"$1\"", EXAMPLE_BINARY, log});
  auto line = child.read_line();
  ASSERT_TRUE(line && line->rfind("http 127.0.0.1:", 0) == 0);
  const unsigned short http = port_from(*line);
  (void)child.read_line();  // the SOCKS5 port
  wait_until([&] { return port_accepts(http); });

  const std::string request = "GET http://blocked.test/ HTTP/1.1\r\nHost: blocked.test\r\n\r\n";
  auto refused = [&] {
    const int fd = quillet::network_proxy::testing::connect_loopback(http);
    if (fd < 0) return std::string();
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char head[32] = {};
    (void)::recv(fd, head, sizeof(head) - 1, MSG_WAITALL);
    ::close(fd);
    return std::string(head);
  };
  // Every worker serves a request first. The sanitizer build checks an
  // object's type through a pipe of its own the first time it meets that
  // type, and fails the check when no descriptor is left for it.
  const std::size_t sockets_before = open_sockets(child.pid());
  for (int i = 0; i < 8; ++i) EXPECT_EQ(refused().rfind("HTTP/1.1 403", 0), 0u);
  // Their descriptors are free again before the flood, so that it makes one
  // episode of exhaustion.
  wait_until([&] { return open_sockets(child.pid()) <= sockets_before; });

  // Silent clients: each one the proxy takes holds a descriptor until the
  // handshake deadline, which is far away.
  std::vector<int> clients;
  for (int i = 0; i < 100; ++i) {
    const int fd = quillet::network_proxy::testing::connect_loopback(http);
    if (fd >= 0) clients.push_back(fd);
  }
  wait_until([&] { return read_file(log).find("cannot accept connections") != std::string::npos; });
  const long before = cpu_ticks(child.pid());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long used = cpu_ticks(child.pid()) - before;
  EXPECT_LE(used, sysconf(_SC_CLK_TCK) / 10) << "ticks used in half a second while exhausted";
  EXPECT_EQ(count(read_file(log), "cannot accept connections"), 1u) << read_file(log);

  for (int fd : clients) ::close(fd);
  const std::string head = refused();
  EXPECT_EQ(head.rfind("HTTP/1.1 403", 0), 0u) << head;
  wait_until([&] { return read_file(log).find("accepting connections again") != std::string::npos; });
  EXPECT_NE(read_file(log).find("HTTP proxy accepting connections again"), std::string::npos);
  child.kill(SIGTERM);
  EXPECT_EQ(child.read_line(), "stopped");
}

}  // namespace
