// The example program, driven the way a person would: start it, read the
// ports it prints, connect, send SIGTERM.

#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include "common/log/log.hpp"
#include "common/testing/fixtures.hpp"
#include "common/testing/subprocess.hpp"
#include "quillet-network-proxy/src/core/certs.hpp"
#include "quillet-network-proxy/testing/net_test_support.hpp"
#include "quillet-network-proxy/testing/tls_test_peers.hpp"

namespace {

using quillet::network_proxy::testing::port_accepts;

unsigned short port_from(const std::string& line) {
  return static_cast<unsigned short>(std::stoi(line.substr(line.rfind(':') + 1)));
}

struct Started {
  std::unique_ptr<testing_support::Child> child;
  unsigned short http = 0, socks = 0;
};

// With `log`, the example's standard error goes to that file.
Started start(std::vector<std::string> args, const std::string& log = {}) {
  args.insert(args.begin(), EXAMPLE_BINARY);
  if (!log.empty()) { args.insert(args.begin(), {"/bin/sh", "-c", "exec \"$@\" 2>\"$0\"", log}); }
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

// Polls until `done` holds; the limit only ends a hang, as a loaded machine
// may take many seconds over what an idle one does at once.
void wait_until(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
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

// A client that opens a few hundred connections at once while the proxy
// cannot take them yet (here: the proxy stopped) finds every one queued:
// past a full queue the kernel drops the handshake, and a connection the
// client took for open is later reset before the proxy ever read it.
TEST(ProxyExample, ManyConnectionsAtOnceAreQueuedUntilTaken) {
  testing_support::Child child({"/bin/sh", "-c", "ulimit -n 1024 && exec \"$0\" --deny blocked.test", EXAMPLE_BINARY});
  auto line = child.read_line();
  ASSERT_TRUE(line && line->rfind("http 127.0.0.1:", 0) == 0);
  const unsigned short http = port_from(*line);
  (void)child.read_line();  // the SOCKS5 port
  wait_until([&] { return port_accepts(http); });

  constexpr int kClients = 300;
  ASSERT_EQ(::kill(child.pid(), SIGSTOP), 0);
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(http);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  auto connected = [&] {
    int n = 0;
    for (int fd : clients) {
      pollfd p{fd, POLLOUT, 0};
      int error = 0;
      socklen_t len = sizeof(error);
      if (::poll(&p, 1, 0) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0) ++n;
    }
    return n;
  };
  wait_until([&] { return connected() == kClients; });
  EXPECT_EQ(connected(), kClients);
  ASSERT_EQ(::kill(child.pid(), SIGCONT), 0);

  const std::string request = "GET http://blocked.test/ HTTP/1.1\r\nHost: blocked.test\r\nConnection: close\r\n\r\n";
  int refused = 0;
  for (int fd : clients) {
    const int flags = ::fcntl(fd, F_GETFL);
    (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  }
  for (int fd : clients) {
    char head[16] = {};
    (void)::recv(fd, head, sizeof(head) - 1, MSG_WAITALL);
    if (std::string(head).rfind("HTTP/1.1 403", 0) == 0) ++refused;
    ::close(fd);
  }
  EXPECT_EQ(refused, kClients);
  child.kill(SIGTERM);
  EXPECT_EQ(child.read_line(), "stopped");
}

// ---- hostile clients and unusual origins --------------------------------

using quillet::network_proxy::testing::connect_loopback;
using quillet::network_proxy::testing::listen_loopback;
using quillet::network_proxy::testing::LoopbackOrigin;

void send_text(int fd, std::string_view bytes) { (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

// What the proxy answers before it closes, or within its reads' time.
std::string answer_of(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// An HTTP exchange on a connection of its own: the proxy's whole answer.
std::string http_exchange(unsigned short port, const std::string& request) {
  const int fd = connect_loopback(port);
  if (fd < 0) return {};
  send_text(fd, request);
  std::string out = answer_of(fd);
  ::close(fd);
  return out;
}

// The status line of a CONNECT's answer (the tunnel then closed).
std::string connect_status(unsigned short port, const std::string& authority) {
  const int fd = connect_loopback(port);
  send_text(fd, "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
  std::string head;
  char c;
  while (head.find("\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
  ::close(fd);
  return head.substr(0, head.find("\r\n"));
}

// The reply code of a SOCKS5 CONNECT to a domain (address type 3) or, with
// `ipv6`, to those 16 bytes (address type 4); -1 when there is none.
int socks5_connect(unsigned short port, const std::string& domain, unsigned short target_port,
                   const std::optional<std::array<unsigned char, 16>>& ipv6 = std::nullopt) {
  const int fd = connect_loopback(port);
  send_text(fd, std::string("\x05\x01\x00", 3));
  char choice[2];
  if (::recv(fd, choice, 2, MSG_WAITALL) != 2) {
    ::close(fd);
    return -1;
  }
  std::string request("\x05\x01\x00", 3);
  if (ipv6) {
    request += '\x04';
    request.append(reinterpret_cast<const char*>(ipv6->data()), 16);
  } else {
    request += '\x03';
    request += static_cast<char>(domain.size());
    request += domain;
  }
  request += static_cast<char>(target_port >> 8);
  request += static_cast<char>(target_port & 0xFF);
  send_text(fd, request);
  unsigned char reply[10];
  const ssize_t n = ::recv(fd, reply, sizeof reply, MSG_WAITALL);
  ::close(fd);
  return n >= 2 ? reply[1] : -1;
}

std::array<unsigned char, 16> v4_mapped(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d};
}

// A name with a NUL passes no allow list: the resolver would read only what
// comes before it. Refused before any policy, on every front end.
TEST(ProxyExample, HostsWithBytesNoNameHoldsAreRefused) {
  testing_support::TempDir dir;
  const std::string log = dir / "stderr";
  auto s = start({"--allow", "*.allowed.example"}, log);
  const unsigned short http = s.http, socks = s.socks;
  testing_support::Child& child = *s.child;
  wait_until([&] { return port_accepts(http) && port_accepts(socks); });

  const std::string nul_host("1.2.3.4\0.allowed.example", 24);
  for (const std::string& host : {nul_host, std::string("1.2.3.4 .allowed.example"), std::string("a*b.allowed.example"),
                                  std::string("1.2.3.4%00.allowed.example")}) {
    // Connection refused: the host is no host at all.
    EXPECT_EQ(socks5_connect(socks, host, 443), 0x05) << logging::escape(host);
  }
  EXPECT_EQ(connect_status(http, "1.2.3.4%00.allowed.example:443").rfind("HTTP/1.1 400", 0), 0u);
  EXPECT_EQ(http_exchange(http, "GET / HTTP/1.1\r\nHost: a*b.allowed.example\r\nConnection: close\r\n\r\n")
                .rfind("HTTP/1.1 400", 0),
            0u);

  child.kill(SIGTERM);
  EXPECT_EQ(child.read_line(), "stopped");
  EXPECT_EQ(read_file(log).find('\0'), std::string::npos);
}

// Every spelling the resolver reads as an address is decided on as that
// address: a denied one stays denied through CONNECT, a Host header and
// SOCKS5, and the same spellings of an allowed one still reach it.
TEST(ProxyExample, EverySpellingOfAnAddressIsDecidedAsIt) {
  LoopbackOrigin origin("HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\norigin");
  const std::string port = std::to_string(origin.port());
  // 127.0.0.2 is denied; 127.0.0.1, where the origin listens, is not.
  auto s = start({"--allow", "*", "--deny", "127.0.0.2", "--allow-local-binding"});
  wait_until([&] { return port_accepts(s.http) && port_accepts(s.socks); });
  struct Spelling {
    std::string denied, allowed;  // as an authority's host
    std::optional<std::array<unsigned char, 16>> denied_v6, allowed_v6;
  };
  const std::vector<Spelling> spellings = {
      {"2130706434", "2130706433", {}, {}},
      {"0x7f000002", "0x7f000001", {}, {}},
      {"0177.0.0.02", "0177.0.0.01", {}, {}},
      {"127.2", "127.1", {}, {}},
      {"127.0.2", "127.0.1", {}, {}},
      {"[::ffff:127.0.0.2]", "[::ffff:127.0.0.1]", v4_mapped(127, 0, 0, 2), v4_mapped(127, 0, 0, 1)},
      {"[::ffff:7f00:2]", "[::ffff:7f00:1]", {}, {}},
  };
  auto bare = [](const std::string& host) { return host.front() == '[' ? host.substr(1, host.size() - 2) : host; };
  for (const auto& sp : spellings) {
    SCOPED_TRACE(sp.denied);
    EXPECT_EQ(connect_status(s.http, sp.denied + ":" + port), "HTTP/1.1 403 Forbidden");
    const std::string refused =
        http_exchange(s.http, "GET / HTTP/1.1\r\nHost: " + sp.denied + ":" + port + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(refused.rfind("HTTP/1.1 403", 0), 0u) << refused;
    EXPECT_NE(refused.find("blocked-by-denylist"), std::string::npos) << refused;
    EXPECT_EQ(socks5_connect(s.socks, bare(sp.denied), origin.port()), 0x02);
    if (sp.denied_v6) { EXPECT_EQ(socks5_connect(s.socks, "", origin.port(), sp.denied_v6), 0x02); }

    EXPECT_EQ(connect_status(s.http, sp.allowed + ":" + port), "HTTP/1.1 200 OK");
    const std::string fetched =
        http_exchange(s.http, "GET / HTTP/1.1\r\nHost: " + sp.allowed + ":" + port + "\r\nConnection: close\r\n\r\n");
    EXPECT_NE(fetched.find("origin"), std::string::npos) << fetched;
    EXPECT_EQ(socks5_connect(s.socks, bare(sp.allowed), origin.port()), 0x00);
    if (sp.allowed_v6) { EXPECT_EQ(socks5_connect(s.socks, "", origin.port(), sp.allowed_v6), 0x00); }
  }
  s.child->kill(SIGTERM);
  EXPECT_EQ(s.child->read_line(), "stopped");
}

// An origin that sends interim answers (100, 102, 103 Early Hints) before its
// final one: the client gets the final answer at once.
TEST(ProxyExample, InterimAnswersNeverStandInForTheFinalOne) {
  for (const std::string interim : {"HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n",
                                    "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"}) {
    LoopbackOrigin origin(interim + "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal");
    auto s = start({"--allow-local-binding", "--allow", "127.0.0.1"});
    wait_until([&] { return port_accepts(s.http); });
    const int fd = connect_loopback(s.http);
    send_text(fd, "GET http://127.0.0.1:" + std::to_string(origin.port()) +
                      "/ HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin.port()) + "\r\n\r\n");
    // Framed by its length: the whole answer arrives while the connection
    // stays open, well before any deadline of the proxy's.
    std::string got;
    char buf[4096];
    while (got.find("final") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
    EXPECT_NE(got.find("\r\n\r\nfinal"), std::string::npos) << got;
    s.child->kill(SIGTERM);
    EXPECT_EQ(s.child->read_line(), "stopped");
  }
}

// Only one Host header is ever checked, so a request with two is refused.
TEST(ProxyExample, TwoHostHeadersAreRefused) {
  LoopbackOrigin origin("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  const std::string target = "127.0.0.1:" + std::to_string(origin.port());
  auto s = start({"--allow-local-binding", "--allow", "127.0.0.1"});
  wait_until([&] { return port_accepts(s.http); });
  for (const std::string& request : {
           "GET http://" + target + "/ HTTP/1.1\r\nHost: " + target +
               "\r\nHost: other.example\r\nConnection: close\r\n\r\n",
           "GET / HTTP/1.1\r\nHost: " + target + "\r\nHost: other.example\r\nConnection: close\r\n\r\n",
           "CONNECT " + target + " HTTP/1.1\r\nHost: " + target +
               "\r\nHost: other.example\r\nConnection: close\r\n\r\n",
       }) {
    const std::string answer = http_exchange(s.http, request);
    EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << request << answer;
  }
  EXPECT_EQ(origin.connections(), 0);
  s.child->kill(SIGTERM);
  EXPECT_EQ(s.child->read_line(), "stopped");
}

// A tunnel whose far end closed while its client still sends: the far end
// resets the bytes that reach it, and the proxy's next move of bytes into
// that socket fails. The example does not ignore SIGPIPE (a program using
// the proxy need not), so that failure must come as an error, not a signal
// that ends it. Each round's loop is bounded, and its sends by a timeout
// that only ends a hang.
TEST(ProxyExample, ATunnelWhoseFarEndClosedFirstLeavesTheProxyRunning) {
  unsigned short port = 0;
  const int listener = listen_loopback(port);
  ASSERT_GE(listener, 0);
  const std::string target = "127.0.0.1:" + std::to_string(port);
  auto s = start({"--allow-local-binding", "--allow", "127.0.0.1"});
  wait_until([&] { return port_accepts(s.http); });
  const std::string piece(64 * 1024, 'x');
  for (int round = 0; round < 4; ++round) {
    const int fd = connect_loopback(s.http);
    ASSERT_GE(fd, 0);
    const timeval hang{120, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &hang, sizeof hang);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &hang, sizeof hang);
    send_text(fd, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
    ASSERT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
    ::close(::accept(listener, nullptr, nullptr));  // nothing unread: an orderly end
    // The client sees that end, and sends on as a client may.
    while (::recv(fd, &c, 1, 0) == 1) {}
    for (int i = 0; i < 256 && ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) > 0; ++i) {}
    ::close(fd);
  }
  ::close(listener);
  s.child->kill(SIGTERM);
  EXPECT_EQ(s.child->read_line(), "stopped");
}

// An origin that takes requests and never answers (nor reads them).
struct BlackHole {
  int fd = -1;
  unsigned short port = 0;
  std::vector<int> accepted;
  std::atomic<int> connections{0};
  std::thread thread;
  std::atomic<bool> stop{false};
  BlackHole() {
    fd = listen_loopback(port);
    thread = std::thread([this] {
      while (!stop) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept(fd, nullptr, nullptr);
        if (c >= 0) {
          accepted.push_back(c);
          ++connections;
        }
      }
    });
  }
  ~BlackHole() {
    stop = true;
    thread.join();
    for (int c : accepted) ::close(c);
    ::close(fd);
  }
};

// A plain origin on 127.0.0.1 that reads each request's head (never a
// body) and answers "/early" with a head announcing 1 MiB and the body's
// first 5 bytes, then nothing more, the connection held until the origin
// goes; "/slow" with 8 KiB in
// pieces of 1 KiB, a pause before each, and then closes. It counts the
// heads it sent.
struct HeadThenStall {
  int fd = -1;
  unsigned short port = 0;
  std::atomic<int> heads{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> served;
  std::thread thread;
  HeadThenStall() {
    fd = listen_loopback(port);
    thread = std::thread([this] {
      while (!stop) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept(fd, nullptr, nullptr);
        if (c >= 0) served.emplace_back([this, c] { serve(c); });
      }
    });
  }
  void serve(int c) {
    std::string head;
    char byte;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(c, &byte, 1, 0) == 1) head += byte;
    if (head.find(" /slow ") != std::string::npos) {
      send_text(c, "HTTP/1.1 200 OK\r\nContent-Length: 8192\r\nConnection: close\r\n\r\n");
      ++heads;
      for (int i = 0; i < 8 && !stop; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        send_text(c, std::string(1024, static_cast<char>('a' + i)));
      }
      ::close(c);
      return;
    }
    send_text(c, "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\nearly");
    ++heads;
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::close(c);
  }
  ~HeadThenStall() {
    stop = true;
    thread.join();
    for (auto& t : served) t.join();
    ::close(fd);
  }
};

// Clients that give up on an origin that never answers leave nothing open
// behind them, and one that waits is answered at the upstream deadline.
TEST(ProxyExample, AbandonedRequestsFreeTheirDescriptors) {
  BlackHole hole;
  const std::string target = "127.0.0.1:" + std::to_string(hole.port);
  // The answer's deadline is far away: only noticing the clients' leaving
  // frees anything within this test.
  auto s = start({"--allow-local-binding", "--allow", "127.0.0.1", "--upstream-deadlines", "30000,600000,30000"});
  wait_until([&] { return port_accepts(s.http); });
  const std::size_t idle = open_sockets(s.child->pid());
  for (int i = 0; i < 150; ++i) {
    const int fd = connect_loopback(s.http);
    ASSERT_GE(fd, 0);
    send_text(fd, "GET http://" + target + "/ HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
    ::close(fd);
  }
  // A request answered at once, behind the 150 in the listener's queue: once
  // it is answered, the proxy has taken every one of them in, so the count
  // below cannot fall to idle while some still wait to be accepted.
  const std::string refused = http_exchange(s.http, "GET /\r\n");
  EXPECT_EQ(refused.rfind("HTTP/1.1 400", 0), 0u) << refused;
  // Each went out (its origin connection accepted) and was let go.
  wait_until([&] { return open_sockets(s.child->pid()) <= idle; });
  EXPECT_LE(open_sockets(s.child->pid()), idle);
  s.child->kill(SIGTERM);
  EXPECT_EQ(s.child->read_line(), "stopped");

  s = start({"--allow-local-binding", "--allow", "127.0.0.1", "--upstream-deadlines", "30000,1000,30000"});
  wait_until([&] { return port_accepts(s.http); });
  const std::string waited =
      http_exchange(s.http, "GET http://" + target + "/ HTTP/1.1\r\nHost: " + target + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(waited.rfind("HTTP/1.1 502", 0), 0u) << waited;
  s.child->kill(SIGTERM);
  EXPECT_EQ(s.child->read_line(), "stopped");
}

// The answer's deadline holds for every request of a kept-alive client
// connection: one after a request answered at once, and one after a request
// that met the deadline itself.
TEST(ProxyExample, EachRequestOfAConnectionHasItsAnswerDeadline) {
  LoopbackOrigin origin("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst");
  BlackHole hole;
  auto s = start({"--allow-local-binding", "--allow", "127.0.0.1", "--upstream-deadlines", "30000,1000,30000"});
  wait_until([&] { return port_accepts(s.http); });
  const int fd = connect_loopback(s.http);
  ASSERT_GE(fd, 0);
  // A deadline that never fires fails the test instead of holding it.
  const timeval bound{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  // One answer, its body framed by its length.
  auto answer = [&] {
    std::string got;
    char buf[4096];
    for (;;) {
      if (const auto end = got.find("\r\n\r\n"); end != std::string::npos) {
        const auto field = got.find("Content-Length: ");
        const std::size_t length = field < end ? std::stoul(got.substr(field + 16)) : 0;
        if (got.size() >= end + 4 + length) break;
      }
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  };
  auto get = [&](unsigned short port) {
    const std::string target = "127.0.0.1:" + std::to_string(port);
    send_text(fd, "GET http://" + target + "/ HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
  };
  get(origin.port());
  const std::string first = answer();
  EXPECT_EQ(first.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << first;
  for (int i = 0; i < 2; ++i) {
    get(hole.port);
    const std::string cut = answer();
    EXPECT_EQ(cut.rfind("HTTP/1.1 502", 0), 0u) << i << ": " << cut;
    if (HasFailure()) break;
  }
  ::close(fd);
  s.child->kill(SIGTERM);
  EXPECT_EQ(s.child->read_line(), "stopped");
}

// A kept connection to an origin is closed when its idle time is over,
// though no other request comes to notice.
TEST(ProxyExample, KeptUpstreamConnectionsExpireOnTheirOwn) {
  unsigned short port = 0;
  const int listener = listen_loopback(port);
  std::promise<void> closed;
  std::thread origin([&] {
    const int c = ::accept(listener, nullptr, nullptr);
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    (void)::write(c, answer.data(), answer.size());
    // Kept open until the proxy lets go of it.
    while (::read(c, buf, sizeof buf) > 0) {}
    ::close(c);
    closed.set_value();
  });
  const std::string target = "127.0.0.1:" + std::to_string(port);
  auto s = start({"--allow-local-binding", "--allow", "127.0.0.1", "--upstream-deadlines", "30000,60000,500"});
  wait_until([&] { return port_accepts(s.http); });
  const std::string answer =
      http_exchange(s.http, "GET http://" + target + "/ HTTP/1.1\r\nHost: " + target + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_EQ(closed.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  s.child->kill(SIGTERM);
  EXPECT_EQ(s.child->read_line(), "stopped");
  origin.join();
  ::close(listener);
}

// ---- requests framed by the HTTP rules ------------------------------------

// The first line of what the proxy sent before it closed.
std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// Heads the proxy cannot read are answered (431 for one past the bound,
// else 400) and the connection closed, on the HTTP front end and inside an
// intercepted HTTP/1.1 tunnel alike; none of them reaches the origin. An
// HTTP/0.9 client and one with bare LFs keep their connection open: the
// answer comes at once, not at the head's deadline.
struct HeadCase {
  std::string name;
  std::string head;  // "TARGET" stands for the request's target
  std::string status;
};

std::vector<HeadCase> malformed_heads() {
  return {
      {"bare LF", "GET TARGET HTTP/1.1\nHost: HOST\n\n", "400"},
      {"bare LF after the request line", "GET TARGET HTTP/1.1\r\nHost: HOST\nX-A: b\r\n\r\n", "400"},
      {"Content-Length and Transfer-Encoding",
       "POST TARGET HTTP/1.1\r\nHost: HOST\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "400"},
      {"Transfer-Encoding then Content-Length",
       "POST TARGET HTTP/1.1\r\nHost: HOST\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", "400"},
      {"NUL in a value", std::string("GET TARGET HTTP/1.1\r\nHost: HOST\r\nX-A: a") + '\0' + "b\r\n\r\n", "400"},
      {"CR in a value", "GET TARGET HTTP/1.1\r\nHost: HOST\r\nX-A: a\rb\r\n\r\n", "400"},
      {"VT in a value", "GET TARGET HTTP/1.1\r\nHost: HOST\r\nX-A: a\vb\r\n\r\n", "400"},
      {"head over 64 KiB", "GET TARGET HTTP/1.1\r\nHost: HOST\r\nX-A: " + std::string(70000, 'a') + "\r\n\r\n", "431"},
      {"HTTP/0.9 line", "GET TARGET\r\n", "400"},
  };
}

// Bodies whose end cannot be known: nothing after the head is read, and the
// connection ends with the answer; a transfer coding the proxy does not
// apply is 501.
std::vector<HeadCase> unframeable_heads() {
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: HOST\r\n\r\n";
  const std::string body = "Content-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled;
  return {
      {"gzip", "POST TARGET HTTP/1.1\r\nHost: HOST\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled, "400"},
      {"chunked, gzip", "POST TARGET HTTP/1.1\r\nHost: HOST\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + smuggled,
       "400"},
      {"gzip then a length", "POST TARGET HTTP/1.1\r\nHost: HOST\r\nTransfer-Encoding: gzip\r\n" + body, "400"},
      {"chunked twice", "POST TARGET HTTP/1.1\r\nHost: HOST\r\nTransfer-Encoding: chunked, chunked\r\n\r\n" + smuggled,
       "400"},
      {"chunked with a parameter",
       "POST TARGET HTTP/1.1\r\nHost: HOST\r\nTransfer-Encoding: chunked;x=1\r\n\r\n" + smuggled, "400"},
      {"chunked in HTTP/1.0", "POST TARGET HTTP/1.0\r\nHost: HOST\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "400"},
      {"gzip, chunked", "POST TARGET HTTP/1.1\r\nHost: HOST\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       "501"},
      {"gzip and chunked fields",
       "POST TARGET HTTP/1.1\r\nHost: HOST\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "501"},
  };
}

std::string filled(std::string head, const std::string& target, const std::string& host) {
  for (auto at = head.find("TARGET"); at != std::string::npos; at = head.find("TARGET")) head.replace(at, 6, target);
  for (auto at = head.find("HOST"); at != std::string::npos; at = head.find("HOST")) head.replace(at, 4, host);
  return head;
}

TEST(ProxyExample, MalformedAndUnframeableHeadsAreAnsweredThenClosed) {
  LoopbackOrigin origin("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
  auto s = start({"--allow-local-binding", "--allow", "127.0.0.1"});
  wait_until([&] { return port_accepts(s.http); });
  auto cases = malformed_heads();
  for (auto& c : unframeable_heads()) cases.push_back(c);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = connect_loopback(s.http);
    ASSERT_GE(fd, 0);
    // The client keeps its side open: only the proxy's close ends the read.
    send_text(fd, filled(c.head, "http://" + authority + "/", authority));
    const std::string answer = answer_of(fd);
    ::close(fd);
    EXPECT_EQ(status_line(answer).rfind("HTTP/1.1 " + c.status + " ", 0), 0u) << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("smuggled"), std::string::npos) << answer;
  }
  // A well-formed request after them all is served.
  const std::string served = http_exchange(
      s.http, "GET http://" + authority + "/ HTTP/1.1\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_line(served), "HTTP/1.1 200 OK") << served;
  EXPECT_EQ(origin.connections(), 1);
  s.child->kill(SIGTERM);
  EXPECT_EQ(s.child->read_line(), "stopped");
}

// The URL rules end the host at a backslash (read as '/'); what follows is
// no path an origin could read the same way, so such a target is refused.
// In the query a backslash is data, and passes.
TEST(ProxyExample, BackslashBeforeThePathIsRefused) {
  LoopbackOrigin origin("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
  auto s = start({"--allow-local-binding", "--allow", "127.0.0.1"});
  wait_until([&] { return port_accepts(s.http); });
  for (const std::string& target : {"http://" + authority + "\\@127.0.0.2/headers", "http://" + authority + "/a\\b",
                                    "http://" + authority + "\\"}) {
    SCOPED_TRACE(target);
    const std::string answer =
        http_exchange(s.http, "GET " + target + " HTTP/1.1\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_line(answer), "HTTP/1.1 400 Bad Request") << answer;
    EXPECT_NE(answer.find("invalid request target"), std::string::npos) << answer;
  }
  EXPECT_EQ(origin.connections(), 0);
  const std::string query =
      http_exchange(s.http, "GET http://" + authority + "/search?q=a\\b HTTP/1.1\r\nHost: " + authority +
                                "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_line(query), "HTTP/1.1 200 OK") << query;
  ASSERT_EQ(origin.received().size(), 1u);
  EXPECT_EQ(origin.received()[0].rfind("GET /search?q=a\\b HTTP/1.1\r\n", 0), 0u) << origin.received()[0];
  s.child->kill(SIGTERM);
  EXPECT_EQ(s.child->read_line(), "stopped");
}

// ---- intercepted tunnels as a hostile client drives them ------------------

// A client's TLS inside a CONNECT tunnel through the proxy. It plays a
// hostile client: the proxy's leaf is not checked.
class TunnelClient {
 public:
  // `alpn` in the wire form ("\x02h2", "\x08http/1.1"). `source`: the
  // loopback address the client connects from (any of 127/8); a
  // `receive_buffer` keeps what the kernel takes in for it small.
  TunnelClient(unsigned short proxy, const std::string& authority, std::string_view alpn,
               const std::string& source = "127.0.0.1", int receive_buffer = 0) {
    fd_ = connect_from(source, proxy, receive_buffer);
    if (fd_ < 0) return;
    send_text(fd_, "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) head += c;
    if (head.rfind("HTTP/1.1 200", 0) != 0) return;
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_alpn_protos(ctx_, reinterpret_cast<const unsigned char*>(alpn.data()),
                            static_cast<unsigned>(alpn.size()));
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    ok_ = SSL_connect(ssl_) == 1;
  }
  ~TunnelClient() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  // False once the proxy has closed the connection.
  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Nothing at the end of the stream (or after the socket's 10 s, or
  // `patience` times that).
  std::optional<std::string> read_some(int patience = 1) {
    char buf[16384];
    for (int waited = 1;; ++waited) {
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) return std::string(buf, static_cast<std::size_t>(n));
      // A read that timed out is a retry to OpenSSL (want read), or a
      // failed system call with EAGAIN.
      const int error = SSL_get_error(ssl_, n);
      const bool timed_out =
          error == SSL_ERROR_WANT_READ || (error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK));
      if (!timed_out || waited >= patience) return std::nullopt;
    }
  }
  std::string read_all() {
    std::string out;
    while (auto piece = read_some()) out += *piece;
    return out;
  }
  // Sends a TLS 1.3 KeyUpdate that asks for one back; false once the
  // proxy no longer takes what is sent (the socket's send limit passed).
  bool request_key_update() {
    return SSL_key_update(ssl_, SSL_KEY_UPDATE_REQUESTED) == 1 && SSL_do_handshake(ssl_) == 1;
  }
  // Whether bytes from the proxy wait unread in the socket, waiting up to
  // `seconds` for them.
  bool answer_waiting(int seconds) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, seconds * 1000) == 1;
  }
  // Whether the proxy has closed the connection; what it sent before is
  // dropped unread (the client is done with it).
  bool closed_by_proxy() {
    char buf[16384];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return n == 0;
    }
  }
  // Gives up waiting on a send after `seconds`.
  void limit_sends(int seconds) {
    const timeval bound{seconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  }

  // A TCP connection from `source` to 127.0.0.1:port (reads time out
  // after 10 s), or -1.
  static int connect_from(const std::string& source, unsigned short port, int receive_buffer) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      return -1;
    }
    const timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  }

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
};

// How the example is started: the limit on its descriptors (`ulimit -n`,
// or a shell command that sets it), and whether its resident size is to
// be measured (the sanitizer then keeps no freed memory in quarantine).
struct ExampleStart {
  std::string descriptors = "ulimit -n 1024";
  bool measure_memory = false;
  std::string options = {};  // more of the example's options, words without quotes
};

// The example with interception on for every tunnel, under a limit of 1,024
// descriptors unless told otherwise; its trust bundle is `bundle`.
struct InterceptingExample {
  testing_support::TempDir home;
  std::unique_ptr<testing_support::Child> child;
  unsigned short http = 0;
  std::string bundle;
  explicit InterceptingExample(const std::string& origin_roots = {}, const ExampleStart& start = {}) {
    const std::string roots = origin_roots.empty() ? std::string() : "export SSL_CERT_FILE=\"$1\" && ";
    const std::string memory =
        start.measure_memory ? "export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=0\" && " : "";
    child = std::make_unique<testing_support::Child>(std::vector<std::string>{
        "/bin/sh", "-c",
        start.descriptors + " && export QUILLET_HOME=\"$2\" && " + roots + memory +
            "exec \"$0\" --mitm --limited --allow-local-binding --allow 127.0.0.1 --allow localhost " + start.options,
        EXAMPLE_BINARY, origin_roots, home.path()});
    auto line = child->read_line();
    if (line && line->rfind("http 127.0.0.1:", 0) == 0) http = port_from(*line);
    (void)child->read_line();  // the SOCKS5 port
    if (auto b = child->read_line(); b && b->rfind("trust-bundle ", 0) == 0) bundle = b->substr(13);
    wait_until([&] { return port_accepts(http); });
  }
  ~InterceptingExample() {
    child->kill(SIGTERM);
    (void)child->read_line();
  }
};

TEST(ProxyExample, InterceptedHttp11HeadsAreFramedByTheHttpRules) {
  LoopbackOrigin origin("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
  InterceptingExample proxy;
  ASSERT_NE(proxy.http, 0);
  auto cases = malformed_heads();
  for (auto& c : unframeable_heads()) cases.push_back(c);
  // One Host header is checked: two are refused here as on the front end.
  cases.push_back({"two Host headers", "GET TARGET HTTP/1.1\r\nHost: HOST\r\nHost: other.example\r\n\r\n", "400"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelClient client(proxy.http, authority, "\x08http/1.1");
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.write(filled(c.head, "/", authority)));
    const std::string answer = client.read_all();
    EXPECT_EQ(status_line(answer).rfind("HTTP/1.1 " + c.status + " ", 0), 0u) << answer;
    EXPECT_EQ(answer.find("smuggled"), std::string::npos) << answer;
  }
  EXPECT_EQ(origin.connections(), 0);
}

// ---- rapid reset ------------------------------------------------------------

std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string f;
  f += static_cast<char>(payload.size() >> 16);
  f += static_cast<char>(payload.size() >> 8);
  f += static_cast<char>(payload.size());
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>(stream >> shift);
  f += payload;
  return f;
}

constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The connection preface and empty SETTINGS.
std::string h2_start() { return std::string(kH2Preface) + h2_frame(4, 0, 0, ""); }

// The connection preface and SETTINGS_INITIAL_WINDOW_SIZE = 0: no answer
// goes out but what the client lets through.
std::string h2_start_windows_shut() {
  return std::string(kH2Preface) + h2_frame(4, 0, 0, std::string("\x00\x04\0\0\0\0", 6));
}

// A GET of "/" at `authority` in one HEADERS frame that ends the stream
// (HPACK: :method GET, :scheme https, :path / from the static table, the
// authority as a literal).
std::string h2_get(std::uint32_t stream, const std::string& authority, const std::string& path = "/") {
  std::string block("\x82\x87", 2);
  if (path == "/") {
    block += '\x84';
  } else {
    block += '\x04';  // :path, a literal value
    block += static_cast<char>(path.size());
    block += path;
  }
  block += '\x01';
  block += static_cast<char>(authority.size());
  block += authority;
  return h2_frame(1, 0x5, stream, block);
}

std::string h2_reset(std::uint32_t stream) { return h2_frame(3, 0, stream, std::string("\0\0\0\x08", 4)); }

// A WINDOW_UPDATE past the largest window: a stream error, for which the
// proxy resets the stream itself (the client made it reset, not reset it).
std::string h2_window_overflow(std::uint32_t stream) {
  return h2_frame(8, 0, stream, std::string("\x7f\xff\xff\xff", 4));
}

// A WINDOW_UPDATE of nothing: a protocol error that ends the connection.
std::string h2_empty_window_update(std::uint32_t stream) { return h2_frame(8, 0, stream, std::string("\0\0\0\0", 4)); }

struct H2Frame {
  std::uint8_t type = 0, flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
};

// The frames the server sent until it closed (or went silent for 10 s).
std::vector<H2Frame> h2_frames_until_end(TunnelClient& client) {
  const std::string bytes = client.read_all();
  std::vector<H2Frame> out;
  std::size_t at = 0;
  while (at + 9 <= bytes.size()) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])); };
    const std::size_t length = byte(0) << 16 | byte(1) << 8 | byte(2);
    if (at + 9 + length > bytes.size()) break;
    out.push_back({static_cast<std::uint8_t>(byte(3)), static_cast<std::uint8_t>(byte(4)),
                   (byte(5) << 24 | byte(6) << 16 | byte(7) << 8 | byte(8)) & 0x7fffffff,
                   bytes.substr(at + 9, length)});
    at += 9 + length;
  }
  return out;
}

// The error code of the server's GOAWAY, -1 without one.
long goaway_code(const std::vector<H2Frame>& frames) {
  for (const auto& f : frames) {
    if (f.type != 7 || f.payload.size() < 8) continue;
    long code = 0;
    for (int i = 4; i < 8; ++i) code = code << 8 | static_cast<unsigned char>(f.payload[i]);
    return code;
  }
  return -1;
}

// A loopback target whose dial never completes: its accept queue is full
// (a listener with no backlog, one connection already waiting), so the
// kernel drops every further SYN.
struct HangingTarget {
  int fd = -1;
  unsigned short port = 0;
  int queued = -1;
  HangingTarget() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(fd, 0);
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    queued = connect_loopback(port);
  }
  ~HangingTarget() {
    ::close(queued);
    ::close(fd);
  }
};

// The dials towards `port` on this machine still waiting for their answer
// (SYN_SENT in /proc/net/tcp): those of the proxy to a HangingTarget. The
// kernel writes the table out a piece at a time, so while other sockets
// come and go (other tests') one reading may show an entry twice or miss
// one: each dial is counted once (by its own address), and the table is
// read until two readings agree.
int dials_to(unsigned short port) {
  auto reading = [port] {
    std::istringstream table(read_file("/proc/net/tcp"));
    std::string line;
    std::getline(table, line);  // the heading
    std::set<std::string> dials;
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const auto colon = remote.find(':');
      if (colon == std::string::npos || state != "02") continue;
      if (std::stoul(remote.substr(colon + 1), nullptr, 16) == port) dials.insert(local);
    }
    return dials;
  };
  auto last = reading();
  for (int i = 0; i < 100; ++i) {
    auto now = reading();
    if (now == last) break;
    last = std::move(now);
  }
  return static_cast<int>(last.size());
}

// Sends `streams` requests on a new HTTP/2 tunnel towards `authority` and
// waits until every one is dialling (what the kernel shows of the proxy's
// connects, not a count of its descriptors that start-up may change).
bool start_dials(TunnelClient& client, const std::string& authority, unsigned short port, int streams) {
  std::string heads = h2_start();
  for (int i = 0; i < streams; ++i) heads += h2_get(2 * i + 1, authority);
  if (!client.write(heads)) return false;
  wait_until([&] { return dials_to(port) == streams; });
  return dials_to(port) == streams;
}

// Streams reset while their dials hang end those dials at once, while the
// client's connection stays open.
TEST(ProxyExample, ResetStreamsEndTheirDialsAtOnce) {
  HangingTarget target;
  const std::string authority = "127.0.0.1:" + std::to_string(target.port);
  InterceptingExample proxy;
  ASSERT_NE(proxy.http, 0);
  TunnelClient client(proxy.http, authority, "\x02h2");
  ASSERT_TRUE(client.ok());
  constexpr int kStreams = 50;
  ASSERT_TRUE(start_dials(client, authority, target.port, kStreams));
  std::string resets;
  for (int i = 0; i < kStreams; ++i) resets += h2_reset(2 * i + 1);
  ASSERT_TRUE(client.write(resets));
  wait_until([&] { return dials_to(target.port) == 0; });
  EXPECT_EQ(dials_to(target.port), 0);
}

// A client error that ends the connection (GOAWAY with PROTOCOL_ERROR) ends
// the work of its requests with it: the dials are closed by the time the
// proxy closes the tunnel, not left to their deadline.
TEST(ProxyExample, AConnectionEndedForAnErrorEndsItsRequestsWork) {
  HangingTarget target;
  const std::string authority = "127.0.0.1:" + std::to_string(target.port);
  InterceptingExample proxy;
  ASSERT_NE(proxy.http, 0);
  TunnelClient client(proxy.http, authority, "\x02h2");
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(start_dials(client, authority, target.port, 50));
  ASSERT_TRUE(client.write(h2_empty_window_update(1)));
  EXPECT_EQ(goaway_code(h2_frames_until_end(client)), 0x1);  // PROTOCOL_ERROR
  // The tunnel ended after its requests' work did: nothing to wait for.
  EXPECT_EQ(dials_to(target.port), 0);
}

// The proxy's resident and peak memory ("VmRSS", "VmHWM") in KiB.
long status_kib(pid_t pid, const std::string& field) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// 2,000 HEADERS and reset pairs towards a target whose dial hangs, under a
// limit of 1,024 descriptors: the flooding client is sent GOAWAY
// (ENHANCE_YOUR_CALM), the work it started is gone with it, and another
// client is served during the flood and after it. A client that makes the
// proxy reset its streams (a stream error on each) floods as well as one
// that resets them itself.
TEST(ProxyExample, RapidResetIsSentGoawayAndOthersAreServed) {
  ::signal(SIGPIPE, SIG_IGN);  // the proxy closes on a flood still being written
  struct Case {
    const char* name;
    std::string (*reset)(std::uint32_t stream);
  };
  const Case cases[] = {{"RST_STREAM", &h2_reset}, {"a window overflowed", &h2_window_overflow}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HangingTarget target;
    const std::string hanging = "127.0.0.1:" + std::to_string(target.port);
    LoopbackOrigin origin("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    const std::string fine = "127.0.0.1:" + std::to_string(origin.port());
    InterceptingExample proxy;
    ASSERT_NE(proxy.http, 0);
    const std::size_t idle = open_sockets(proxy.child->pid());
    auto served = [&] {
      return status_line(http_exchange(
          proxy.http, "GET http://" + fine + "/ HTTP/1.1\r\nHost: " + fine + "\r\nConnection: close\r\n\r\n"));
    };

    TunnelClient attacker(proxy.http, hanging, "\x02h2");
    ASSERT_TRUE(attacker.ok());
    std::string flood = h2_start();
    for (std::uint32_t i = 0; i < 2000; ++i) flood += h2_get(2 * i + 1, hanging) + c.reset(2 * i + 1);
    (void)attacker.write(flood);
    EXPECT_EQ(served(), "HTTP/1.1 200 OK");
    const auto frames = h2_frames_until_end(attacker);
    EXPECT_EQ(goaway_code(frames), 0xb);  // ENHANCE_YOUR_CALM
    EXPECT_EQ(served(), "HTTP/1.1 200 OK");
    for (int i = 0; i < 12000 && open_sockets(proxy.child->pid()) > idle + 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_LE(open_sockets(proxy.child->pid()), idle + 1);  // the attacker's own, closing
    EXPECT_EQ(origin.connections(), 2);
  }
}

// curl through the proxy from `source`: the answer's body, "|" and its status.
std::string curl_through(const InterceptingExample& proxy, const std::string& url, const std::string& source) {
  testing_support::RunOptions options;
  options.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}};
  const auto curl = testing_support::run(
      {"/usr/bin/curl", "-sS", "--max-time", "30", "--http2", "--interface", source, "--cacert", proxy.bundle,
       "--proxy", "http://127.0.0.1:" + std::to_string(proxy.http), "-w", "|%{http_code}", url},
      options);
  return curl.out + (curl.err.empty() ? "" : " (" + curl.err + ")");
}

// Against an origin that answers at once, a flood of 2,000 pairs opens only
// a few upstream connections (the README states the bound: 128 requests of
// a connection in work at once, GOAWAY after 200 resets of requests in
// work), and a well-behaved client is served through the same proxy.
TEST(ProxyExample, RapidResetAgainstAFastOriginOpensFewUpstreamConnections) {
  ::signal(SIGPIPE, SIG_IGN);
  quillet::network_proxy::testing::CountingTlsOrigin origin;
  const std::string authority = "localhost:" + std::to_string(origin.port());
  InterceptingExample proxy(origin.roots_file());
  ASSERT_NE(proxy.http, 0);
  ASSERT_FALSE(proxy.bundle.empty());
  const long rss_before = status_kib(proxy.child->pid(), "VmRSS");

  TunnelClient attacker(proxy.http, authority, "\x02h2");
  ASSERT_TRUE(attacker.ok());
  std::string flood = h2_start();
  for (std::uint32_t i = 0; i < 2000; ++i) flood += h2_get(2 * i + 1, authority) + h2_reset(2 * i + 1);
  (void)attacker.write(flood);
  EXPECT_EQ(goaway_code(h2_frames_until_end(attacker)), 0xb);

  EXPECT_EQ(curl_through(proxy, "https://" + authority + "/", "127.0.0.1"), "ok|200");
  EXPECT_LE(origin.most_open(), 128);
  EXPECT_LE(origin.accepted(), 128);
  // Not a bound a test could hold in every build (the sanitizer's own
  // memory counts): the figures the README gives come from the release build.
  std::printf("upstream connections: %d accepted, %d at once; proxy RSS %ld KiB before, %ld KiB after, %ld KiB peak\n",
              origin.accepted(), origin.most_open(), rss_before, status_kib(proxy.child->pid(), "VmRSS"),
              status_kib(proxy.child->pid(), "VmHWM"));
}

// ---- what hostile HTTP/2 clients can hold ---------------------------------

// The frames the server sends, one at a time as they come; a loaded
// machine may keep the proxy silent a while (a minute ends a hang).
class H2Reader {
 public:
  explicit H2Reader(TunnelClient& client) : client_(client) {}
  // Nothing once the connection ended (or stayed silent for the socket's 10 s).
  std::optional<H2Frame> next() {
    for (;;) {
      if (bytes_.size() >= 9) {
        auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes_[i])); };
        const std::size_t length = byte(0) << 16 | byte(1) << 8 | byte(2);
        if (bytes_.size() >= 9 + length) {
          H2Frame f{static_cast<std::uint8_t>(byte(3)), static_cast<std::uint8_t>(byte(4)),
                    (byte(5) << 24 | byte(6) << 16 | byte(7) << 8 | byte(8)) & 0x7fffffff, bytes_.substr(9, length)};
          bytes_.erase(0, 9 + length);
          return f;
        }
      }
      auto piece = client_.read_some(/*patience=*/6);
      if (!piece) return std::nullopt;
      bytes_ += *piece;
    }
  }

 private:
  TunnelClient& client_;
  std::string bytes_;
};

constexpr std::uint8_t kHeadersFrame = 1, kResetFrame = 3, kPingFrame = 6, kGoawayFrame = 7;

std::uint32_t error_code_of(const H2Frame& reset) {
  std::uint32_t code = 0;
  for (std::size_t i = 0; i < 4 && i < reset.payload.size(); ++i) {
    code = code << 8 | static_cast<unsigned char>(reset.payload[i]);
  }
  return code;
}

// The client's SETTINGS with the largest stream window, and the largest
// connection window: the proxy may send as much as it has.
std::string h2_wide_open_windows() {
  return h2_frame(4, 0, 0, std::string("\x00\x04\x7f\xff\xff\xff", 6)) +
         h2_frame(8, 0, 0, std::string("\x7f\xff\x00\x00", 4));
}

std::string h2_ping() { return h2_frame(kPingFrame, 0, 0, std::string(8, 'p')); }

// Reads until the answer to h2_ping(); false when the connection ended (or
// a GOAWAY came) first.
bool h2_until_ping_answered(H2Reader& reader, std::vector<H2Frame>* seen = nullptr) {
  while (auto f = reader.next()) {
    if (seen) seen->push_back(*f);
    if (f->type == kGoawayFrame) return false;
    if (f->type == kPingFrame && (f->flags & 1)) return true;
  }
  return false;
}

// Calls `each` with every entry of /proc/PID/FOLDER (its descriptors, its threads).
void for_each_proc_entry(pid_t pid, const std::string& folder,
                         const std::function<void(const std::filesystem::path&)>& each) {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/" + folder, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    each(it->path());
  }
}

// Every descriptor the process holds.
std::size_t open_descriptors(pid_t pid) {
  std::size_t n = 0;
  for_each_proc_entry(pid, "fd", [&](const std::filesystem::path&) { ++n; });
  return n;
}

// A new intercepted HTTP/2 tunnel from `source` that asks for `streams`
// answers of `path` at once, after `start` (the preface and SETTINGS), and
// reads nothing yet; null when the tunnel or the asking failed.
std::unique_ptr<TunnelClient> ask_on_new_tunnel(const InterceptingExample& proxy, const std::string& authority,
                                                const std::string& source, int streams,
                                                const std::string& path = "/endless",
                                                const std::string& start = h2_start()) {
  auto client = std::make_unique<TunnelClient>(proxy.http, authority, "\x02h2", source);
  if (!client->ok()) return nullptr;
  std::string heads = start;
  for (int s = 0; s < streams; ++s) heads += h2_get(2 * s + 1, authority, path);
  if (!client->write(heads)) return nullptr;
  return client;
}

// What became of the first `streams` streams of a tunnel, read until each
// is decided (the connection's end or a GOAWAY stops it short): answers
// begun (HEADERS), streams refused (REFUSED_STREAM), and all decided,
// those reset for another reason included.
struct StreamsDecided {
  int begun = 0, refused = 0;
  std::size_t decided = 0;
};

StreamsDecided decide_streams(TunnelClient& client, std::size_t streams) {
  H2Reader reader(client);
  std::set<std::uint32_t> decided;
  StreamsDecided out;
  while (decided.size() < streams) {
    auto f = reader.next();
    if (!f || f->type == kGoawayFrame) break;
    if (f->type == kHeadersFrame && decided.insert(f->stream).second) ++out.begun;
    if (f->type == kResetFrame && decided.insert(f->stream).second && error_code_of(*f) == 0x7) ++out.refused;
  }
  out.decided = decided.size();
  return out;
}

// A GET of `path` carrying each of `cookies` as a cookie field of its own,
// as browsers send them (HPACK: a literal of the static table's "cookie").
std::string h2_get_with_cookies(std::uint32_t stream, const std::string& authority, const std::string& path,
                                const std::vector<std::string>& cookies) {
  std::string block = h2_get(stream, authority, path).substr(9);
  for (const auto& cookie : cookies) {
    block += std::string("\x0f\x11", 2);
    block += static_cast<char>(cookie.size());
    block += cookie;
  }
  return h2_frame(1, 0x5, stream, block);
}

// The body of the answer on `stream`, read until its end (or the connection's).
std::string h2_answer_body(H2Reader& reader, std::uint32_t stream) {
  std::string body;
  while (auto f = reader.next()) {
    if (f->stream != stream) continue;
    if (f->type == 0) body += f->payload;
    if (f->type == kResetFrame || (f->flags & 0x1)) break;
  }
  return body;
}

// Cookies sent over HTTP/2 as several fields reach an HTTP/1.1 origin as
// one Cookie line, joined with "; ".
TEST(ProxyExample, Http2CookieFieldsReachAnHttp11OriginAsOneLine) {
  ::signal(SIGPIPE, SIG_IGN);
  quillet::network_proxy::testing::CountingTlsOrigin origin;
  InterceptingExample proxy(origin.roots_file());
  ASSERT_NE(proxy.http, 0);
  const std::string authority = "localhost:" + std::to_string(origin.port());
  struct Case {
    std::vector<std::string> cookies;
    std::string lines;
  };
  const Case cases[] = {
      {{"a=1"}, "Cookie: a=1\n"},
      {{"a=1", "b=2"}, "Cookie: a=1; b=2\n"},
      {{"a=1", "b=2", "session=x"}, "Cookie: a=1; b=2; session=x\n"},
      {{}, ""},
  };
  TunnelClient client(proxy.http, authority, "\x02h2");
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.write(h2_start()));
  H2Reader reader(client);
  std::uint32_t stream = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    ASSERT_TRUE(client.write(h2_get_with_cookies(stream, authority, "/cookies", c.cookies)));
    EXPECT_EQ(h2_answer_body(reader, stream), c.lines);
    stream += 2;
  }
}

// Eleven intercepted HTTP/2 connections, each asking for a hundred answers
// that never end and reading none of them: past the bound on requests in
// work the proxy refuses their streams (REFUSED_STREAM), keeps most of its
// descriptors, and another client is served, from the attackers' address
// or another one.
TEST(ProxyExample, ManyHttp2ConnectionsCannotTakeEveryDescriptor) {
  ::signal(SIGPIPE, SIG_IGN);
  quillet::network_proxy::testing::CountingTlsOrigin origin;
  InterceptingExample proxy(origin.roots_file());
  ASSERT_NE(proxy.http, 0);
  ASSERT_FALSE(proxy.bundle.empty());
  const std::string authority = "localhost:" + std::to_string(origin.port());

  constexpr int kAttackers = 11, kStreams = 100;
  // All of them ask before any is read from.
  std::vector<std::unique_ptr<TunnelClient>> attackers;
  for (int i = 0; i < kAttackers; ++i) {
    attackers.push_back(ask_on_new_tunnel(proxy, authority, "127.0.0.1", kStreams));
    ASSERT_TRUE(attackers.back()) << i;
  }
  // Each stream is decided: its answer began (HEADERS), or it was refused.
  int started = 0, refused = 0;
  for (auto& attacker : attackers) {
    const StreamsDecided streams = decide_streams(*attacker, kStreams);
    EXPECT_EQ(streams.decided, std::size_t{kStreams});
    started += streams.begun;
    refused += streams.refused;
  }
  EXPECT_GT(refused, 0);
  EXPECT_EQ(started + refused, kAttackers * kStreams);

  for (const std::string source : {"127.0.0.1", "127.0.0.2"}) {
    EXPECT_EQ(curl_through(proxy, "https://" + authority + "/", source), "ok|200") << source;
  }
  // What the attack holds (a client descriptor each, an upstream connection
  // for each answer begun) leaves most of the limit free.
  EXPECT_LT(open_descriptors(proxy.child->pid()), 1024u / 2) << started << " answers begun";
  std::printf("%d answers begun, %d streams refused, %d endless answers under way, %zu descriptors\n", started, refused,
              origin.streaming(), open_descriptors(proxy.child->pid()));
}

// The descriptor limit is raised to what the system allows before anything
// is served; past the bound on requests in work across all connections
// (3/8 of that limit) a stream is refused and an HTTP/1.1 request, on the
// front end or inside a tunnel, is answered 503; once the work ends,
// requests are served again.
TEST(ProxyExample, PastTheBoundOnRequestsInWorkNothingMoreIsTakenOn) {
  ::signal(SIGPIPE, SIG_IGN);
  quillet::network_proxy::testing::CountingTlsOrigin origin;
  // A limit of 256: 96 requests in work at most, 48 from one address
  // beyond each connection's first, 64 beside their connection's first.
  InterceptingExample proxy(origin.roots_file(), ExampleStart{"ulimit -Sn 64 && ulimit -Hn 256"});
  ASSERT_NE(proxy.http, 0);
  // The listening ports are printed (and take connections) before the
  // proxy runs and raises its limit: the raise is waited for.
  std::string soft, hard;
  auto read_limits = [&] {
    std::istringstream limits(read_file("/proc/" + std::to_string(proxy.child->pid()) + "/limits"));
    for (std::string line; std::getline(limits, line);) {
      if (line.rfind("Max open files", 0) == 0) std::istringstream(line.substr(14)) >> soft >> hard;
    }
    return soft != "64";
  };
  wait_until(read_limits);
  EXPECT_EQ(soft, "256");
  EXPECT_EQ(hard, "256");

  const std::string authority = "localhost:" + std::to_string(origin.port());
  // From two addresses, each its share.
  std::vector<std::unique_ptr<TunnelClient>> attackers;
  int started = 0;
  for (const std::string source : {"127.0.0.2", "127.0.0.3"}) {
    attackers.push_back(ask_on_new_tunnel(proxy, authority, source, 60));
    ASSERT_TRUE(attackers.back()) << source;
    const StreamsDecided streams = decide_streams(*attackers.back(), 60);
    ASSERT_EQ(streams.decided, 60u) << source;
    started += streams.begun;
  }
  EXPECT_EQ(started, 64);
  // The rest only as first requests, a connection each.
  for (int i = 0; i < 32; ++i) {
    attackers.push_back(ask_on_new_tunnel(proxy, authority, "127.0.0.5", 1));
    ASSERT_TRUE(attackers.back()) << i;
    const StreamsDecided first = decide_streams(*attackers.back(), 1);
    ASSERT_EQ(first.decided, 1u) << i;
    EXPECT_EQ(first.begun, 1) << i;
  }

  const std::string fine_authority = authority;
  const std::string fine_url = "https://" + authority + "/";
  // A new HTTP/2 connection's first stream.
  {
    auto late = ask_on_new_tunnel(proxy, fine_authority, "127.0.0.4", 1, "/");
    ASSERT_TRUE(late);
    const StreamsDecided first = decide_streams(*late, 1);
    ASSERT_EQ(first.decided, 1u);
    EXPECT_EQ(first.refused, 1);
  }
  // HTTP/1.1 inside a tunnel, and on the front end.
  {
    TunnelClient late(proxy.http, fine_authority, "\x08http/1.1", "127.0.0.4");
    ASSERT_TRUE(late.ok());
    ASSERT_TRUE(late.write("GET / HTTP/1.1\r\nHost: " + fine_authority + "\r\nConnection: close\r\n\r\n"));
    const std::string answer = late.read_all();
    EXPECT_EQ(status_line(answer), "HTTP/1.1 503 Service Unavailable") << answer;
    EXPECT_NE(answer.find("too many requests in work"), std::string::npos) << answer;
  }
  LoopbackOrigin plain("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  const std::string plain_target = "127.0.0.1:" + std::to_string(plain.port());
  const std::string plain_get =
      "GET http://" + plain_target + "/ HTTP/1.1\r\nHost: " + plain_target + "\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(status_line(http_exchange(proxy.http, plain_get)), "HTTP/1.1 503 Service Unavailable");

  attackers.clear();
  wait_until([&] { return origin.streaming() == 0; });
  EXPECT_EQ(status_line(http_exchange(proxy.http, plain_get)), "HTTP/1.1 200 OK");
  EXPECT_EQ(curl_through(proxy, fine_url, "127.0.0.4"), "ok|200");
}

// Under a limit of 256 descriptors, 64 requests in work beside their
// connection's first, from 127.0.0.2 and 127.0.0.3 (sixty endless answers
// asked on a tunnel from each, every stream decided): every further stream
// of a connection waits. False when a tunnel failed.
bool fill_share_beside_first(const InterceptingExample& proxy, const std::string& authority,
                             std::vector<std::unique_ptr<TunnelClient>>& holders) {
  for (const std::string source : {"127.0.0.2", "127.0.0.3"}) {
    holders.push_back(ask_on_new_tunnel(proxy, authority, source, 60));
    if (!holders.back() || decide_streams(*holders.back(), 60).decided != 60u) return false;
  }
  return true;
}

// Streams that wait for a place (the process at its bound on requests in
// work beside their connections' first) and are then reset by their client
// cost what resets of requests in work do: a flood of such pairs is sent
// GOAWAY, and others are still served.
TEST(ProxyExample, ResetsOfWaitingStreamsCountAgainstTheAllowance) {
  ::signal(SIGPIPE, SIG_IGN);
  quillet::network_proxy::testing::CountingTlsOrigin origin;
  InterceptingExample proxy(origin.roots_file(), ExampleStart{"ulimit -Sn 64 && ulimit -Hn 256"});
  ASSERT_NE(proxy.http, 0);
  const std::string authority = "localhost:" + std::to_string(origin.port());
  std::vector<std::unique_ptr<TunnelClient>> holders;
  ASSERT_TRUE(fill_share_beside_first(proxy, authority, holders));
  TunnelClient attacker(proxy.http, authority, "\x02h2", "127.0.0.4");
  ASSERT_TRUE(attacker.ok());
  H2Reader reader(attacker);
  // Its first stream is in work; each of the rest waits, and is reset. In
  // batches that fit the waiting room, each followed by a PING whose answer
  // is waited for (past the room a stream is refused at once, and there is
  // nothing to reset).
  constexpr std::uint32_t kPairs = 2000, kBatch = 20;
  std::string batch = h2_start() + h2_get(1, authority, "/endless");
  long goaway = -1;
  std::uint32_t sent = 0;
  while (sent < kPairs) {
    for (std::uint32_t i = 0; i < kBatch; ++i, ++sent) {
      const std::uint32_t stream = 2 * sent + 3;
      batch += h2_get(stream, authority, "/endless") + h2_reset(stream);
    }
    std::vector<H2Frame> seen;
    if (!attacker.write(batch + h2_ping()) || !h2_until_ping_answered(reader, &seen)) {
      goaway = goaway_code(seen);
      break;
    }
    batch.clear();
  }
  EXPECT_EQ(goaway, 0xb) << sent << " pairs sent";  // ENHANCE_YOUR_CALM
  EXPECT_EQ(curl_through(proxy, "https://" + authority + "/", "127.0.0.5"), "ok|200");
}

// Every loopback address is a client address of its own: an attacker that
// spreads its HTTP/2 connections over a few of them fills its share from
// each, and what a hundred streams a connection ask for must still leave
// room for the first request of another client's connection.
TEST(ProxyExample, Http2ConnectionsFromSeveralAddressesLeaveOthersServed) {
  ::signal(SIGPIPE, SIG_IGN);
  quillet::network_proxy::testing::CountingTlsOrigin origin;
  InterceptingExample proxy(origin.roots_file(), ExampleStart{"ulimit -Sn 64 && ulimit -Hn 256"});
  ASSERT_NE(proxy.http, 0);
  const std::string authority = "localhost:" + std::to_string(origin.port());

  std::vector<std::unique_ptr<TunnelClient>> attackers;
  for (const std::string source : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    attackers.push_back(ask_on_new_tunnel(proxy, authority, source, 60));
    ASSERT_TRUE(attackers.back()) << source;
    ASSERT_EQ(decide_streams(*attackers.back(), 60).decided, 60u) << source;
  }

  for (const std::string source : {"127.0.0.5", "127.0.0.2"}) {
    EXPECT_EQ(curl_through(proxy, "https://" + authority + "/", source), "ok|200") << source;
  }
  LoopbackOrigin plain("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  const std::string plain_target = "127.0.0.1:" + std::to_string(plain.port());
  EXPECT_EQ(status_line(http_exchange(proxy.http, "GET http://" + plain_target + "/ HTTP/1.1\r\nHost: " + plain_target +
                                                      "\r\nConnection: close\r\n\r\n")),
            "HTTP/1.1 200 OK");
}

// A client that opens an answer that never ends, with windows wide open,
// reads nothing, and sends TLS KeyUpdates asking for one back: each would
// be answered with a record of its own behind the stalled answer, so the
// proxy stops reading from it instead, and its memory stays where it was.
TEST(ProxyExample, KeyUpdatesBehindAnUnreadAnswerHoldNoMemory) {
  ::signal(SIGPIPE, SIG_IGN);
  quillet::network_proxy::testing::CountingTlsOrigin origin;
  InterceptingExample proxy(origin.roots_file(), ExampleStart{.measure_memory = true});
  ASSERT_NE(proxy.http, 0);
  const std::string authority = "localhost:" + std::to_string(origin.port());
  TunnelClient client(proxy.http, authority, "\x02h2", "127.0.0.1", 4096);
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.write(h2_start() + h2_wide_open_windows() + h2_get(1, authority, "/endless")));
  wait_until([&] { return origin.streaming() == 1; });
  ASSERT_EQ(origin.streaming(), 1);
  // Bounded in count (each answer is some 30 bytes: over 10 MiB if kept);
  // a proxy that stopped reading ends the flood sooner, its send refused.
  // The first ones cost the proxy a little memory once (the sanitizer's
  // allocator, OpenSSL's own); what matters is what the rest add.
  client.limit_sends(3);
  int sent = 0;
  bool taken = true;
  while (taken && sent < 20000 && (taken = client.request_key_update())) ++sent;
  const long before = status_kib(proxy.child->pid(), "VmRSS");
  while (taken && sent < 400000 && (taken = client.request_key_update())) ++sent;
  const long after = status_kib(proxy.child->pid(), "VmRSS");
  EXPECT_LT(after - before, 3072) << sent << " KeyUpdates sent; " << before << " KiB, then " << after << " KiB";
  std::printf("%d KeyUpdates taken; resident %ld KiB after the first 20,000, then %ld KiB\n", sent, before, after);
}

// A literal field "x-a" of `value_size` bytes, with incremental indexing:
// once taken in, the dynamic table's entry 62 (one byte, 0xbe, refers to it).
std::string hpack_indexed_field(std::size_t value_size) {
  std::string field("\x40\x03x-a", 5);
  if (value_size < 127) {
    field += static_cast<char>(value_size);
  } else {
    field += '\x7f';
    std::size_t rest = value_size - 127;
    while (rest >= 128) {
      field += static_cast<char>(0x80 | (rest & 0x7f));
      rest >>= 7;
    }
    field += static_cast<char>(rest);
  }
  return field + std::string(value_size, 'a');
}

// One large field in the dynamic table, referred to by one byte over and
// over, in a request's head or in its trailers (after a head of its own):
// past the bound nothing more of them is looked at, so they cost the proxy
// about what the same bytes cost with a small field (processor time of the
// proxy's threads, fastest of three turns).
std::string h2_amplified_fields(std::uint32_t stream, const std::string& authority, std::size_t value_size,
                                bool as_trailers) {
  std::string head("\x82\x87\x84\x01", 4);
  head += static_cast<char>(authority.size());
  head += authority;
  std::string out;
  std::string block;
  if (as_trailers) {
    out = h2_frame(kHeadersFrame, 0x4, stream, head);  // END_HEADERS: a body may follow
  } else {
    block = head;
  }
  block += hpack_indexed_field(value_size);
  constexpr std::size_t kFrame = 16384;
  block.resize(kFrame, '\xbe');                        // the table's entry 62, again and again
  out += h2_frame(kHeadersFrame, 0x1, stream, block);  // END_STREAM; the block goes on
  for (int i = 0; i < 8; ++i) out += h2_frame(9, i == 7 ? 0x4 : 0x0, stream, std::string(kFrame, '\xbe'));
  return out;
}

// Processor time of all the process's threads, in nanoseconds.
std::uint64_t process_cpu_ns(pid_t pid) {
  std::uint64_t total = 0;
  for_each_proc_entry(pid, "task", [&](const std::filesystem::path& task) {
    std::istringstream in(read_file(task.string() + "/schedstat"));
    std::uint64_t ns = 0;
    in >> ns;
    total += ns;
  });
  return total;
}

// The field goes into the table once, with the first stream; every stream
// after it is a head of a few hundred bytes that only refers to it, so that
// no stream brings the large field's bytes of its own: the large field
// still costs no more than a smaller one (processor time of the proxy's
// threads, fastest of three turns).
TEST(ProxyExample, ShortHeadsOfTableReferencesCostWhatTheirBytesCost) {
  ::signal(SIGPIPE, SIG_IGN);
  LoopbackOrigin origin("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
  InterceptingExample proxy;
  ASSERT_NE(proxy.http, 0);
  constexpr int kRefs = 600, kStreams = 200;
  auto cost = [&](std::size_t value_size) {
    TunnelClient client(proxy.http, authority, "\x02h2");
    EXPECT_TRUE(client.ok());
    std::string flood = h2_start();
    for (std::uint32_t i = 0; i < kStreams; ++i) {
      std::string block("\x82\x87\x84", 3);
      if (i == 0) block += hpack_indexed_field(value_size);
      block += std::string(kRefs, '\xbe');
      flood += h2_frame(kHeadersFrame, 0x5, 2 * i + 1, block);
    }
    const std::uint64_t start = process_cpu_ns(proxy.child->pid());
    EXPECT_TRUE(client.write(flood + h2_ping()));
    H2Reader reader(client);
    std::vector<H2Frame> frames;
    EXPECT_TRUE(h2_until_ping_answered(reader, &frames));
    return process_cpu_ns(proxy.child->pid()) - start;
  };
  std::uint64_t small = UINT64_MAX, large = UINT64_MAX;
  for (int turn = 0; turn < 3; ++turn) {
    small = std::min(small, cost(200));
    large = std::min(large, cost(4000));
  }
  EXPECT_EQ(origin.connections(), 0);
  EXPECT_LT(large, 4 * small) << "4,000-byte field " << large / 1000 << " us, 200-byte field " << small / 1000
                              << " us of the proxy's processor time";
  std::printf("%d short heads: %llu us with a 4,000-byte field, %llu us with a 200-byte one\n", kStreams,
              static_cast<unsigned long long>(large / 1000), static_cast<unsigned long long>(small / 1000));
}

TEST(ProxyExample, FieldsPastTheBoundAreNotDecodedOneByOne) {
  ::signal(SIGPIPE, SIG_IGN);
  LoopbackOrigin origin("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
  InterceptingExample proxy;
  ASSERT_NE(proxy.http, 0);
  auto cost = [&](std::size_t value_size, bool as_trailers) {
    TunnelClient client(proxy.http, authority, "\x02h2");
    EXPECT_TRUE(client.ok());
    std::string flood = h2_start();
    for (std::uint32_t i = 0; i < 20; ++i) flood += h2_amplified_fields(2 * i + 1, authority, value_size, as_trailers);
    const std::uint64_t start = process_cpu_ns(proxy.child->pid());
    EXPECT_TRUE(client.write(flood + h2_ping()));
    H2Reader reader(client);
    std::vector<H2Frame> frames;
    EXPECT_TRUE(h2_until_ping_answered(reader, &frames));
    const std::uint64_t used = process_cpu_ns(proxy.child->pid()) - start;
    if (!as_trailers) {
      // Each head was answered 431 (nothing reached the origin) or, once
      // far past the bound, reset.
      std::set<std::uint32_t> answered;
      for (const auto& f : frames) {
        if (f.type == kHeadersFrame || f.type == kResetFrame) answered.insert(f.stream);
      }
      EXPECT_EQ(answered.size(), 20u) << value_size;
    }
    return used;
  };
  for (const bool as_trailers : {false, true}) {
    SCOPED_TRACE(as_trailers ? "trailers" : "heads");
    std::uint64_t small = UINT64_MAX, large = UINT64_MAX;
    for (int turn = 0; turn < 3; ++turn) {
      small = std::min(small, cost(8, as_trailers));
      large = std::min(large, cost(4000, as_trailers));
    }
    if (!as_trailers) { EXPECT_EQ(origin.connections(), 0); }
    EXPECT_LT(large, 4 * small) << "4,000-byte field " << large / 1000 << " us, 8-byte field " << small / 1000
                                << " us of the proxy's processor time";
  }
}

// A browser cancelling downloads: resets of streams whose answers are under
// way count once each against the connection's allowance of 200, so three
// batches of 64 (192 in all, within a few seconds) leave the connection
// open and serving. (Each batch waits for the one before to have let go of
// its origin connections, so no batch finds the connection's 128 requests
// in work still taken.)
TEST(ProxyExample, ResetsOfStreamingAnswersCountOnceEach) {
  ::signal(SIGPIPE, SIG_IGN);
  quillet::network_proxy::testing::CountingTlsOrigin origin;
  InterceptingExample proxy(origin.roots_file());
  ASSERT_NE(proxy.http, 0);
  const std::string authority = "localhost:" + std::to_string(origin.port());
  TunnelClient client(proxy.http, authority, "\x02h2");
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.write(h2_start()));
  H2Reader reader(client);
  std::uint32_t next_stream = 1;
  for (int batch = 0; batch < 3; ++batch) {
    std::string heads;
    std::vector<std::uint32_t> ids;
    for (int i = 0; i < 64; ++i, next_stream += 2) {
      heads += h2_get(next_stream, authority, "/endless");
      ids.push_back(next_stream);
    }
    ASSERT_TRUE(client.write(heads));
    // Every answer has begun.
    std::set<std::uint32_t> begun;
    while (begun.size() < ids.size()) {
      auto f = reader.next();
      ASSERT_TRUE(f && f->type != kGoawayFrame) << "batch " << batch << ", " << begun.size() << " answers begun";
      ASSERT_NE(f->type, kResetFrame) << "batch " << batch << ": stream " << f->stream << " reset";
      if (f->type == kHeadersFrame) begun.insert(f->stream);
    }
    std::string resets;
    for (auto id : ids) resets += h2_reset(id);
    ASSERT_TRUE(client.write(resets));
    wait_until([&] { return origin.streaming() == 0; });
    ASSERT_EQ(origin.streaming(), 0);
  }
  // Still served: one more answer begins, and no GOAWAY came.
  ASSERT_TRUE(client.write(h2_get(next_stream, authority, "/endless")));
  bool begun = false;
  while (!begun) {
    auto f = reader.next();
    ASSERT_TRUE(f) << "the connection ended";
    ASSERT_NE(f->type, kGoawayFrame) << "GOAWAY " << goaway_code({*f});
    begun = f->type == kHeadersFrame && f->stream == next_stream;
  }
}

// Streams of a tunnel read until every one has ended: how many of them were
// answered 200 (HPACK's one byte for it, the first of the answer's head)
// and their body ended. Reading stops at the connection's end or a GOAWAY.
int answered_200_whole(TunnelClient& client, std::size_t streams) {
  H2Reader reader(client);
  std::set<std::uint32_t> ok, ended;
  while (ended.size() < streams) {
    auto f = reader.next();
    if (!f || f->type == kGoawayFrame) break;
    if (f->type == kHeadersFrame && !f->payload.empty() && f->payload[0] == '\x88') ok.insert(f->stream);
    if ((f->type == kHeadersFrame || f->type == 0 /* DATA */) && (f->flags & 0x1)) ended.insert(f->stream);
    if (f->type == kResetFrame) ended.insert(f->stream);
  }
  return static_cast<int>(std::count_if(ok.begin(), ok.end(), [&](std::uint32_t id) { return ended.count(id) > 0; }));
}

// Connections kept for later requests come out of the same descriptors as
// everything else. Bursts of requests to sixteen origins, a tunnel each,
// under a limit of 256 descriptors: what the origin connections kept after
// them hold leaves every later request answered and another client served,
// the proxy well below its limit.
TEST(ProxyExample, KeptUpstreamConnectionsLeaveDescriptorsForClients) {
  ::signal(SIGPIPE, SIG_IGN);
  constexpr int kOrigins = 16, kBurst = 40;
  testing_support::TempDir dir;
  std::vector<std::unique_ptr<quillet::network_proxy::testing::CountingTlsOrigin>> origins;
  std::string roots;
  for (int i = 0; i < kOrigins; ++i) {
    origins.push_back(std::make_unique<quillet::network_proxy::testing::CountingTlsOrigin>());
    roots += read_file(origins.back()->roots_file());
  }
  InterceptingExample proxy(dir.write("roots.pem", roots), ExampleStart{"ulimit -Sn 64 && ulimit -Hn 256"});
  ASSERT_NE(proxy.http, 0);

  std::vector<std::unique_ptr<TunnelClient>> tunnels;
  for (const auto& origin : origins) {
    const std::string authority = "localhost:" + std::to_string(origin->port());
    tunnels.push_back(ask_on_new_tunnel(proxy, authority, "127.0.0.1", kBurst, "/"));
    ASSERT_TRUE(tunnels.back()) << authority;
    EXPECT_EQ(answered_200_whole(*tunnels.back(), kBurst), kBurst) << authority;
  }
  EXPECT_EQ(curl_through(proxy, "https://localhost:" + std::to_string(origins.front()->port()) + "/", "127.0.0.2"),
            "ok|200");
  EXPECT_LT(open_descriptors(proxy.child->pid()), 256u / 2);
  int accepted = 0;
  for (const auto& origin : origins) accepted += origin->accepted();
  std::printf("%d origin connections made, %zu descriptors held\n", accepted, open_descriptors(proxy.child->pid()));
}

// ---- what clients can make the proxy hold, and busy clients --------------

// The descriptor limits the proxy runs under ("Max open files" of
// /proc/PID/limits): soft, then hard.
std::pair<std::string, std::string> descriptor_limits(pid_t pid) {
  std::string soft, hard;
  std::istringstream limits(read_file("/proc/" + std::to_string(pid) + "/limits"));
  for (std::string line; std::getline(limits, line);) {
    if (line.rfind("Max open files", 0) == 0) std::istringstream(line.substr(14)) >> soft >> hard;
  }
  return {soft, hard};
}

// Reads until every one of the `streams` streams of each of `clients` is
// decided: the answers begun, and those refused.
struct AnswersDecided {
  int begun = 0, refused = 0;
};

AnswersDecided decide_every_stream(std::vector<std::unique_ptr<TunnelClient>>& clients, int streams) {
  AnswersDecided out;
  for (auto& client : clients) {
    const StreamsDecided decided = decide_streams(*client, static_cast<std::size_t>(streams));
    EXPECT_EQ(decided.decided, static_cast<std::size_t>(streams));
    out.begun += decided.begun;
    out.refused += decided.refused;
  }
  EXPECT_EQ(out.begun + out.refused, static_cast<int>(clients.size()) * streams);
  return out;
}

// The example intercepting under a hard descriptor limit of 20,000, its
// soft one raised to it, and its resident size to be measured, before a
// TLS origin at `authority`.
struct HighLimitRig {
  quillet::network_proxy::testing::CountingTlsOrigin origin;
  InterceptingExample proxy{origin.roots_file(),
                            ExampleStart{"ulimit -Hn 20000 && ulimit -Sn 1024", /*measure_memory=*/true}};
  std::string authority = "localhost:" + std::to_string(origin.port());
  HighLimitRig() {
    wait_until([&] { return descriptor_limits(proxy.child->pid()).first == "20000"; });
  }
};

// Reads until every one of the `streams` streams of each of `clients` (all
// from one address) is decided, then checks what they began: half of the
// 512 requests in work the process takes on at most, and each connection's
// first; the proxy's resident size well under 512 MiB (the sanitizer's own
// memory counts here; the README gives the release build's figure); and
// clients from that address and another still served.
void expect_answers_held_to_the_bound(const InterceptingExample& proxy, const std::string& authority,
                                      std::vector<std::unique_ptr<TunnelClient>>& clients, int streams) {
  const auto [begun, refused] = decide_every_stream(clients, streams);
  EXPECT_LE(begun, 512 / 2 + static_cast<int>(clients.size()));
  const long resident = status_kib(proxy.child->pid(), "VmRSS");
  EXPECT_LT(resident, 320 * 1024) << begun << " answers begun";
  for (const std::string source : {"127.0.0.1", "127.0.0.2"}) {
    EXPECT_EQ(curl_through(proxy, "https://" + authority + "/", source), "ok|200") << source;
  }
  std::printf("%d answers begun, %d refused; resident %ld KiB, %zu descriptors\n", begun, refused, resident,
              open_descriptors(proxy.child->pid()));
}

// What one client can make the proxy hold follows a fixed bound on requests
// in work, not the descriptor limit, however far the system lets it be
// raised: forty intercepted HTTP/2 connections from one address, a hundred
// endless answers asked on each and none read, under a hard limit of
// 20,000, leave the proxy's resident size well under 512 MiB once every
// stream is decided (its answer begun, or refused), and another client is
// served. (The sanitizer's own memory counts here; the README gives the
// release build's figure.)
TEST(ProxyExample, UnreadAnswersHoldMemoryBoundedWhateverTheHardLimit) {
  ::signal(SIGPIPE, SIG_IGN);
  HighLimitRig rig;
  auto& [origin, proxy, authority] = rig;
  ASSERT_NE(proxy.http, 0);
  ASSERT_EQ(descriptor_limits(proxy.child->pid()), std::make_pair(std::string("20000"), std::string("20000")));

  constexpr int kConnections = 40, kStreams = 100;
  std::vector<std::unique_ptr<TunnelClient>> attackers;
  for (int i = 0; i < kConnections; ++i) {
    attackers.push_back(ask_on_new_tunnel(proxy, authority, "127.0.0.1", kStreams));
    ASSERT_TRUE(attackers.back()) << i;
  }
  expect_answers_held_to_the_bound(proxy, authority, attackers, kStreams);
}

// Streams waiting for a place wait 30 s on the proxy's clock once their
// connection's requests stop finishing, whatever window the client opens:
// a client that lets one byte of an endless answer through at a time, and
// opens one more as each arrives, or one that reads the answer as fast as
// it comes (64 KiB let through, each piece's size opened again as it
// arrives), has its waiting streams refused all the same. Before, each
// byte sent restarted their wait, then each 1 MiB sent did, and they
// waited for good. (The reading is bounded: past it the test fails.)
TEST(ProxyExample, WaitingStreamsAreRefusedWhateverWindowTheClientOpens) {
  ::signal(SIGPIPE, SIG_IGN);
  quillet::network_proxy::testing::CountingTlsOrigin origin;
  // A limit of 256: 48 requests in work from one address (the first of a
  // connection among them).
  InterceptingExample proxy(origin.roots_file(), ExampleStart{"ulimit -Sn 256 && ulimit -Hn 256"});
  ASSERT_NE(proxy.http, 0);
  const std::string authority = "localhost:" + std::to_string(origin.port());
  constexpr int kStreams = 60, kBegun = 48;
  auto window_of = [](std::uint32_t n) { return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)}; };
  struct Case {
    const char* name;
    std::uint32_t first;  // the window first opened; then each piece's size again
    const char* source;
  };
  const Case cases[] = {{"one byte at a time", 1, "127.0.0.6"}, {"read as it comes", 64 * 1024, "127.0.0.7"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelClient client(proxy.http, authority, "\x02h2", c.source);
    ASSERT_TRUE(client.ok());
    std::string heads = h2_start_windows_shut();
    for (int s = 0; s < kStreams; ++s) heads += h2_get(2 * s + 1, authority, "/endless");
    ASSERT_TRUE(client.write(heads));
    H2Reader reader(client);
    std::set<std::uint32_t> begun, refused;
    bool reading = false;
    for (long frames = 0; refused.size() < std::size_t{kStreams - kBegun} && frames < 500'000; ++frames) {
      auto f = reader.next();
      ASSERT_TRUE(f) << begun.size() << " begun, " << refused.size() << " refused";
      ASSERT_NE(f->type, kGoawayFrame);
      if (f->type == kHeadersFrame) begun.insert(f->stream);
      if (f->type == kResetFrame && error_code_of(*f) == 0x7) refused.insert(f->stream);
      // Once every stream that may begin has, the first answer is let
      // through, each piece's size opened again as it arrives.
      std::uint32_t open = 0;
      if (!reading && begun.size() == std::size_t{kBegun}) open = c.first;
      if (f->type == 0 && f->stream == 1 && !f->payload.empty()) open = static_cast<std::uint32_t>(f->payload.size());
      if (open > 0) {
        reading = true;
        ASSERT_TRUE(client.write(h2_frame(8, 0, 1, window_of(open)) + h2_frame(8, 0, 0, window_of(open))));
      }
    }
    EXPECT_EQ(begun.size(), std::size_t{kBegun});
    EXPECT_EQ(refused.size(), std::size_t{kStreams - kBegun});
    EXPECT_TRUE(reading);
  }
}

// A client that announces a window of 0 takes nothing of the answers it
// asks for. Answers short enough to be held whole (64 KiB each) keep their
// requests' places until the client takes them, so forty connections of a
// hundred such streams each begin only what the bound on requests in work
// lets one address begin (half of 512, and each connection's first); the
// rest are refused, and the proxy holds a fixed amount whatever the hard
// limit. Before, each request gave its place back once the origin was done:
// 707 began and were held (the origin's pace decided how many), and each
// stream's place went on to the next.
TEST(ProxyExample, AnswersAClientTakesNothingOfKeepTheirPlaces) {
  ::signal(SIGPIPE, SIG_IGN);
  HighLimitRig rig;
  auto& [origin, proxy, authority] = rig;
  ASSERT_NE(proxy.http, 0);

  constexpr int kConnections = 40, kStreams = 100;
  std::vector<std::unique_ptr<TunnelClient>> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(ask_on_new_tunnel(proxy, authority, "127.0.0.1", kStreams, "/held", h2_start_windows_shut()));
    ASSERT_TRUE(clients.back()) << i;
  }
  expect_answers_held_to_the_bound(proxy, authority, clients, kStreams);
}

// Heads refused for their size take from the connection's allowance as
// resets of requests in work do: each still makes the proxy walk its
// block, so a client that sends them without end (here up to 20,000 short
// heads, each referring some seventy times to one large field of the
// table: far past the bound, or just past it and answered 431) is sent
// GOAWAY (ENHANCE_YOUR_CALM) long before its last, and nothing reached
// the origin.
TEST(ProxyExample, HeadsRefusedForTheirSizeEndTheConnection) {
  ::signal(SIGPIPE, SIG_IGN);
  LoopbackOrigin origin("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
  InterceptingExample proxy;
  ASSERT_NE(proxy.http, 0);
  struct Case {
    const char* name;
    std::size_t references;  // of the 4,000-byte field, in each head
  };
  const Case cases[] = {{"far past the bound (reset)", 70}, {"just past it (431)", 20}};
  constexpr std::uint32_t kHeads = 20000, kBatch = 500;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelClient client(proxy.http, authority, "\x02h2");
    ASSERT_TRUE(client.ok());
    H2Reader reader(client);
    std::uint32_t sent = 0;
    long goaway = -1;
    bool first = true;
    // In batches, each followed by a PING whose answer is waited for: the
    // proxy's answers are read as they come.
    while (sent < kHeads && goaway < 0) {
      std::string batch = first ? h2_start() : std::string();
      for (std::uint32_t i = 0; i < kBatch; ++i, ++sent) {
        std::string block("\x82\x87\x84", 3);
        if (first) block += hpack_indexed_field(4000);
        first = false;
        block += std::string(c.references, '\xbe');
        batch += h2_frame(kHeadersFrame, 0x5, 2 * sent + 1, block);
      }
      std::vector<H2Frame> seen;
      if (!client.write(batch + h2_ping()) || !h2_until_ping_answered(reader, &seen)) {
        goaway = goaway_code(seen);
        break;
      }
    }
    EXPECT_EQ(goaway, 0xb) << sent << " heads sent";
    EXPECT_LT(sent, kHeads);
  }
  EXPECT_EQ(origin.connections(), 0);
}

// curl through the intercepting proxy with 600 HTTP/2 transfers of `path`
// 1 to 600 at the origin, 300 at once, with `options` of its own: what it
// wrote out for each (its `-w`).
std::string curl_600_in_parallel(const InterceptingExample& proxy, unsigned short origin, const std::string& path,
                                 const std::vector<std::string>& options) {
  testing_support::RunOptions run;
  run.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}};
  // Only ends a hang: on a loaded machine the sanitizer build took three
  // minutes for the uploads.
  run.timeout = std::chrono::seconds(520);
  std::vector<std::string> args{
      "/usr/bin/curl",  "-sS", "--max-time", "500",        "--http2", "--parallel",
      "--parallel-max", "300", "--cacert",   proxy.bundle, "--proxy", "http://127.0.0.1:" + std::to_string(proxy.http)};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back("https://localhost:" + std::to_string(origin) + path + "?[1-600]");
  const auto curl = testing_support::run(args, run);
  // Its progress meter goes there too: its errors come last.
  if (count(curl.out, "200 1048576\n") != 600u)
    ADD_FAILURE() << curl.err.substr(curl.err.size() - std::min<std::size_t>(curl.err.size(), 3000));
  return curl.out;
}

// A busy ordinary client under the limit the tests use (1,024
// descriptors): curl with 600 HTTP/2 downloads of 1 MiB through
// interception, 300 at once. Streams past the bound on requests in work
// wait for a place instead of being refused (curl asks again at once and
// gives up after a few refusals), so every download completes.
TEST(ProxyExample, ManyParallelHttp2DownloadsAllComplete) {
  ::signal(SIGPIPE, SIG_IGN);
  quillet::network_proxy::testing::CountingTlsOrigin origin;
  InterceptingExample proxy(origin.roots_file());
  ASSERT_NE(proxy.http, 0);
  ASSERT_FALSE(proxy.bundle.empty());
  const std::string out = curl_600_in_parallel(proxy, origin.port(), "/megabyte",
                                               {"-o", "/dev/null", "-w", "%{http_code} %{size_download}\n"});
  EXPECT_EQ(count(out, "200 1048576\n"), 600u);
}

// The same with a body: 600 uploads of 1 MiB, 300 at once. A stream that
// waits for a place must not take the connection's window from the uploads
// in work beside it (they would never finish, and never free a place), and
// what it received goes back to the window when it is refused. Every one
// completes, and the origin read each body whole.
TEST(ProxyExample, ManyParallelHttp2UploadsAllComplete) {
  ::signal(SIGPIPE, SIG_IGN);
  quillet::network_proxy::testing::CountingTlsOrigin origin;
  InterceptingExample proxy(origin.roots_file());
  ASSERT_NE(proxy.http, 0);
  ASSERT_FALSE(proxy.bundle.empty());
  testing_support::TempDir dir;
  std::string body;
  for (int i = 0; body.size() < (1u << 20); ++i) body += std::to_string(i) + '\n';
  body.resize(1u << 20);
  const std::string upload = dir.write("upload", body);
  std::filesystem::create_directory(dir.path() + "/answers");
  const std::string out = curl_600_in_parallel(proxy, origin.port(), "/digest",
                                               {"-X", "GET", "--data-binary", "@" + upload, "-o",
                                                dir.path() + "/answers/#1", "-w", "%{http_code} %{size_upload}\n"});
  EXPECT_EQ(count(out, "200 1048576\n"), 600u);
  const std::string digest = quillet::network_proxy::sha256_hex(body);
  int same = 0;
  for (int i = 1; i <= 600; ++i) same += read_file(dir.path() + "/answers/" + std::to_string(i)) == digest;
  EXPECT_EQ(same, 600);
}

// The example's descriptors once it serves (its port takes connections
// before its workers are made: an answer comes once they are) and is idle,
// its two listeners its only sockets.
std::size_t idle_descriptors(unsigned short port, pid_t pid) {
  const std::string served = http_exchange(port, "GET /\r\n");
  EXPECT_EQ(served.rfind("HTTP/1.1 400", 0), 0u) << served;
  wait_until([&] { return open_sockets(pid) == 2; });
  EXPECT_EQ(open_sockets(pid), 2u);
  return open_descriptors(pid);
}

// Back to what it held idle: the listeners, its threads' own, nothing kept.
void expect_back_to_idle(pid_t pid, std::size_t idle) {
  wait_until([&] { return open_descriptors(pid) == idle; });
  EXPECT_EQ(open_descriptors(pid), idle);
  EXPECT_EQ(open_sockets(pid), 2u);
}

// Clients that leave uploads the origin takes none of, over each road:
// through interception over HTTP/1.1 and over HTTP/2, and plain over
// HTTP/1.1. The proxy runs in limited mode, where only GET, HEAD and
// OPTIONS go out: the uploads are GETs with bodies, which go out as any
// upload does; a POST gets the proxy's own refusal, and the HTTP/2
// connection drops the rest of its body as it comes. Over HTTP/1.1 nothing
// of such a client can be seen: its body fills the buffers between it and
// the origin, and its end of stream waits behind it. The upstream's
// deadline for taking the body ends those exchanges, and a client still
// there gets 502 for its upload. Then the proxy holds the descriptors it
// held before the clients came: its two listeners and its threads' own, no
// connection kept for the origin (one whose request body was not all sent
// is never kept). Over HTTP/2 the connection's end gives everything back
// at once.
TEST(ProxyExample, StuckUploadsLeaveNoDescriptorsBehind) {
  ::signal(SIGPIPE, SIG_IGN);
  quillet::network_proxy::testing::CountingTlsOrigin origin;
  BlackHole hole;
  InterceptingExample proxy(origin.roots_file(), ExampleStart{.options = "--upstream-deadlines 30000,2000,30000"});
  ASSERT_NE(proxy.http, 0);
  const pid_t pid = proxy.child->pid();
  const std::string authority = "localhost:" + std::to_string(origin.port());
  const std::string plain = "127.0.0.1:" + std::to_string(hole.port);
  const std::size_t idle = idle_descriptors(proxy.http, pid);

  const std::string piece(1 << 16, 'u');
  const std::string upload_head = " HTTP/1.1\r\nContent-Length: 1073741824\r\nHost: ";
  // Intercepted HTTP/1.1: the body sent until the connection takes no more.
  auto tunnel = std::make_unique<TunnelClient>(proxy.http, authority, "\x08http/1.1");
  ASSERT_TRUE(tunnel->ok());
  tunnel->limit_sends(1);
  ASSERT_TRUE(tunnel->write("GET /stuck" + upload_head + authority + "\r\n\r\n"));
  while (tunnel->write(piece)) {}
  // Intercepted HTTP/2: three uploads with a piece of their bodies each,
  // and a POST refused with its body still to come.
  auto h2 = std::make_unique<TunnelClient>(proxy.http, authority, "\x02h2");
  ASSERT_TRUE(h2->ok());
  auto head = [&](std::uint32_t stream, char method) {
    std::string block{method, '\x87', '\x04', static_cast<char>(6)};
    block += "/stuck";
    block += '\x01';
    block += static_cast<char>(authority.size());
    block += authority;
    return h2_frame(kHeadersFrame, 0x4, stream, block);  // END_HEADERS: a body follows
  };
  std::string frames = h2_start();
  constexpr std::uint8_t kDataFrame = 0;
  for (std::uint32_t stream : {1u, 3u, 5u}) {
    frames += head(stream, '\x82') + h2_frame(kDataFrame, 0, stream, piece.substr(0, 16384));  // GET
  }
  frames += head(7, '\x83') + h2_frame(kDataFrame, 0, 7, piece.substr(0, 8192));  // POST
  ASSERT_TRUE(h2->write(frames));
  // Plain HTTP/1.1, one client that leaves and one that stays.
  auto plain_upload = [&] {
    const int fd = connect_loopback(proxy.http);
    const timeval bound{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    send_text(fd, "GET http://" + plain + "/stuck" + upload_head + plain + "\r\n\r\n");
    while (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) > 0) {}
    return fd;
  };
  const int leaving = plain_upload();
  const int staying = plain_upload();
  wait_until([&] { return origin.stuck() == 4 && hole.connections == 2; });
  EXPECT_EQ(origin.stuck(), 4);
  EXPECT_EQ(hole.connections, 2);

  tunnel.reset();
  h2.reset();
  ::close(leaving);
  // A hang fails the test instead of holding it.
  const timeval patience{120, 0};
  ::setsockopt(staying, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  std::string answer;
  char c;
  while (answer.find("\r\n") == std::string::npos && ::recv(staying, &c, 1, 0) == 1) answer += c;
  EXPECT_EQ(answer.rfind("HTTP/1.1 502 ", 0), 0u) << answer;
  ::close(staying);

  expect_back_to_idle(pid, idle);
}

// Clients that leave once an origin has sent their answer's head, the
// origin then taking nothing more of the upload and sending nothing more of
// the answer: an intercepted HTTP/1.1 upload, a plain HTTP/1.1 upload and a
// plain GET. The answer's deadline is far away: only noticing the clients'
// leaving frees anything within this test. Their connections, the
// origins', and the requests' places all go: the proxy comes back to the
// descriptors it held before. A client that stays, reading an answer that
// comes slowly, has it whole.
TEST(ProxyExample, ClientsLeavingAfterAnAnswersHeadLeaveNoDescriptorsBehind) {
  ::signal(SIGPIPE, SIG_IGN);
  quillet::network_proxy::testing::CountingTlsOrigin origin;
  HeadThenStall stalling;
  InterceptingExample proxy(origin.roots_file(), ExampleStart{.options = "--upstream-deadlines 30000,600000,30000"});
  ASSERT_NE(proxy.http, 0);
  const pid_t pid = proxy.child->pid();
  const std::string authority = "localhost:" + std::to_string(origin.port());
  const std::string plain = "127.0.0.1:" + std::to_string(stalling.port);
  const std::size_t idle = idle_descriptors(proxy.http, pid);

  const std::string piece(1 << 16, 'u');
  const std::string upload_head = " HTTP/1.1\r\nContent-Length: 1073741824\r\nHost: ";
  // Intercepted HTTP/1.1: the body sent until the connection takes no
  // more, and the answer's head arrived, left unread. (A client that has
  // read all it was sent ends its connection behind the body it could not
  // send, which nothing then takes: its leaving cannot be seen.)
  auto tunnel = std::make_unique<TunnelClient>(proxy.http, authority, "\x08http/1.1");
  ASSERT_TRUE(tunnel->ok());
  tunnel->limit_sends(1);
  ASSERT_TRUE(tunnel->write("GET /early" + upload_head + authority + "\r\n\r\n"));
  while (tunnel->write(piece)) {}
  EXPECT_TRUE(tunnel->answer_waiting(120));
  EXPECT_EQ(origin.early(), 1);

  const timeval patience{120, 0};  // a hang fails the test instead of holding it
  auto read_head = [&](int fd) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
    return head;
  };
  // Plain HTTP/1.1: an upload sent until the connection takes no more, and
  // a GET.
  const int uploading = connect_loopback(proxy.http);
  const timeval bound{1, 0};
  ::setsockopt(uploading, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  send_text(uploading, "GET http://" + plain + "/early" + upload_head + plain + "\r\n\r\n");
  while (::send(uploading, piece.data(), piece.size(), MSG_NOSIGNAL) > 0) {}
  const std::string upload_answer = read_head(uploading);
  EXPECT_EQ(upload_answer.rfind("HTTP/1.1 200 ", 0), 0u) << upload_answer;
  const int getting = connect_loopback(proxy.http);
  send_text(getting, "GET http://" + plain + "/early HTTP/1.1\r\nHost: " + plain + "\r\n\r\n");
  const std::string get_answer = read_head(getting);
  EXPECT_EQ(get_answer.rfind("HTTP/1.1 200 ", 0), 0u) << get_answer;
  // And one that stays for a slow answer, asked before the others leave.
  const int staying = connect_loopback(proxy.http);
  send_text(staying, "GET http://" + plain + "/slow HTTP/1.1\r\nHost: " + plain + "\r\n\r\n");
  wait_until([&] { return stalling.heads == 3; });
  EXPECT_EQ(stalling.heads, 3);

  tunnel.reset();
  ::close(uploading);
  ::close(getting);
  ::setsockopt(staying, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  std::string slow;
  char buf[4096];
  for (ssize_t n; (n = ::recv(staying, buf, sizeof buf, 0)) > 0;) {
    slow.append(buf, static_cast<std::size_t>(n));
    const auto end = slow.find("\r\n\r\n");
    if (end != std::string::npos && slow.size() - (end + 4) >= 8192) break;
  }
  const auto body_at = slow.find("\r\n\r\n");
  ASSERT_NE(body_at, std::string::npos) << slow;
  EXPECT_EQ(slow.rfind("HTTP/1.1 200 ", 0), 0u) << slow.substr(0, body_at);
  std::string expected;
  for (int i = 0; i < 8; ++i) expected += std::string(1024, static_cast<char>('a' + i));
  EXPECT_EQ(slow.substr(body_at + 4), expected);
  ::close(staying);

  expect_back_to_idle(pid, idle);
}

// ---- request bodies and the connection's window ---------------------------

constexpr std::uint8_t kDataFrame = 0, kWindowUpdateFrame = 8;

// A request head for `path` at `authority` in one HEADERS frame (the GET of
// limited mode: only GET, HEAD and OPTIONS go out), its body to follow.
std::string h2_head_with_body(std::uint32_t stream, const std::string& authority, const std::string& path) {
  std::string block("\x82\x87\x04", 3);
  block += static_cast<char>(path.size());
  block += path;
  block += '\x01';
  block += static_cast<char>(authority.size());
  block += authority;
  return h2_frame(kHeadersFrame, 0x4, stream, block);  // END_HEADERS alone
}

// What the proxy lets a client send, as a client keeps count of it: the
// connection's window and each stream's, from their start (65,535 bytes:
// the proxy announces no other) and the WINDOW_UPDATE frames read.
struct H2Windows {
  std::int64_t connection = 65535;
  std::map<std::uint32_t, std::int64_t> streams;
  std::int64_t& of(std::uint32_t stream) { return streams.try_emplace(stream, 65535).first->second; }
  void take(const H2Frame& f) {
    if (f.type != kWindowUpdateFrame || f.payload.size() != 4) return;
    const std::int64_t increment = error_code_of(f) & 0x7fffffff;
    if (f.stream == 0) {
      connection += increment;
    } else {
      of(f.stream) += increment;
    }
  }
  // The most of a body a client may send on `stream` now.
  std::size_t room(std::uint32_t stream) {
    return static_cast<std::size_t>(std::max<std::int64_t>(0, std::min(connection, of(stream))));
  }
  void sent(std::uint32_t stream, std::size_t n) {
    connection -= static_cast<std::int64_t>(n);
    of(stream) -= static_cast<std::int64_t>(n);
  }
};

// Sends as much of `body` on `stream` as the windows let through now, in
// DATA frames of at most 16 KiB, the last one ending the stream when it
// carries the body's end; returns how much went.
std::size_t h2_send_body(TunnelClient& client, H2Windows& windows, std::uint32_t stream, std::string_view body) {
  std::size_t sent = 0;
  std::string frames;
  while (sent < body.size()) {
    const std::size_t n = std::min({windows.room(stream), std::size_t{16384}, body.size() - sent});
    if (n == 0) break;
    frames += h2_frame(kDataFrame, sent + n == body.size() ? 0x1 : 0x0, stream, body.substr(sent, n));
    windows.sent(stream, n);
    sent += n;
  }
  if (!frames.empty()) { EXPECT_TRUE(client.write(frames)); }
  return sent;
}

// An upload on `stream` of a tunnel whose HTTP/2 preface is out: the body
// sent as the proxy opens the windows, then the answer's body read to its
// end. Nothing when the stream was reset or the connection went silent (a
// window that never reopens) or ended.
std::optional<std::string> h2_upload(TunnelClient& client, H2Reader& reader, H2Windows& windows, std::uint32_t stream,
                                     const std::string& authority, const std::string& path, std::string_view body) {
  EXPECT_TRUE(client.write(h2_head_with_body(stream, authority, path)));
  std::size_t sent = 0;
  std::string answer;
  for (;;) {
    if (sent < body.size()) sent += h2_send_body(client, windows, stream, body.substr(sent));
    auto f = reader.next();
    if (!f || f->type == kGoawayFrame) return std::nullopt;
    windows.take(*f);
    if (f->stream != stream) continue;
    if (f->type == kResetFrame) return std::nullopt;
    if (f->type == kDataFrame) answer += f->payload;
    if ((f->type == kDataFrame || f->type == kHeadersFrame) && (f->flags & 0x1)) return answer;
  }
}

// An intercepting proxy of 256 descriptors in front of an origin that
// hashes what it reads, and a 200,000-byte upload with its digest.
struct UploadRig {
  quillet::network_proxy::testing::CountingTlsOrigin origin;
  InterceptingExample proxy{origin.roots_file(), ExampleStart{"ulimit -Sn 64 && ulimit -Hn 256"}};
  std::string authority = "localhost:" + std::to_string(origin.port());
  std::string body = numbered_body(200000);
  std::string digest = quillet::network_proxy::sha256_hex(body);

  UploadRig() { ::signal(SIGPIPE, SIG_IGN); }

  static std::string numbered_body(std::size_t size) {
    std::string body;
    for (int i = 0; body.size() < size; ++i) body += std::to_string(i) + ',';
    body.resize(size);
    return body;
  }
};

// Bodies that the proxy received and will never pass on give their bytes
// back to the connection's window, however they were dropped: an upload
// the client cancels while its request is under way (as a browser does when
// the user stops it), sent as far as the windows let it; and an upload that
// waited for a place (the process at its bound beside first requests, a
// limit of 256 descriptors) with its whole window sent, refused after its
// wait. The next upload on the same connection then completes, its digest
// the origin's.
TEST(ProxyExample, DroppedUploadsGiveTheirWindowBack) {
  UploadRig rig;
  auto& [origin, proxy, authority, body, digest] = rig;
  ASSERT_NE(proxy.http, 0);

  struct Case {
    const char* name;
    bool waits;  // the dropped upload waits for a place, else it is cancelled under way
  };
  for (const Case c : {Case{"cancelled under way", false}, Case{"refused after its wait", true}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<TunnelClient>> holders;
    if (c.waits) { ASSERT_TRUE(fill_share_beside_first(proxy, authority, holders)); }
    TunnelClient client(proxy.http, authority, "\x02h2", "127.0.0.4");
    ASSERT_TRUE(client.ok());
    H2Reader reader(client);
    H2Windows windows;
    ASSERT_TRUE(client.write(h2_start()));
    std::uint32_t stream = 1;
    if (!c.waits) {
      // Each with all the windows let through, cancelled right behind it:
      // what its request had not yet passed on is dropped.
      for (int round = 0; round < 4; ++round, stream += 2) {
        ASSERT_TRUE(client.write(h2_head_with_body(stream, authority, "/digest")));
        h2_send_body(client, windows, stream, body);
        std::vector<H2Frame> seen;
        ASSERT_TRUE(client.write(h2_reset(stream) + h2_ping()));
        ASSERT_TRUE(h2_until_ping_answered(reader, &seen));
        for (const auto& f : seen) windows.take(f);
      }
    } else {
      // The connection's first request holds a place; the upload waits
      // with its whole window sent, and is refused.
      const int stuck = origin.stuck();
      ASSERT_TRUE(client.write(h2_get(stream, authority, "/stuck")));
      wait_until([&] { return origin.stuck() == stuck + 1; });
      ASSERT_EQ(origin.stuck(), stuck + 1);
      stream += 2;
      ASSERT_TRUE(client.write(h2_head_with_body(stream, authority, "/digest")));
      EXPECT_EQ(h2_send_body(client, windows, stream, body), 65535u);
      bool refused = false;
      while (auto f = reader.next()) {
        windows.take(*f);
        if (f->stream == stream && f->type == kResetFrame) {
          refused = error_code_of(*f) == 0x7;
          break;
        }
      }
      ASSERT_TRUE(refused);
      stream += 2;
      holders.clear();
      wait_until([&] { return origin.streaming() == 0; });
    }
    EXPECT_EQ(h2_upload(client, reader, windows, stream, authority, "/digest", body), digest);
  }
}

// A connection has one first request. With the process at its bound on
// requests in work (each its connection's first: a limit of 256, so 96 in
// all, 64 beside first requests), six HTTP/2 connections from three
// addresses each ask for thirty answers that never end: every stream
// waits. When the first requests leave, only one stream of each of the six
// takes a place as its connection's first; the rest are held to the share
// beside first requests, and a newcomer's one request is served, over the
// front end and through interception.
TEST(ProxyExample, StreamsThatWaitedAreNotAllTheirConnectionsFirst) {
  ::signal(SIGPIPE, SIG_IGN);
  quillet::network_proxy::testing::CountingTlsOrigin first_origin, waited_origin;
  testing_support::TempDir dir;
  InterceptingExample proxy(
      dir.write("roots.pem", read_file(first_origin.roots_file()) + read_file(waited_origin.roots_file())),
      ExampleStart{"ulimit -Sn 64 && ulimit -Hn 256"});
  ASSERT_NE(proxy.http, 0);
  const std::string first_authority = "localhost:" + std::to_string(first_origin.port());
  const std::string waited_authority = "localhost:" + std::to_string(waited_origin.port());

  // Every place taken by first requests, of two clients (one client alone
  // is held to three quarters of the places).
  std::vector<std::unique_ptr<TunnelClient>> firsts;
  for (int i = 0; i < 96; ++i) {
    firsts.push_back(ask_on_new_tunnel(proxy, first_authority, i % 2 == 0 ? "127.0.0.5" : "127.0.0.7", 1));
    ASSERT_TRUE(firsts.back()) << i;
  }
  wait_until([&] { return first_origin.streaming() == 96; });
  ASSERT_EQ(first_origin.streaming(), 96);

  std::vector<std::unique_ptr<TunnelClient>> waiting;
  for (const std::string source : {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3", "127.0.0.4", "127.0.0.4"}) {
    waiting.push_back(ask_on_new_tunnel(proxy, waited_authority, source, 30));
    ASSERT_TRUE(waiting.back()) << source;
    // Every head taken in: its stream waits, or was refused at once.
    H2Reader reader(*waiting.back());
    ASSERT_TRUE(waiting.back()->write(h2_ping()));
    ASSERT_TRUE(h2_until_ping_answered(reader));
  }
  EXPECT_EQ(waited_origin.streaming(), 0);

  firsts.clear();
  wait_until([&] { return first_origin.streaming() == 0; });
  // At least the share beside first requests is taken by the streams that
  // waited.
  wait_until([&] { return waited_origin.streaming() >= 64; });
  LoopbackOrigin plain("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  const std::string plain_target = "127.0.0.1:" + std::to_string(plain.port());
  EXPECT_EQ(status_line(http_exchange(proxy.http, "GET http://" + plain_target + "/ HTTP/1.1\r\nHost: " + plain_target +
                                                      "\r\nConnection: close\r\n\r\n")),
            "HTTP/1.1 200 OK");
  EXPECT_EQ(curl_through(proxy, "https://" + first_authority + "/", "127.0.0.6"), "ok|200");
  EXPECT_LE(waited_origin.streaming(), 64 + 6);
  std::printf("%d streams that waited took a place\n", waited_origin.streaming());
}

// ---- what intercepted connections that ask nothing hold ------------------

// A tunnel the proxy intercepts whose client sends the first two bytes of
// a TLS record and nothing more; -1 when the tunnel was not opened.
int open_unfinished_handshake(unsigned short proxy, const std::string& authority) {
  const int fd = connect_loopback(proxy);
  if (fd < 0) return -1;
  send_text(fd, "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
  if (head.rfind("HTTP/1.1 200", 0) != 0) {
    ::close(fd);
    return -1;
  }
  send_text(fd, std::string("\x16\x03", 2));
  return fd;
}

// Whether the proxy has closed the connection (its end of stream waits).
bool closed_by_peer(int fd) {
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// This process's descriptor limit raised to its hard one while it lives,
// for tests that open thousands of tunnels; `enough`: it reaches `needed`.
struct RaisedDescriptorLimit {
  explicit RaisedDescriptorLimit(rlim_t needed) {
    ::getrlimit(RLIMIT_NOFILE, &own);
    enough = own.rlim_max >= needed;
    const rlimit raised{own.rlim_max, own.rlim_max};
    ::setrlimit(RLIMIT_NOFILE, &raised);
  }
  ~RaisedDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &own); }
  RaisedDescriptorLimit(const RaisedDescriptorLimit&) = delete;
  RaisedDescriptorLimit& operator=(const RaisedDescriptorLimit&) = delete;
  rlimit own{};
  bool enough = false;
};

// Intercepted connections that never finish their handshake hold a fixed
// amount each, and their number is held to a fixed figure (4,096) however
// high the descriptor limit is raised: past it a new connection takes the
// place of the oldest one that has not finished its handshake, which is
// closed. A client opening 4,200 of them under a hard limit of 20,000 has
// its oldest 104 closed, the proxy's resident size stays within a fixed
// bound, and another client is served through interception.
TEST(ProxyExample, UnfinishedHandshakesHoldAFixedAmountWhateverTheHardLimit) {
  ::signal(SIGPIPE, SIG_IGN);
  constexpr int kTunnels = 4200, kMostConnections = 4096;
  const RaisedDescriptorLimit limit(kTunnels + 512);
  if (!limit.enough) GTEST_SKIP() << "this process may open only " << limit.own.rlim_max << " descriptors";

  HighLimitRig rig;
  auto& [origin, proxy, authority] = rig;
  ASSERT_NE(proxy.http, 0);
  ASSERT_EQ(curl_through(proxy, "https://" + authority + "/", "127.0.0.2"), "ok|200");
  const long idle = status_kib(proxy.child->pid(), "VmRSS");

  std::vector<int> tunnels;
  struct Close {
    std::vector<int>& fds;
    ~Close() {
      for (int fd : fds) ::close(fd);
    }
  } close_all{tunnels};
  for (int i = 0; i < kTunnels; ++i) {
    tunnels.push_back(open_unfinished_handshake(proxy.http, authority));
    ASSERT_GE(tunnels.back(), 0) << i;
  }
  const int past = kTunnels - kMostConnections;
  auto closed_of_first = [&](int n) {
    return static_cast<int>(std::count_if(tunnels.begin(), tunnels.begin() + n, closed_by_peer));
  };
  // The oldest are closed (the connections are spread over the proxy's
  // threads, so the order they began in may differ a little from the
  // order they were opened in).
  wait_until([&] { return closed_of_first(kTunnels) == past; });
  EXPECT_EQ(closed_of_first(kTunnels), past);
  EXPECT_EQ(closed_of_first(2 * past), past);
  const long held = status_kib(proxy.child->pid(), "VmRSS");
  EXPECT_EQ(curl_through(proxy, "https://" + authority + "/", "127.0.0.2"), "ok|200");
  // Well under what a copy of the trust bundle for each cost (some 300 KiB
  // each in the release build, beside what the sanitizer adds to each),
  // and fixed: the README gives the release build's figure.
  EXPECT_LT(held - idle, kMostConnections * 200L) << idle << " KiB idle";
  std::printf("resident %ld KiB idle, %ld KiB with %d unfinished handshakes (%ld KiB each)\n", idle, held,
              kMostConnections, (held - idle) / kMostConnections);
}

// The most the intercepted connections whose client takes nothing can make
// the proxy hold, in KiB, as the README states it: the release build's
// figure, and the sanitizer build's (its shadow memory and the red zones
// around every allocation come beside it).
#if defined(__SANITIZE_ADDRESS__)
constexpr long kHeldForClientsTakingNothingKiB = 1024L * 1024;
#else
constexpr long kHeldForClientsTakingNothingKiB = 700L * 1024;
#endif

// As many intercepted HTTP/2 connections as are served at once (4,096),
// from one client that asks for two answers of 64 KiB on each and takes
// nothing (a window of 0), under a hard descriptor limit of 20,000: at
// most 512 answers begin (each held whole, its request keeping its place),
// the rest are refused, the proxy's peak size stays within the README's
// fixed total, and a newcomer from another address is served, the oldest
// of the connections closed for it: its answers wait on its client alone.
// Before, each answer gave its place back once the origin was done, 100
// streams a connection held theirs, and some 25 to 40 GiB was in reach;
// and a connection with an answer untaken counted as at work for good, so
// the newcomer was refused.
TEST(ProxyExample, AsManyConnectionsAsServedTakingNothingHoldAFixedTotal) {
  ::signal(SIGPIPE, SIG_IGN);
  constexpr int kConnections = 4096, kStreams = 2;
  const RaisedDescriptorLimit limit(kConnections + 1024);
  if (!limit.enough) GTEST_SKIP() << "this process may open only " << limit.own.rlim_max << " descriptors";

  HighLimitRig rig;
  auto& [origin, proxy, authority] = rig;
  ASSERT_NE(proxy.http, 0);
  ASSERT_EQ(curl_through(proxy, "https://" + authority + "/", "127.0.0.2"), "ok|200");
  const long idle = status_kib(proxy.child->pid(), "VmRSS");

  std::vector<std::unique_ptr<TunnelClient>> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(ask_on_new_tunnel(proxy, authority, "127.0.0.1", kStreams, "/held", h2_start_windows_shut()));
    ASSERT_TRUE(clients.back()) << i;
  }
  const auto [begun, refused] = decide_every_stream(clients, kStreams);
  EXPECT_LE(begun, 512);

  EXPECT_EQ(curl_through(proxy, "https://" + authority + "/", "127.0.0.2"), "ok|200");
  wait_until([&] { return clients.front()->closed_by_proxy(); });
  EXPECT_TRUE(clients.front()->closed_by_proxy());
  const long peak = status_kib(proxy.child->pid(), "VmHWM");
  EXPECT_LT(peak, kHeldForClientsTakingNothingKiB) << begun << " answers begun";
  std::printf("%d answers begun and held, %d refused; resident %ld KiB idle, peak %ld KiB (%ld KiB a connection)\n",
              begun, refused, idle, peak, (peak - idle) / kConnections);
}

// The proxy's own answers hold places as an origin's do until they are out:
// one client that leaves one such answer untaken (a 400 "host mismatch",
// its window 0; no origin asked) on as many intercepted connections as its
// share of the places and of the waiting room hold (384 and 256 of one
// address, under a hard descriptor limit of 20,000) holds that share, not
// every place, and a newcomer from another address is served. Every stream
// is taken in (its place taken, or waiting) before the newcomer comes.
TEST(ProxyExample, OneClientsUntakenAnswersLeaveOthersAPlace) {
  ::signal(SIGPIPE, SIG_IGN);
  constexpr int kConnections = 384 + 256, kSureToBegin = 256;
  const RaisedDescriptorLimit limit(kConnections + 1024);
  if (!limit.enough) GTEST_SKIP() << "this process may open only " << limit.own.rlim_max << " descriptors";

  HighLimitRig rig;
  auto& [origin, proxy, authority] = rig;
  ASSERT_NE(proxy.http, 0);
  const std::string elsewhere = "elsewhere.test:" + std::to_string(origin.port());

  std::vector<std::unique_ptr<TunnelClient>> holders;
  for (int i = 0; i < kConnections; ++i) {
    auto holder = std::make_unique<TunnelClient>(proxy.http, authority, "\x02h2", "127.0.0.1");
    ASSERT_TRUE(holder->ok()) << i;
    ASSERT_TRUE(holder->write(h2_start_windows_shut() + h2_get(1, elsewhere) + h2_ping())) << i;
    holders.push_back(std::move(holder));
  }
  // Every stream taken in; the first connections' answers, which came
  // before any bound was reached, have begun and hold their places.
  int begun = 0;
  for (int i = 0; i < kConnections; ++i) {
    H2Reader reader(*holders[i]);
    std::vector<H2Frame> seen;
    ASSERT_TRUE(h2_until_ping_answered(reader, &seen)) << i;
    if (i >= kSureToBegin) continue;
    const auto is_answer = [](const H2Frame& f) { return f.type == kHeadersFrame && f.stream == 1; };
    bool answered = std::any_of(seen.begin(), seen.end(), is_answer);
    while (!answered) {
      auto f = reader.next();
      ASSERT_TRUE(f && f->type != kResetFrame && f->type != kGoawayFrame) << i;
      answered = is_answer(*f);
    }
    ++begun;
  }
  EXPECT_EQ(begun, kSureToBegin);
  EXPECT_EQ(origin.accepted(), 0);

  EXPECT_EQ(curl_through(proxy, "https://" + authority + "/", "127.0.0.2"), "ok|200");
}
// ---- tunnels and the clients that open them ---------------------------------

// The example under a limit of 256 descriptors: 16 tunnels open at once,
// 8 of one client.
Started start_with_256_descriptors(const std::string& more_options = {}) {
  Started s;
  s.child = std::make_unique<testing_support::Child>(std::vector<std::string>{
      "/bin/sh", "-c", "ulimit -n 256 && exec \"$0\" --allow-local-binding --allow 127.0.0.1 " + more_options,
      EXAMPLE_BINARY});
  auto http = s.child->read_line();
  auto socks = s.child->read_line();
  EXPECT_TRUE(http && socks);
  if (http) s.http = port_from(*http);
  if (socks) s.socks = port_from(*socks);
  wait_until([&] { return port_accepts(s.http) && port_accepts(s.socks); });
  return s;
}

// A tunnel from `source` to 127.0.0.1:`target` through the HTTP front end's
// CONNECT or, with `socks`, a SOCKS5 CONNECT: the client's descriptor once
// the proxy said the tunnel is open, else -1. A proxy that says nothing
// within `patience` milliseconds leaves it unopened too; the descriptor
// then goes to `*waiting` when given, else it is closed (the client left).
int open_tunnel(const Started& s, bool socks, unsigned short target, const std::string& source = "127.0.0.1",
                int patience = -1, int* waiting = nullptr) {
  const int fd = TunnelClient::connect_from(source, socks ? s.socks : s.http, 0);
  if (fd < 0) return -1;
  // Only ends a hang: a tunnel past its client's share waits up to 30 s.
  const timeval hang{120, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &hang, sizeof hang);
  if (socks) {
    std::string request("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
    request += static_cast<char>(target >> 8);
    request += static_cast<char>(target & 0xFF);
    send_text(fd, request);
  } else {
    const std::string authority = "127.0.0.1:" + std::to_string(target);
    send_text(fd, "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
  }
  // A SOCKS5 proxy names the method it chose at once, whatever becomes of
  // the CONNECT.
  char method[2] = {};
  const bool greeted = !socks || (::recv(fd, method, sizeof method, MSG_WAITALL) == 2 && method[1] == 0);
  pollfd p{fd, POLLIN, 0};
  bool open = false;
  if (greeted && (patience < 0 || ::poll(&p, 1, patience) == 1)) {
    if (socks) {
      // The reply with an IPv4 address.
      char reply[10];
      open = ::recv(fd, reply, sizeof reply, MSG_WAITALL) == 10 && reply[1] == 0;
    } else {
      std::string head;
      char c;
      while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
      open = head.rfind("HTTP/1.1 200", 0) == 0;
    }
  } else if (greeted && waiting) {
    *waiting = fd;
    return -1;
  }
  if (!open) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A GET through a tunnel of its own from `source` to an origin that
// answers and closes: the answer's last two bytes, or what went wrong.
std::string get_through_tunnel(const Started& s, bool socks, unsigned short origin, const std::string& source) {
  const int fd = open_tunnel(s, socks, origin, source);
  if (fd < 0) return "not opened";
  send_text(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin) + "\r\n\r\n");
  const std::string answer = answer_of(fd);
  ::close(fd);
  return answer.substr(answer.size() >= 2 ? answer.size() - 2 : 0);
}

// One client opens tunnels (CONNECT and SOCKS5 alike) to an origin that
// accepts and stays silent, many more than its share, under a limit of 256
// descriptors that some sixty such tunnels would use up: its share one
// after another, each left once the proxy said it is open, then seventy
// more at once, each left once it is open or when the client tires of
// waiting. Another client's tunnels of both kinds are served, and once the
// lingers are over the proxy holds what it held idle. Before, each tunnel
// was held for good (the origin's side half closed, waiting for an end
// that never came): they took every descriptor, and the other client was
// refused.
TEST(ProxyExample, TunnelsWhoseClientsLeftAreClosedAfterALinger) {
  ::signal(SIGPIPE, SIG_IGN);
  BlackHole hole;
  LoopbackOrigin origin("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  Started s = start_with_256_descriptors();
  const pid_t pid = s.child->pid();
  // Each road taken once first, so that what it opens for good (a
  // worker's own) is in the count of the idle proxy.
  for (const bool socks : {false, true}) EXPECT_EQ(get_through_tunnel(s, socks, origin.port(), "127.0.0.1"), "ok");
  wait_until([&] { return open_sockets(pid) == 2; });
  const std::size_t idle = open_descriptors(pid);

  constexpr int kShare = 8, kMore = 70;
  for (int i = 0; i < kShare; ++i) {
    const int fd = open_tunnel(s, i % 2 == 1, hole.port, "127.0.0.2");
    ASSERT_GE(fd, 0) << i;
    ::close(fd);
  }
  std::vector<std::thread> leaving;
  for (int i = 0; i < kMore; ++i) {
    leaving.emplace_back([&, i] {
      const int fd = open_tunnel(s, i % 2 == 1, hole.port, "127.0.0.2", 2000);
      if (fd >= 0) ::close(fd);
    });
  }
  for (auto& t : leaving) t.join();

  for (const bool socks : {false, true}) {
    EXPECT_EQ(get_through_tunnel(s, socks, origin.port(), "127.0.0.1"), "ok") << (socks ? "socks" : "connect");
  }
  wait_until([&] { return open_descriptors(pid) <= idle; });
  EXPECT_LE(open_descriptors(pid), idle);
  s.child->kill(SIGTERM);
  EXPECT_EQ(s.child->read_line(), "stopped");
}

// Under a limit of 256 descriptors, 16 tunnels at once, 8 of one client:
// a client at its share has its next tunnels (CONNECT and SOCKS5) wait, not
// refused, until tunnels of its own end, while another client's are opened
// at once; and a client asking for more at once than its share has every
// one served in turn (twenty downloads, each through a tunnel of its own).
TEST(ProxyExample, TunnelsPastAClientsShareWaitForAPlace) {
  ::signal(SIGPIPE, SIG_IGN);
  BlackHole hole;
  Started s = start_with_256_descriptors();

  std::vector<int> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(open_tunnel(s, i % 2 == 1, hole.port));
    ASSERT_GE(held.back(), 0) << i;
  }
  std::array<int, 2> waiting{-1, -1};
  for (const bool socks : {false, true}) {
    EXPECT_LT(open_tunnel(s, socks, hole.port, "127.0.0.1", 1000, &waiting[socks]), 0);
    ASSERT_GE(waiting[socks], 0) << (socks ? "socks" : "connect") << ": past the share, answered at once";
  }
  const int other = open_tunnel(s, true, hole.port, "127.0.0.2");
  EXPECT_GE(other, 0);
  // Two of the client's own end (their linger over): the waiting ones are opened.
  for (int i = 0; i < 2; ++i) {
    ::close(held.back());
    held.pop_back();
  }
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(waiting[0], &c, 1, 0) == 1) head += c;
  EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
  char reply[10] = {};
  EXPECT_EQ(::recv(waiting[1], reply, sizeof reply, MSG_WAITALL), 10);
  EXPECT_EQ(reply[1], 0);
  for (int fd : waiting) ::close(fd);
  if (other >= 0) ::close(other);
  for (int fd : held) ::close(fd);

  LoopbackOrigin origin("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  constexpr int kDownloads = 20;
  std::vector<std::future<std::string>> downloads;
  for (int i = 0; i < kDownloads; ++i) {
    downloads.push_back(std::async(std::launch::async,
                                   [&, i] { return get_through_tunnel(s, i % 2 == 1, origin.port(), "127.0.0.3"); }));
  }
  for (auto& d : downloads) EXPECT_EQ(d.get(), "ok");
  s.child->kill(SIGTERM);
  EXPECT_EQ(s.child->read_line(), "stopped");
}

// Writes to `fd` until the proxy takes no more (the tunnel's far side
// reads nothing), at most 64 MiB; then the client leaves. The bound on the
// wait for room only ends the writing: a proxy that still reads goes on
// to see the client's end.
void fill_then_leave(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  const std::string chunk(64 * 1024, 'x');
  for (std::size_t sent = 0; sent < (64u << 20);) {
    const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN) break;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 2000) == 0) break;
  }
  ::close(fd);
}

// Clients whose tunnels' origin reads nothing: each writes until the
// proxy stops taking its bytes and then leaves. The proxy then waits on
// the origin's side for room to write and never looks at the client's
// side again; the client's end of stream waits behind the bytes nobody
// takes, so the linger never starts and the tunnel (both sockets, two
// pipes, its place) was held for good: two loopback addresses held every
// tunnel place that way under a limit of 256 (16 tunnels, 8 of one
// client), and another client's CONNECT and SOCKS5 CONNECT got 503 and
// reply 1 after their 30 s wait, for good. The origin's side taking
// nothing for the stall deadline (1 s here) closes the tunnel: the proxy
// holds again what it held idle, and the other client is served.
TEST(ProxyExample, TunnelsWhoseClientsLeftWhileTheOriginReadsNothingAreClosed) {
  ::signal(SIGPIPE, SIG_IGN);
  BlackHole hole;
  Started s = start_with_256_descriptors("--upstream-deadlines 30000,60000,30000,1000");
  const std::size_t idle = open_sockets(s.child->pid());
  std::vector<int> tunnels;
  for (const std::string source : {"127.0.0.2", "127.0.0.3"}) {
    for (int i = 0; i < 8; ++i) {
      tunnels.push_back(open_tunnel(s, i % 2 == 1, hole.port, source));
      EXPECT_GE(tunnels.back(), 0) << source << " " << i;
    }
  }
  std::vector<std::thread> filling;
  for (const int fd : tunnels) {
    if (fd >= 0) filling.emplace_back([fd] { fill_then_leave(fd); });
  }
  for (auto& t : filling) t.join();
  wait_until([&] { return open_sockets(s.child->pid()) <= idle; });
  EXPECT_LE(open_sockets(s.child->pid()), idle);
  LoopbackOrigin origin("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  for (const bool socks : {false, true}) {
    EXPECT_EQ(get_through_tunnel(s, socks, origin.port(), "127.0.0.1"), "ok") << (socks ? "socks" : "connect");
  }
  s.child->kill(SIGTERM);
  EXPECT_EQ(s.child->read_line(), "stopped");
}

// An origin whose receive buffer is small takes a tunnel's bytes slowly
// but without stopping (4 KiB each 50 ms) for well past the stall deadline
// (2 s here), while its client sends 64 MiB, far more than the buffers on
// the way hold: the proxy waits on the origin's side all along, each wait
// far shorter than the deadline. Neither CONNECT nor SOCKS5 tunnel is cut:
// the origin gets every byte and its count reaches the client.
TEST(ProxyExample, TunnelsToAnOriginThatReadsSlowlyAreNotCut) {
  ::signal(SIGPIPE, SIG_IGN);
  Started s = start_with_256_descriptors("--upstream-deadlines 30000,60000,30000,2000");
  constexpr std::size_t kTotal = 64u << 20;
  for (const bool socks : {false, true}) {
    unsigned short port = 0;
    const int listener = listen_loopback(port);
    const int small = 4096;
    ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::atomic<bool> all_sent{false};
    std::atomic<bool> sent_while_slow{false};
    std::thread origin([&] {
      // Only ends a hang: a tunnel that failed to open dials nothing.
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 120'000) != 1) return;
      const int c = ::accept(listener, nullptr, nullptr);
      if (c < 0) return;
      std::vector<char> buffer(64 * 1024);
      std::size_t got = 0;
      for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const ssize_t n = ::recv(c, buffer.data(), 4096, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      sent_while_slow = all_sent.load();
      for (;;) {
        const ssize_t n = ::recv(c, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      send_text(c, std::to_string(got));
      ::close(c);
    });
    const int fd = open_tunnel(s, socks, port);
    EXPECT_GE(fd, 0) << (socks ? "socks" : "connect");
    std::string reply;
    if (fd >= 0) {
      const std::string chunk(64 * 1024, 'x');
      std::size_t sent = 0;
      while (sent < kTotal) {
        const ssize_t n = ::send(fd, chunk.data(), std::min(chunk.size(), kTotal - sent), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      all_sent = true;
      EXPECT_EQ(sent, kTotal) << (socks ? "socks" : "connect");
      ::shutdown(fd, SHUT_WR);
      char c;
      while (::recv(fd, &c, 1, 0) == 1) reply += c;
      ::close(fd);
    }
    origin.join();
    ::close(listener);
    EXPECT_FALSE(sent_while_slow) << "the buffers on the way took it all: the proxy never waited on the origin";
    EXPECT_EQ(reply, std::to_string(kTotal)) << (socks ? "socks" : "connect");
  }
  s.child->kill(SIGTERM);
  EXPECT_EQ(s.child->read_line(), "stopped");
}

}  // namespace

// Padding counts against the windows and reaches no request: the
// connection's window has it back. Two uploads in frames mostly padding
// (200 bytes of body, 255 of padding each) spend several connection
// windows in padding alone; both complete, their digests the origin's.
TEST(ProxyExample, PaddingGivesItsWindowBack) {
  UploadRig rig;
  auto& [origin, proxy, authority, body, digest] = rig;
  ASSERT_NE(proxy.http, 0);
  TunnelClient client(proxy.http, authority, "\x02h2", "127.0.0.4");
  ASSERT_TRUE(client.ok());
  H2Reader reader(client);
  H2Windows windows;
  ASSERT_TRUE(client.write(h2_start()));
  std::uint32_t stream = 1;
  for (int round = 0; round < 2; ++round, stream += 2) {
    ASSERT_TRUE(client.write(h2_head_with_body(stream, authority, "/digest")));
    std::size_t sent = 0;
    std::string answer;
    bool ended = false;
    while (!ended) {
      std::string frames;
      while (sent < body.size() && windows.room(stream) >= 456) {
        const std::size_t n = std::min<std::size_t>(200, body.size() - sent);
        std::string payload(1, static_cast<char>(255));
        payload += body.substr(sent, n);
        payload += std::string(255, '\0');
        frames += h2_frame(kDataFrame, 0x8 | (sent + n == body.size() ? 0x1 : 0x0), stream, payload);
        windows.sent(stream, payload.size());
        sent += n;
      }
      if (!frames.empty()) { ASSERT_TRUE(client.write(frames)); }
      auto f = reader.next();
      ASSERT_TRUE(f && f->type != kGoawayFrame) << "silent after " << sent << " bytes";
      windows.take(*f);
      if (f->stream != stream) continue;
      ASSERT_NE(f->type, kResetFrame);
      if (f->type == kDataFrame) answer += f->payload;
      ended = (f->type == kDataFrame || f->type == kHeadersFrame) && (f->flags & 0x1);
    }
    EXPECT_EQ(answer, digest);
  }
}
