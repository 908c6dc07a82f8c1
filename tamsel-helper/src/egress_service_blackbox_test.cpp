// The egress proxy service end to end: the built `tamsel-helper proxy` driven
// over its standard streams, clients that open each connection with the
// attribution frame, and origin servers on addresses the proxy counts as
// public. Every test process runs in a network namespace of its own, where
// the documentation addresses below sit on the loopback interface; nothing
// leaves the machine.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/testing/fixtures.hpp"
#include "common/testing/subprocess.hpp"
#include "common/testing/udp_socket_of.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Two public-looking origins: one the tests' policies allow, one they leave
// to the user or deny.
constexpr const char* kAllowedHost = "2001:db8::10";
constexpr const char* kOtherHost = "2001:db8::20";

// ---- the namespace --------------------------------------------------------

std::string g_namespace_problem = "not set up";

class NamespaceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Only this thread moves; every thread and child it starts follows.
    if (unshare(CLONE_NEWNET) != 0) {
      g_namespace_problem = std::string("cannot create a network namespace: ") + std::strerror(errno);
      return;
    }
    for (std::vector<std::string> cmd : {
             std::vector<std::string>{"ip", "link", "set", "lo", "up"},
             std::vector<std::string>{"ip", "-6", "addr", "add", std::string(kAllowedHost) + "/128", "dev", "lo",
                                      "nodad"},
             std::vector<std::string>{"ip", "-6", "addr", "add", std::string(kOtherHost) + "/128", "dev", "lo",
                                      "nodad"},
         }) {
      cmd.insert(cmd.begin(), "/usr/bin/env");
      auto r = testing_support::run(cmd);
      if (r.exit_code != 0) {
        g_namespace_problem = "cannot set up the namespace's loopback: " + r.err;
        return;
      }
    }
    g_namespace_problem.clear();
  }
};

[[maybe_unused]] auto* const g_environment = ::testing::AddGlobalTestEnvironment(new NamespaceEnvironment);

#define REQUIRE_NAMESPACE()                                                \
  do {                                                                     \
    if (!g_namespace_problem.empty()) GTEST_SKIP() << g_namespace_problem; \
  } while (0)

// ---- sockets ----------------------------------------------------------------

struct Socket {
  int fd = -1;
  explicit Socket(int f = -1) : fd(f) {}
  Socket(Socket&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Socket& operator=(Socket&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Socket() {
    if (fd >= 0) close(fd);
  }
};

void set_timeouts(int fd) {
  timeval tv{15, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

Socket connect_loopback(std::uint16_t port) {
  Socket s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  set_timeouts(s.fd);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect " << port;
  return s;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Everything until the peer closes (or stops answering for the timeout).
std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::string read_exact(int fd, std::size_t count) {
  std::string out(count, '\0');
  std::size_t got = 0;
  while (got < count) {
    ssize_t n = recv(fd, out.data() + got, count - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// Up to and including the blank line of an HTTP head.
std::string read_head(int fd) {
  std::string out;
  char c;
  while (out.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) out += c;
  return out;
}

std::string attribution_frame(const std::string& token) {
  std::string f("\0QLTPXY1", 8);
  f += static_cast<char>(token.size() >> 8);
  f += static_cast<char>(token.size() & 0xFF);
  return f + token;
}

std::string bracketed(const std::string& host, std::uint16_t port) { return "[" + host + "]:" + std::to_string(port); }

std::string get_request(const std::string& target, const std::string& authority) {
  return "GET " + target + " HTTP/1.1\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n";
}

// ---- origins ------------------------------------------------------------------

// Answers every HTTP request on every address of the namespace with the path
// it was asked for, and echoes every UDP datagram.
class Origin {
 public:
  Origin() {
    tcp_ = Socket(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    udp_ = Socket(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    int one = 1;
    setsockopt(tcp_.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    if (bind(tcp_.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(tcp_.fd, 64) != 0)
      ADD_FAILURE() << "origin listen";
    socklen_t len = sizeof a;
    getsockname(tcp_.fd, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin6_port);
    a.sin6_port = 0;
    if (bind(udp_.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "origin udp";
    len = sizeof a;
    getsockname(udp_.fd, reinterpret_cast<sockaddr*>(&a), &len);
    udp_port_ = ntohs(a.sin6_port);
    tcp_thread_ = std::thread([this] { serve_tcp(); });
    udp_thread_ = std::thread([this] { serve_udp(); });
  }
  ~Origin() {
    stopping_ = true;
    shutdown(tcp_.fd, SHUT_RDWR);
    shutdown(udp_.fd, SHUT_RDWR);
    tcp_thread_.join();
    udp_thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::uint16_t udp_port() const { return udp_port_; }
  int requests() const { return requests_; }
  int connections() const { return connections_; }

 private:
  void serve_tcp() {
    while (!stopping_) {
      pollfd p{tcp_.fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      Socket c(accept4(tcp_.fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (c.fd < 0) continue;
      ++connections_;
      set_timeouts(c.fd);
      std::string head = read_head(c.fd);
      if (head.empty()) continue;
      ++requests_;
      auto sp = head.find(' ');
      std::string path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
      std::string body = "origin says hello to " + path;
      send_all(c.fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n\r\n" + body);
    }
  }
  void serve_udp() {
    char buf[2048];
    while (!stopping_) {
      pollfd p{udp_.fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      sockaddr_in6 from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(udp_.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      std::string reply = "echo:" + std::string(buf, static_cast<std::size_t>(n));
      sendto(udp_.fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  Socket tcp_, udp_;
  std::uint16_t port_ = 0, udp_port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::atomic<int> connections_{0};
  std::thread tcp_thread_, udp_thread_;
};

// ---- the service ------------------------------------------------------------

json rule(const std::string& host, const std::string& decision, std::optional<std::string> protocol = std::nullopt) {
  json match = {{"host", host}};
  if (protocol) match["protocol"] = *protocol;
  return {{"id", "r-" + host},    {"scope", "exec"},  {"match", match},
          {"decision", decision}, {"specificity", 1}, {"createdAt", 0}};
}

json snapshot(const std::string& default_decision, json rules) {
  return {{"defaultDecision", default_decision}, {"rules", rules}};
}

// How the service is started: `around` runs the shell (nothing: the shell
// itself), which runs `before`, then execs the service through `as`.
struct Launch {
  std::vector<std::string> around;
  std::string before;
  std::string as;
};

class Service {
 public:
  // Standard error goes to a file, so tests can see what the service logged.
  explicit Service(const char* binary = TAMSEL_HELPER_BIN, const Launch& launch = {})
      : child_(command(binary, launch, dir_ / "stderr")) {
    auto line = child_.read_line();
    if (!line) {
      ADD_FAILURE() << "no ready line";
      return;
    }
    ready = json::parse(*line);
    http_port = ready["httpPort"].get<std::uint16_t>();
    socks_port = ready["socksPort"].get<std::uint16_t>();
  }
  // The end of input ends the service; one that hangs is killed.
  ~Service() {
    child_.close_stdin();
    while (child_.read_line(10s)) {}
  }

  void send(const json& frame) { child_.write(frame.dump() + "\n"); }

  void set_policy(const std::string& exec_id, const std::string& token, const json& snap) {
    send({{"type", "set_policy"}, {"execId", exec_id}, {"token", token}, {"rootPid", 1}, {"policySnapshot", snap}});
    auto ack = next("ack");
    EXPECT_EQ(ack.value("execId", ""), exec_id);
  }

  // The next event of `type`; others that come first are kept for later.
  json next(const std::string& type, std::chrono::milliseconds timeout = 20s) {
    if (auto e = next_if_any(type, timeout)) return *e;
    ADD_FAILURE() << "no " << type << " event";
    return json::object();
  }
  // The same, nothing when none came within `timeout`.
  std::optional<json> next_if_any(const std::string& type, std::chrono::milliseconds timeout) {
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if ((*it)["type"] == type) {
        json e = *it;
        kept_.erase(it);
        return e;
      }
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      auto line = child_.read_line(left);
      if (!line) break;
      json e = json::parse(*line);
      if (e["type"] == type) return e;
      kept_.push_back(e);
    }
    return std::nullopt;
  }

  int finish() {
    child_.close_stdin();
    return child_.wait();
  }

  std::string errors() const {
    std::ifstream in(dir_ / "stderr");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  json ready;
  std::uint16_t http_port = 0;
  std::uint16_t socks_port = 0;

 private:
  static std::vector<std::string> command(const char* binary, const Launch& launch, const std::string& errors) {
    std::vector<std::string> argv = launch.around;
    argv.insert(argv.end(),
                {"/bin/sh", "-c", launch.before + "exec " + launch.as + " \"$0\" proxy 2>\"$1\"", binary, errors});
    return argv;
  }

  testing_support::TempDir dir_;
  testing_support::Child child_;
  std::deque<json> kept_;
};

// One HTTP exchange through the proxy's HTTP listener: the frame (when a
// token is given), then the absolute-form GET.
std::string http_get(const Service& s, std::optional<std::string> token, const std::string& host, std::uint16_t port,
                     const std::string& path) {
  Socket c = connect_loopback(s.http_port);
  std::string bytes = token ? attribution_frame(*token) : "";
  bytes += get_request("http://" + bracketed(host, port) + path, bracketed(host, port));
  send_all(c.fd, bytes);
  return read_to_end(c.fd);
}

// ---- the control protocol -----------------------------------------------------

TEST(EgressService, ReadyAckAndAnOrderlyEnd) {
  testing_support::RunOptions o;
  const std::string token = "tok-secret-71c2";
  o.stdin_data = json({{"type", "set_policy"},
                       {"execId", "e1"},
                       {"token", token},
                       {"rootPid", 4},
                       {"policySnapshot", snapshot("deny", json::array())}})
                     .dump() +
                 "\n" + R"({"type":"set_policy","execId":"e2","token":")" + token + R"(","rootPid":-1})" + "\n" +
                 R"({"type":"release_policy","execId":"never"})" + "\n" +
                 R"({"type":"approval_decision","requestId":"appr-99","allow":true})" + "\n" +
                 R"({"type":"shutdown"})" + "\n" +
                 json({{"type", "set_policy"},
                       {"execId", "after"},
                       {"token", "t"},
                       {"rootPid", 4},
                       {"policySnapshot", snapshot("deny", json::array())}})
                     .dump() +
                 "\n";
  auto r = testing_support::run({TAMSEL_HELPER_BIN, "proxy", "--socks-port", "65520"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;

  std::vector<json> events;
  for (std::size_t p = 0; p < r.out.size();) {
    auto nl = r.out.find('\n', p);
    events.push_back(json::parse(r.out.substr(p, nl - p)));
    p = nl + 1;
  }
  ASSERT_EQ(events.size(), 2u) << r.out;  // nothing after the shutdown is acted on
  const json& ready = events[0];
  EXPECT_EQ(ready["type"], "ready");
  EXPECT_GT(ready["httpPort"].get<int>(), 0);
  EXPECT_GT(ready["socksPort"].get<int>(), 0);
  EXPECT_EQ(ready["socksUdpRelayPorts"].size(), 15u);
  EXPECT_EQ(ready["socksUdpRelayPorts"][0], 65521);
  EXPECT_GT(ready["pid"].get<int>(), 0);
  EXPECT_EQ(ready["protocolVersion"], 3);
  EXPECT_EQ(ready["capabilities"],
            json({"http_proxy_auth", "http_407_challenge", "socks5_username_password", "socks5_udp_identity",
                  "per_exec_policy_registry", "windows_process_tree_binding"}));
  EXPECT_EQ(events[1], json({{"type", "ack"}, {"execId", "e1"}}));

  // The malformed frame is reported once, and its token is not.
  EXPECT_NE(r.err.find("tamsel-helper proxy: bad NDJSON: "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(token), std::string::npos) << r.err;
}

TEST(EgressService, EndOfInputRightAfterReadyEndsWithStatusZero) {
  // The requested ports only name the relay ports; SOCKS port 0 has none.
  auto r = testing_support::run({TAMSEL_HELPER_BIN, "proxy", "--http-port", "+80", "--socks-port", "0"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  auto ready = json::parse(r.out);
  EXPECT_EQ(ready["type"], "ready");
  EXPECT_NE(ready["httpPort"], 80);
  EXPECT_EQ(ready["socksUdpRelayPorts"], json::array());
}

// ---- HTTP -------------------------------------------------------------------------

TEST(EgressService, HttpRequestsAreAttributedAndDecidedByTheExecutionsPolicy) {
  REQUIRE_NAMESPACE();
  Origin origin;
  Service s;
  const std::string token = "tok-http-5e1";
  s.set_policy("exec-http", token, snapshot("deny", {rule(kAllowedHost, "allow")}));

  auto allowed = http_get(s, token, kAllowedHost, origin.port(), "/allowed");
  EXPECT_NE(allowed.find("200 OK"), std::string::npos) << allowed;
  EXPECT_NE(allowed.find("origin says hello to /allowed"), std::string::npos) << allowed;

  // An unregistered token: the connection ends before any byte is answered.
  const int before = origin.requests();
  EXPECT_EQ(http_get(s, std::string("tok-nobody"), kAllowedHost, origin.port(), "/stranger"), "");

  // No frame: the request belongs to no execution.
  auto anonymous = http_get(s, std::nullopt, kAllowedHost, origin.port(), "/anonymous");
  EXPECT_NE(anonymous.find("403"), std::string::npos) << anonymous;
  EXPECT_NE(anonymous.find("missing_proxy_identity"), std::string::npos) << anonymous;
  auto blocked = s.next("blocked");
  EXPECT_EQ(blocked["execId"], "");
  EXPECT_EQ(blocked["host"], kAllowedHost);
  EXPECT_EQ(blocked["reason"], "missing_proxy_identity");
  EXPECT_EQ(blocked["protocol"], "http");
  EXPECT_EQ(blocked["port"], origin.port());

  // The policy's own refusal names the execution.
  auto denied = http_get(s, token, kOtherHost, origin.port(), "/other");
  EXPECT_NE(denied.find("403"), std::string::npos) << denied;
  blocked = s.next("blocked");
  EXPECT_EQ(blocked["execId"], "exec-http");
  EXPECT_EQ(blocked["host"], kOtherHost);
  EXPECT_EQ(blocked["reason"], "policy_denied");
  EXPECT_EQ(origin.requests(), before);

  // A local target is refused before the policy is asked.
  auto local = http_get(s, token, "::1", origin.port(), "/local");
  EXPECT_NE(local.find("403"), std::string::npos) << local;
  EXPECT_EQ(s.next("blocked")["reason"], "not_allowed_local");

  // Released: the token no longer opens a connection.
  s.send({{"type", "release_policy"}, {"execId", "exec-http"}});
  std::string after;
  for (int i = 0; i < 50 && !(after = http_get(s, token, kAllowedHost, origin.port(), "/late")).empty(); ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(after, "");
  EXPECT_EQ(s.finish(), 0);
  // The service logged every decision, and never the token.
  EXPECT_NE(s.errors().find("execution.id=exec-http"), std::string::npos) << s.errors();
  EXPECT_EQ(s.errors().find(token), std::string::npos) << s.errors();
}

TEST(EgressService, ASetPolicyForTheSameExecutionReplacesItsToken) {
  REQUIRE_NAMESPACE();
  Origin origin;
  Service s;
  s.set_policy("exec-r", "tok-first", snapshot("allow", json::array()));
  s.set_policy("exec-r", "tok-second", snapshot("allow", json::array()));
  EXPECT_EQ(http_get(s, std::string("tok-first"), kAllowedHost, origin.port(), "/first"), "");
  EXPECT_NE(http_get(s, std::string("tok-second"), kAllowedHost, origin.port(), "/second").find("200 OK"),
            std::string::npos);
  // The same token again keeps the connection path open.
  s.set_policy("exec-r", "tok-second", snapshot("deny", json::array()));
  auto denied = http_get(s, std::string("tok-second"), kAllowedHost, origin.port(), "/denied");
  EXPECT_NE(denied.find("403"), std::string::npos) << denied;
  EXPECT_EQ(s.next("blocked")["reason"], "policy_denied");
}

TEST(EgressService, AskingTheHost) {
  REQUIRE_NAMESPACE();
  Origin origin;
  Service s;
  const std::string token = "tok-ask-0c9";
  s.set_policy("exec-ask", token, snapshot("prompt", {rule(kAllowedHost, "allow")}));

  auto allowed = std::async(std::launch::async, [&] { return http_get(s, token, kOtherHost, origin.port(), "/yes"); });
  auto question = s.next("approval_needed");
  EXPECT_EQ(question["execId"], "exec-ask");
  EXPECT_EQ(question["host"], kOtherHost);
  s.send({{"type", "approval_decision"}, {"requestId", question["requestId"]}, {"allow", true}});
  auto answer = allowed.get();
  EXPECT_NE(answer.find("origin says hello to /yes"), std::string::npos) << answer;

  auto denied = std::async(std::launch::async, [&] { return http_get(s, token, kOtherHost, origin.port(), "/no"); });
  question = s.next("approval_needed");
  s.send({{"type", "approval_decision"}, {"requestId", question["requestId"]}, {"allow", false}});
  answer = denied.get();
  EXPECT_NE(answer.find("403"), std::string::npos) << answer;
  auto blocked = s.next("blocked");
  EXPECT_EQ(blocked["execId"], "exec-ask");
  EXPECT_EQ(blocked["host"], kOtherHost);
  EXPECT_EQ(blocked["reason"], "user_denied");
  EXPECT_EQ(s.finish(), 0);
}

TEST(EgressService, AnUnansweredApprovalTimesOut) {
  REQUIRE_NAMESPACE();
  Origin origin;
  Service s(TAMSEL_HELPER_SHORT_APPROVALS_BIN);
  const std::string token = "tok-wait";
  s.set_policy("exec-wait", token, snapshot("prompt", json::array()));
  auto waited = std::async(std::launch::async, [&] { return http_get(s, token, kOtherHost, origin.port(), "/wait"); });
  auto question = s.next("approval_needed");
  auto answer = waited.get();
  EXPECT_NE(answer.find("403"), std::string::npos) << answer;
  auto blocked = s.next("blocked");
  EXPECT_EQ(blocked["reason"], "approval timed out");
  EXPECT_EQ(blocked["execId"], "exec-wait");
  // A late answer finds nothing and changes nothing.
  s.send({{"type", "approval_decision"}, {"requestId", question["requestId"]}, {"allow", true}});
  EXPECT_EQ(origin.requests(), 0);
  EXPECT_EQ(s.finish(), 0);
}

TEST(EgressService, ConnectTunnelThroughTheHttpListener) {
  REQUIRE_NAMESPACE();
  Origin origin;
  Service s;
  const std::string token = "tok-tunnel";
  s.set_policy("exec-tunnel", token,
               snapshot("deny", {rule(kAllowedHost, "allow", "https_connect"), rule(kOtherHost, "allow", "http")}));

  auto tunnel = [&](const std::string& host) {
    Socket c = connect_loopback(s.http_port);
    const std::string authority = bracketed(host, origin.port());
    send_all(c.fd, attribution_frame(token) + "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
    std::string head = read_head(c.fd);
    if (head.find(" 200") == std::string::npos) return head;
    send_all(c.fd, get_request("/through-the-tunnel", authority));
    return read_to_end(c.fd);
  };
  auto through = tunnel(kAllowedHost);
  EXPECT_NE(through.find("origin says hello to /through-the-tunnel"), std::string::npos) << through;

  // The rule for the other host allows plain HTTP only, not a tunnel.
  auto refused = tunnel(kOtherHost);
  EXPECT_NE(refused.find("403"), std::string::npos) << refused;
  auto blocked = s.next("blocked");
  EXPECT_EQ(blocked["execId"], "exec-tunnel");
  EXPECT_EQ(blocked["protocol"], "http_connect");
  EXPECT_EQ(blocked["reason"], "policy_denied");
}

// ---- SOCKS5 -------------------------------------------------------------------------

std::string socks_address(const std::string& host, std::uint16_t port) {
  in6_addr a{};
  inet_pton(AF_INET6, host.c_str(), &a);
  std::string out("\x04", 1);
  out.append(reinterpret_cast<const char*>(&a), 16);
  out += static_cast<char>(port >> 8);
  out += static_cast<char>(port & 0xFF);
  return out;
}

// Frame, greeting and CONNECT; the reply code, then the GET's answer when
// the proxy connected.
std::pair<int, std::string> socks_get(const Service& s, const std::string& token, const std::string& host,
                                      std::uint16_t port, const std::string& path) {
  Socket c = connect_loopback(s.socks_port);
  send_all(c.fd, attribution_frame(token) + std::string("\x05\x01\x00", 3));
  if (read_exact(c.fd, 2) != std::string("\x05\x00", 2)) return {-1, ""};
  send_all(c.fd, std::string("\x05\x01\x00", 3) + socks_address(host, port));
  std::string reply = read_exact(c.fd, 4);
  if (reply.size() < 4) return {-2, ""};
  read_exact(c.fd, reply[3] == 4 ? 18 : 6);  // the bound address
  const int code = static_cast<unsigned char>(reply[1]);
  if (code != 0) return {code, ""};
  send_all(c.fd, get_request(path, bracketed(host, port)));
  return {0, read_to_end(c.fd)};
}

TEST(EgressService, Socks5ConnectAndUdpAssociation) {
  REQUIRE_NAMESPACE();
  Origin origin;
  Service s;
  const std::string token = "tok-socks";
  s.set_policy("exec-socks", token, snapshot("deny", {rule(kAllowedHost, "allow")}));

  auto [code, answer] = socks_get(s, token, kAllowedHost, origin.port(), "/socks");
  EXPECT_EQ(code, 0);
  EXPECT_NE(answer.find("origin says hello to /socks"), std::string::npos) << answer;

  auto refused = socks_get(s, token, kOtherHost, origin.port(), "/refused");
  EXPECT_EQ(refused.first, 2);  // not allowed by ruleset
  auto blocked = s.next("blocked");
  EXPECT_EQ(blocked["execId"], "exec-socks");
  EXPECT_EQ(blocked["protocol"], "socks5");
  EXPECT_EQ(blocked["reason"], "policy_denied");

  // A host left to the user: the question names the execution and host.
  s.set_policy("exec-socks-ask", "tok-socks-ask", snapshot("prompt", json::array()));
  auto asked = std::async(std::launch::async,
                          [&] { return socks_get(s, "tok-socks-ask", kOtherHost, origin.port(), "/asked"); });
  auto question = s.next("approval_needed");
  EXPECT_EQ(question["execId"], "exec-socks-ask");
  EXPECT_EQ(question["host"], kOtherHost);
  s.send({{"type", "approval_decision"}, {"requestId", question["requestId"]}, {"allow", true}});
  auto answered = asked.get();
  EXPECT_EQ(answered.first, 0);
  EXPECT_NE(answered.second.find("origin says hello to /asked"), std::string::npos) << answered.second;

  // Without a frame the connection belongs to no execution.
  {
    Socket c = connect_loopback(s.socks_port);
    send_all(c.fd, std::string("\x05\x01\x00", 3));
    ASSERT_EQ(read_exact(c.fd, 2), std::string("\x05\x00", 2));
    send_all(c.fd, std::string("\x05\x01\x00", 3) + socks_address(kAllowedHost, origin.port()));
    EXPECT_EQ(read_exact(c.fd, 2), std::string("\x05\x02", 2));
    blocked = s.next("blocked");
    EXPECT_EQ(blocked["execId"], "");
    EXPECT_EQ(blocked["reason"], "missing_proxy_identity");
  }

  // Without a registered token the connection ends before the greeting is answered.
  {
    Socket c = connect_loopback(s.socks_port);
    send_all(c.fd, attribution_frame("tok-nobody") + std::string("\x05\x01\x00", 3));
    EXPECT_EQ(read_to_end(c.fd), "");
  }

  // A UDP association carries the identity of its TCP connection.
  Socket control = connect_loopback(s.socks_port);
  send_all(control.fd, attribution_frame(token) + std::string("\x05\x01\x00", 3));
  ASSERT_EQ(read_exact(control.fd, 2), std::string("\x05\x00", 2));
  send_all(control.fd, std::string("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10));
  std::string reply = read_exact(control.fd, 4);
  ASSERT_EQ(reply.size(), 4u);
  ASSERT_EQ(reply[1], 0);
  ASSERT_EQ(reply[3], 1) << "relay address family";
  std::string bound = read_exact(control.fd, 6);
  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  std::memcpy(&relay.sin_addr, bound.data(), 4);
  std::memcpy(&relay.sin_port, bound.data() + 4, 2);

  Socket udp(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  set_timeouts(udp.fd);
  timeval short_wait{3, 0};
  setsockopt(udp.fd, SOL_SOCKET, SO_RCVTIMEO, &short_wait, sizeof short_wait);
  // Each datagram speaks for the execution by its frame, as the connection did.
  auto datagram = [&](const std::string& host, const std::string& data, const std::string& frame) {
    std::string d = frame + std::string("\x00\x00\x00", 3) + socks_address(host, origin.udp_port()) + data;
    sendto(udp.fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
  };
  // Without the frame, or with another token's, a datagram is nobody's: no
  // answer, no refusal. The first answer is the framed datagram's.
  datagram(kAllowedHost, "unframed", "");
  datagram(kAllowedHost, "stranger", attribution_frame("tok-socks-ask"));
  datagram(kAllowedHost, "ping", attribution_frame(token));
  char buf[2048];
  ssize_t n = recv(udp.fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 22);
  EXPECT_EQ(std::string(buf + 22, static_cast<std::size_t>(n) - 22), "echo:ping");

  datagram(kOtherHost, "dropped", attribution_frame(token));
  blocked = s.next("blocked");
  EXPECT_EQ(blocked["execId"], "exec-socks");
  EXPECT_EQ(blocked["protocol"], "socks5_udp");
  EXPECT_EQ(blocked["host"], kOtherHost);
  EXPECT_EQ(recv(udp.fd, buf, sizeof buf, MSG_DONTWAIT), -1);
}

// ---- the road of one sandboxed command ------------------------------------------------

struct SandboxedOutput {
  std::string out, err;
};

// Runs `script` in bash under the sandbox with network `allowList`, allowed to
// reach the service's ports (and its UDP relay ports when `with_udp`).
// The command belongs to the execution whose `token` its environment
// carries, as the host starts it.
SandboxedOutput run_sandboxed(const Service& s, const std::string& script, bool with_udp = false,
                              const std::string& token = "", const std::string& writable = "") {
  json ports = {{"http", s.http_port}, {"socks", s.socks_port}};
  if (with_udp) ports["socksUdpRelay"] = s.ready["socksUdpRelayPorts"];
  json env = {{"PATH", "/usr/bin:/bin"}};
  if (!token.empty()) env["QUILLET_NETWORK_PROXY_ATTRIBUTION"] = token;
  json writable_roots = json::array();
  if (!writable.empty()) writable_roots.push_back(writable);
  json spec = {{"mode", "oneshot"},
               {"argv", {"/bin/bash", "-c", script}},
               {"cwd", "/"},
               {"env", env},
               {"policy", {{"readableRoots", json::array()}, {"writableRoots", writable_roots}}},
               {"network", {{"kind", "allowList"}}},
               {"proxyPorts", ports},
               {"permissionProfile", ""}};
  testing_support::RunOptions o;
  o.stdin_data = spec.dump() + "\n";
  auto r = testing_support::run({TAMSEL_HELPER_BIN}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  if (r.exit_code != 0) return {};
  auto result = json::parse(r.out);
  return {result["stdout"], result["stderr"]};
}

TEST(EgressService, SandboxedCommandReachesTheOriginOnlyThroughTheProxy) {
  REQUIRE_NAMESPACE();
  Origin origin;
  Service s;
  const std::string token = "tokroad42";
  s.set_policy("exec-road", token, snapshot("deny", {rule(kAllowedHost, "allow")}));

  const std::string authority = bracketed(kAllowedHost, origin.port());
  // A frame-writing client in plain bash: the frame, the request, the answer.
  char length[8];
  std::snprintf(length, sizeof length, "\\x%02x", static_cast<unsigned>(token.size()));
  const std::string script =
      "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(s.http_port) + " || exit 3\n" + "printf '\\x00QLTPXY1\\x00" +
      length + token + "' >&3\n" + "printf 'GET http://" + authority + "/road HTTP/1.1\\r\\nHost: " + authority +
      "\\r\\nConnection: close\\r\\n\\r\\n' >&3\n" + "cat <&3\n" + "if timeout 5 bash -c 'exec 4<>/dev/tcp/" +
      kAllowedHost + "/" + std::to_string(origin.port()) +
      "' 2>/dev/null; then echo DIRECT-OPEN; else echo DIRECT-REFUSED; fi\n";
  const auto [out, err] = run_sandboxed(s, script);
  EXPECT_NE(out.find("origin says hello to /road"), std::string::npos) << out << err;
  EXPECT_NE(out.find("DIRECT-REFUSED"), std::string::npos) << out;
  EXPECT_EQ(out.find("DIRECT-OPEN"), std::string::npos) << out;
  EXPECT_EQ(origin.requests(), 1);
}

// SOCKS5 UDP from inside the sandbox: the command may send UDP only to the
// relay ports the service announced, and the association's relay listens on
// one of them.
TEST(EgressService, SandboxedCommandRelaysUdpThroughAnAnnouncedPort) {
  REQUIRE_NAMESPACE();
  Origin origin;
  Service s;
  const std::string token = "tokudp42";
  s.set_policy("exec-udp", token, snapshot("deny", {rule(kAllowedHost, "allow")}));
  ASSERT_FALSE(s.ready["socksUdpRelayPorts"].empty());

  char port_bytes[16];
  std::snprintf(port_bytes, sizeof port_bytes, "\\x%02x\\x%02x", origin.udp_port() >> 8, origin.udp_port() & 0xFF);
  // The frame, the greeting, UDP ASSOCIATE; then one datagram to the relay
  // the reply names, addressed to the origin's IPv6 echo, and its answer.
  const std::string script =
      "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(s.socks_port) + " || exit 3\n" + "printf '\\x00QLTPXY1\\x00\\x08" +
      token + "\\x05\\x01\\x00' >&3\n" +
      "head -c 2 <&3 >/dev/null\n"
      "printf '\\x05\\x03\\x00\\x01\\x00\\x00\\x00\\x00\\x00\\x00' >&3\n"
      "set -- $(head -c 10 <&3 | od -An -tu1)\n"
      "[ \"$2\" = 0 ] || { echo \"REPLY $2\"; exit 4; }\n"
      "relay=$(( $9 * 256 + ${10} )); echo \"RELAY $relay\"\n"
      "exec 5<>/dev/udp/127.0.0.1/$relay || exit 5\n"
      "printf '\\x00\\x00\\x00\\x04\\x20\\x01\\x0d\\xb8\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00"
      "\\x00\\x10" +
      port_bytes +
      "ping' >&5\n"
      "timeout 5 dd bs=2048 count=1 <&5 2>/dev/null | tail -c 9; echo\n";
  const auto [out, err] = run_sandboxed(s, script, /*with_udp=*/true, token);
  EXPECT_NE(out.find("RELAY " + std::to_string(s.ready["socksUdpRelayPorts"][0].get<int>())), std::string::npos)
      << out << err;
  EXPECT_NE(out.find("echo:ping"), std::string::npos) << out << err;
}

// Bytes as printf escapes, for a script.
std::string escaped(const std::string& bytes) {
  std::string out;
  char hex[8];
  for (unsigned char c : bytes) {
    std::snprintf(hex, sizeof hex, "\\x%02x", c);
    out += hex;
  }
  return out;
}

// A client that names in its UDP ASSOCIATE the port it sends from names a
// port of its own namespace: its datagrams leave the sandbox's relay from
// another. Its execution's frame, not that port, tells its datagrams.
TEST(EgressService, SandboxedClientNamingItsOwnPortIsStillHeard) {
  REQUIRE_NAMESPACE();
  Origin origin;
  Service s;
  const std::string token = "tokudp-named";
  s.set_policy("exec-named", token, snapshot("deny", {rule(kAllowedHost, "allow")}));
  ASSERT_FALSE(s.ready["socksUdpRelayPorts"].empty());
  const int relay = s.ready["socksUdpRelayPorts"][0].get<int>();

  char port_bytes[16];
  std::snprintf(port_bytes, sizeof port_bytes, "\\x%02x\\x%02x", origin.udp_port() >> 8, origin.udp_port() & 0xFF);
  char relay_hex[8];
  std::snprintf(relay_hex, sizeof relay_hex, "%04X", relay);
  // The datagram socket first (to the port the first association gets), its
  // own port read back from the namespace's table, then named in the request.
  const std::string script =
      "exec 5<>/dev/udp/127.0.0.1/" + std::to_string(relay) + " || exit 5\n" +
      "own=\n"
      "while read -r _ local remote _; do\n"
      "  [ \"${remote#*:}\" = " +
      relay_hex +
      " ] && own=$(( 16#${local#*:} ))\n"
      "done < /proc/net/udp\n"
      "[ -n \"$own\" ] || { echo NOPORT; exit 6; }\n"
      "exec 3<>/dev/tcp/127.0.0.1/" +
      std::to_string(s.socks_port) + " || exit 3\n" + "printf '" +
      escaped(attribution_frame(token) + std::string("\x05\x01\x00", 3)) + "' >&3\n" +
      "head -c 2 <&3 >/dev/null\n"
      "printf \"\\x05\\x03\\x00\\x01\\x7f\\x00\\x00\\x01\\x$(printf %02x $((own >> 8)))\\x$(printf %02x $((own & "
      "255)))\" >&3\n"
      "set -- $(head -c 10 <&3 | od -An -tu1)\n"
      "[ \"$2\" = 0 ] || { echo \"REPLY $2\"; exit 4; }\n"
      "echo \"RELAY $(( $9 * 256 + ${10} ))\"\n"
      "printf '\\x00\\x00\\x00\\x04\\x20\\x01\\x0d\\xb8\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00"
      "\\x00\\x10" +
      port_bytes +
      "ping' >&5\n"
      "timeout 5 dd bs=2048 count=1 <&5 2>/dev/null | tail -c 9; echo\n";
  const auto [out, err] = run_sandboxed(s, script, /*with_udp=*/true, token);
  ASSERT_NE(out.find("RELAY " + std::to_string(relay)), std::string::npos) << out << err;
  EXPECT_NE(out.find("echo:ping"), std::string::npos) << out << err;
}

// Frame, greeting and UDP ASSOCIATE on a new control connection (no frame
// when `token` is empty); the reply code, and the relay's port on success.
struct Association {
  Socket control;
  int code = -1;
  std::uint16_t port = 0;
};
Association udp_associate(const Service& s, const std::string& token) {
  Association a;
  a.control = connect_loopback(s.socks_port);
  send_all(a.control.fd, (token.empty() ? "" : attribution_frame(token)) + std::string("\x05\x01\x00", 3));
  if (read_exact(a.control.fd, 2) != std::string("\x05\x00", 2)) return a;
  send_all(a.control.fd, std::string("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10));
  const std::string reply = read_exact(a.control.fd, 10);
  if (reply.size() < 2) return a;
  a.code = static_cast<unsigned char>(reply[1]);
  if (a.code == 0 && reply.size() == 10 && reply[3] == 1)
    a.port =
        static_cast<std::uint16_t>((static_cast<unsigned char>(reply[8]) << 8) | static_cast<unsigned char>(reply[9]));
  return a;
}

// One SOCKS5 datagram from a socket of the test's to the relay's port.
void send_datagram(int fd, std::uint16_t relay_port, const std::string& frame, const std::string& host,
                   std::uint16_t port, const std::string& data) {
  const std::string d = frame + std::string("\x00\x00\x00", 3) + socks_address(host, port) + data;
  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  relay.sin_port = htons(relay_port);
  relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
}

// Every sandbox's relay sends from 127.0.0.1, and every command may reach
// every relay port. A command whose execution may reach nothing sprays them
// all before another execution's association hears from its own client: no
// datagram of it is taken for the other execution's, so it never hears an
// answer, the other execution's datagrams still pass, and its own refusals
// are told under its own execution.
TEST(EgressService, AnotherExecutionsDatagramsNeverSpeakForAnAssociation) {
  REQUIRE_NAMESPACE();
  Origin origin;
  Service s;
  testing_support::TempDir dir;
  const std::string allowed = "tok-udp-allowed", refused = "tok-udp-spray";
  s.set_policy("exec-allowed", allowed, snapshot("deny", {rule(kAllowedHost, "allow")}));
  s.set_policy("exec-spray", refused, snapshot("deny", json::array()));

  Association a = udp_associate(s, allowed);
  ASSERT_EQ(a.code, 0);

  const std::string datagram =
      escaped(std::string("\x00\x00\x00", 3) + socks_address(kAllowedHost, origin.udp_port()) + "spray");
  std::string ports;
  for (const auto& p : s.ready["socksUdpRelayPorts"]) ports += " " + std::to_string(p.get<int>());
  const std::string script =
      "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(s.socks_port) + " || exit 3\n" + "printf '" +
      escaped(attribution_frame(refused) + std::string("\x05\x01\x00", 3)) + "' >&3\n" +
      "head -c 2 <&3 >/dev/null\n"
      "printf '\\x05\\x03\\x00\\x01\\x00\\x00\\x00\\x00\\x00\\x00' >&3\n"
      "set -- $(head -c 10 <&3 | od -An -tu1)\n"
      "[ \"$2\" = 0 ] || { echo \"REPLY $2\"; exit 4; }\n"
      "fds=()\n"
      "for p in" +
      ports + "; do exec {fd}<>/dev/udp/127.0.0.1/$p && fds+=($fd); printf '" + datagram +
      "' >&$fd; done\n"
      "touch " +
      dir / "sprayed" +
      "\n"
      "for i in $(seq 400); do [ -e " +
      dir / "answered" +
      " ] && break; sleep 0.05; done\n"
      "got=0\n"
      "for fd in \"${fds[@]}\"; do timeout 0.1 dd bs=2048 count=1 <&$fd 2>/dev/null | grep -q echo && got=1; done\n"
      "echo \"ANSWERS $got\"\n";
  auto sprayer =
      std::async(std::launch::async, [&] { return run_sandboxed(s, script, /*with_udp=*/true, refused, dir.path()); });

  // Its own association's refusal, told under its own execution.
  auto blocked = s.next("blocked");
  EXPECT_EQ(blocked["execId"], "exec-spray") << blocked.dump();
  EXPECT_EQ(blocked["protocol"], "socks5_udp");
  EXPECT_EQ(blocked["host"], kAllowedHost);
  EXPECT_EQ(blocked["reason"], "policy_denied");
  for (int i = 0; i < 400 && !std::filesystem::exists(dir / "sprayed"); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(std::filesystem::exists(dir / "sprayed"));

  // The allowed execution's client, heard only now, is the one answered.
  Socket udp(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  set_timeouts(udp.fd);
  send_datagram(udp.fd, a.port, attribution_frame(allowed), kAllowedHost, origin.udp_port(), "mine");
  char buf[2048];
  const ssize_t n = recv(udp.fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 22);
  EXPECT_EQ(std::string(buf + 22, static_cast<std::size_t>(n) - 22), "echo:mine");

  { std::ofstream(dir / "answered") << "\n"; }
  const auto [out, err] = sprayer.get();
  EXPECT_NE(out.find("ANSWERS 0"), std::string::npos) << out << err;
  EXPECT_EQ(s.finish(), 0);
}

// A socket of this user's bound as a sandboxed command under network
// "allow" (the host's network) would bind it: 0 when it binds, else errno.
int bind_as_this_user(const char* address, std::uint16_t port, int reuse_option) {
  const bool six = std::strchr(address, ':') != nullptr;
  Socket s(socket(six ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  int on = 1;
  if (reuse_option) setsockopt(s.fd, SOL_SOCKET, reuse_option, &on, sizeof on);
  sockaddr_storage a{};
  socklen_t len = 0;
  if (six) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    inet_pton(AF_INET6, address, &in6->sin6_addr);
    len = sizeof *in6;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&a);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    inet_pton(AF_INET, address, &in->sin_addr);
    len = sizeof *in;
  }
  return bind(s.fd, reinterpret_cast<sockaddr*>(&a), len) == 0 ? 0 : errno;
}

// Every relay port the service announces is its own from the start to the
// end: idle, borrowed by an association and after the association ends, no
// other socket binds it, of another user (which could then read the
// datagrams a sandbox's relay frames with an execution's token) or of this
// user (a command of another execution under network "allow"), however it
// asks to share.
TEST(EgressService, NoAnnouncedRelayPortIsEverFreeForAnotherSocket) {
  REQUIRE_NAMESPACE();
  Service s;
  const std::string token = "tok-held-ports";
  s.set_policy("exec-held", token, snapshot("deny", {rule(kAllowedHost, "allow")}));
  ASSERT_EQ(s.ready["socksUdpRelayPorts"].size(), 32u);
  const bool root = geteuid() == 0;
  const struct {
    const char* what;
    const char* address;
    int reuse_option;
  } binds[] = {
      {"loopback", "127.0.0.1", 0},
      {"loopback, sharing the address", "127.0.0.1", SO_REUSEADDR},
      {"loopback, sharing the port", "127.0.0.1", SO_REUSEPORT},
      {"every IPv4 address, sharing", "0.0.0.0", SO_REUSEADDR},
      {"every address of both families", "::", 0},
      {"the mapped loopback", "::ffff:127.0.0.1", SO_REUSEADDR},
  };
  auto nobody_else_binds = [&](std::uint16_t port) {
    for (const auto& b : binds) {
      SCOPED_TRACE(std::string(b.what) + " port " + std::to_string(port));
      EXPECT_EQ(bind_as_this_user(b.address, port, b.reuse_option), EADDRINUSE);
    }
    if (!root) return;
    for (const bool shared : {false, true}) {
      for (const bool device : {false, true}) {
        const int theirs = testing_support::udp_socket_of(65534, "127.0.0.1", port, shared, device);
        EXPECT_LT(theirs, 0) << "another user bound port " << port << (shared ? " shared" : "")
                             << (device ? " on the device" : "");
        if (theirs >= 0) close(theirs);
      }
    }
  };
  for (const auto& p : s.ready["socksUdpRelayPorts"]) nobody_else_binds(p.get<std::uint16_t>());

  // Another user binding as fast as it can, round the ports the
  // associations below take (an execution holds up to four at once, and one
  // ending is given back a moment after its control connection closes),
  // while associations come and go.
  std::atomic<bool> done{false};
  std::atomic<int> won{0};
  std::vector<std::uint16_t> used;
  for (int i = 0; i < 5; ++i) used.push_back(s.ready["socksUdpRelayPorts"][i].get<std::uint16_t>());
  std::thread racer;
  if (root) {
    racer = std::thread([&] {
      for (int i = 0; i < 5000 && !done; ++i) {
        const int fd = testing_support::udp_socket_of(65534, "127.0.0.1", used[i % used.size()]);
        if (fd >= 0) {
          ++won;
          close(fd);
        }
      }
    });
  }
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    Association a;
    for (int i = 0; i < 400 && (a = udp_associate(s, token)).code != 0; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(a.code, 0);
    EXPECT_NE(std::find(used.begin(), used.end(), a.port), used.end()) << a.port;
    if (round % 10 == 0) nobody_else_binds(a.port);
  }
  done = true;
  if (racer.joinable()) racer.join();
  EXPECT_EQ(won.load(), 0);
  for (const std::uint16_t port : used) nobody_else_binds(port);
  EXPECT_EQ(s.finish(), 0);
}

// Relay ports that another socket holds when the service starts are not
// announced (so no sandbox is given them), and standard error says which;
// the others serve as before.
TEST(EgressService, RelayPortsHeldElsewhereAtTheStartAreNotAnnounced) {
  REQUIRE_NAMESPACE();
  if (geteuid() != 0) GTEST_SKIP() << "making another user's socket takes root";
  // The default SOCKS port 8081 names the relay ports 8082 to 8113.
  const int plain = testing_support::udp_socket_of(65534, "127.0.0.1", 8082);
  const int shared = testing_support::udp_socket_of(65534, "0.0.0.0", 8090, /*shared=*/true);
  ASSERT_GE(plain, 0);
  ASSERT_GE(shared, 0);
  Service s;
  json expected = json::array();
  for (int p = 8083; p <= 8113; ++p)
    if (p != 8090) expected.push_back(p);
  EXPECT_EQ(s.ready["socksUdpRelayPorts"], expected);
  s.set_policy("exec-rest", "tok-rest", snapshot("deny", json::array()));
  Association a = udp_associate(s, "tok-rest");
  EXPECT_EQ(a.code, 0);
  EXPECT_EQ(a.port, 8083);
  EXPECT_EQ(s.finish(), 0);
  EXPECT_NE(s.errors().find("tamsel-helper proxy: UDP relay ports held by another socket, not announced: 8082, 8090\n"),
            std::string::npos)
      << s.errors();
  close(plain);
  close(shared);
}

// The relay ports are few and every command may reach them all: a
// connection of no execution gets no association, and one execution holds
// only a few at once, so another still gets one.
TEST(EgressService, UdpAssociationsBelongToAnExecutionAndAreFewPerExecution) {
  REQUIRE_NAMESPACE();
  Service s;
  s.set_policy("exec-many", "tok-many", snapshot("deny", json::array()));
  s.set_policy("exec-other", "tok-other", snapshot("deny", json::array()));

  Association anonymous = udp_associate(s, "");
  EXPECT_EQ(anonymous.code, 2);  // not allowed by ruleset
  EXPECT_EQ(read_to_end(anonymous.control.fd), "");

  std::vector<Association> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(udp_associate(s, "tok-many"));
    EXPECT_EQ(held.back().code, 0) << i;
  }
  Association over = udp_associate(s, "tok-many");
  EXPECT_EQ(over.code, 1);  // general failure
  Association other = udp_associate(s, "tok-other");
  EXPECT_EQ(other.code, 0);

  // One given back, the execution may take one again.
  held.pop_back();
  int again = -1;
  for (int i = 0; i < 400 && (again = udp_associate(s, "tok-many").code) != 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(again, 0);
  EXPECT_EQ(s.finish(), 0);
}

// ---- clients that leave while the host is asked ----------------------------------------

// Every descriptor a process holds, and the sockets among them.
std::size_t open_descriptors(int pid, bool sockets_only = false) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code link_ec;
    if (!sockets_only || std::filesystem::read_symlink(it->path(), link_ec).string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

template <typename Done>
void wait_until(Done done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(20ms);
}

// Clients that ask for a host left to the user and leave while the host is
// asked, over every road that asks (an HTTP request, an HTTP CONNECT, a
// SOCKS5 CONNECT, a datagram of a UDP association): each question is
// withdrawn (told as "approval dropped"), the service holds no descriptor
// for any of them, and the host's late "allow" dials nothing.
TEST(EgressService, AClientThatLeavesWithdrawsItsQuestion) {
  REQUIRE_NAMESPACE();
  Origin origin;
  Service s;
  const std::string token = "tok-leaving";
  s.set_policy("exec-leaving", token, snapshot("prompt", {rule(kAllowedHost, "allow")}));
  const int pid = s.ready["pid"].get<int>();
  const std::size_t idle_sockets = open_descriptors(pid, /*sockets_only=*/true);
  // Whatever the first requests make for good is made before the count.
  EXPECT_NE(http_get(s, token, kAllowedHost, origin.port(), "/warm").find("200 OK"), std::string::npos);
  EXPECT_EQ(socks_get(s, token, kAllowedHost, origin.port(), "/warm").first, 0);
  wait_until([&] { return open_descriptors(pid, true) == idle_sockets; });
  const std::size_t idle = open_descriptors(pid);
  const int dialled = origin.connections();

  const std::string other = bracketed(kOtherHost, origin.port());
  constexpr int kEach = 12;
  std::vector<Socket> clients;
  for (int i = 0; i < kEach; ++i) {
    clients.push_back(connect_loopback(s.http_port));
    send_all(clients.back().fd, attribution_frame(token) + get_request("http://" + other + "/left", other));
    clients.push_back(connect_loopback(s.http_port));
    send_all(clients.back().fd,
             attribution_frame(token) + "CONNECT " + other + " HTTP/1.1\r\nHost: " + other + "\r\n\r\n");
    clients.push_back(connect_loopback(s.socks_port));
    send_all(clients.back().fd, attribution_frame(token) + std::string("\x05\x01\x00", 3) +
                                    std::string("\x05\x01\x00", 3) + socks_address(kOtherHost, origin.port()));
  }
  Association association = udp_associate(s, token);
  ASSERT_EQ(association.code, 0);
  Socket udp(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  send_datagram(udp.fd, association.port, attribution_frame(token), kOtherHost, origin.udp_port(), "left");

  const std::size_t asked = clients.size() + 1;
  std::vector<std::string> questions;
  for (std::size_t i = 0; i < asked; ++i) {
    auto question = s.next("approval_needed");
    ASSERT_EQ(question.value("execId", ""), "exec-leaving") << question.dump();
    questions.push_back(question["requestId"]);
  }
  // Every client leaves at once, the association's with its control connection.
  clients.clear();
  association.control = Socket();

  for (std::size_t i = 0; i < asked; ++i) {
    auto blocked = s.next("blocked");
    ASSERT_EQ(blocked.value("reason", ""), "approval dropped") << blocked.dump();
    EXPECT_EQ(blocked["execId"], "exec-leaving");
    EXPECT_EQ(blocked["host"], kOtherHost);
  }
  wait_until([&] { return open_descriptors(pid) == idle; });
  EXPECT_EQ(open_descriptors(pid), idle);

  // Too late: the answers find no question, and nothing is dialled for them.
  for (const auto& id : questions) s.send({{"type", "approval_decision"}, {"requestId", id}, {"allow", true}});
  s.set_policy("exec-after", "tok-after", snapshot("allow", json::array()));
  EXPECT_NE(http_get(s, "tok-after", kAllowedHost, origin.port(), "/after").find("200 OK"), std::string::npos);
  EXPECT_EQ(origin.connections(), dialled + 1);
  EXPECT_EQ(s.finish(), 0);
}

// ---- tunnels, charged to the execution that opened them ----------------------------

// An origin on every address of the namespace that accepts connections and
// never reads, writes or closes them until it goes.
class SilentOrigin {
 public:
  SilentOrigin() {
    listener_ = Socket(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    setsockopt(listener_.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    if (bind(listener_.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_.fd, 256) != 0)
      ADD_FAILURE() << "silent origin listen";
    socklen_t len = sizeof a;
    getsockname(listener_.fd, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin6_port);
    thread_ = std::thread([this] {
      while (!stopping_) {
        pollfd p{listener_.fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        Socket c(accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC));
        if (c.fd >= 0) held_.push_back(std::move(c));
      }
    });
  }
  ~SilentOrigin() {
    stopping_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  Socket listener_;
  std::uint16_t port_ = 0;
  std::vector<Socket> held_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// A tunnel asked for after the frame, through the HTTP listener's CONNECT
// or a SOCKS5 CONNECT; the client leaves once the proxy's answer is read
// whole, or once it waited `patience` for it. Whether the proxy said the
// tunnel is open.
bool open_then_leave(const Service& s, const std::string& token, bool socks, const std::string& host,
                     std::uint16_t port, std::chrono::seconds patience) {
  Socket c = connect_loopback(socks ? s.socks_port : s.http_port);
  const timeval tv{static_cast<time_t>(patience.count()), 0};
  setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (socks) {
    send_all(c.fd, attribution_frame(token) + std::string("\x05\x01\x00", 3) + std::string("\x05\x01\x00", 3) +
                       socks_address(host, port));
    const std::string head = read_exact(c.fd, 6);  // the method chosen, then the reply's first four bytes
    if (head.size() < 6) return false;
    read_exact(c.fd, head[5] == 4 ? 18 : 6);  // the bound address, read whole
    return head[3] == 0;
  }
  const std::string authority = bracketed(host, port);
  send_all(c.fd, attribution_frame(token) + "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
  return read_head(c.fd).find(" 200") != std::string::npos;
}

// A GET through a CONNECT tunnel, after the frame: the whole answer.
std::string tunnel_get(const Service& s, const std::string& token, const std::string& host, std::uint16_t port,
                       const std::string& path) {
  Socket c = connect_loopback(s.http_port);
  const std::string authority = bracketed(host, port);
  send_all(c.fd, attribution_frame(token) + "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
  std::string head = read_head(c.fd);
  if (head.find(" 200") == std::string::npos) return head;
  send_all(c.fd, get_request(path, authority));
  return read_to_end(c.fd);
}

// One execution's command opens tunnels to an allowed origin that accepts
// and stays silent, through both listeners, under a limit of 256
// descriptors that some sixty such tunnels would use up (16 tunnels at
// once, 8 of one execution): its share one after another, each left once
// the proxy said it is open, then seventy more at once, each left once it
// is open or once the command tired of waiting. Another execution's
// tunnels of both kinds and its plain request are served, and once the
// lingers are over the service holds what it held idle. Before, each
// tunnel was held for good, and the other execution was refused for want
// of descriptors.
TEST(EgressService, TunnelsAnExecutionLeftAreClosedAfterALinger) {
  REQUIRE_NAMESPACE();
  Origin origin;
  SilentOrigin silent;
  Service s(TAMSEL_HELPER_BIN, Launch{{}, "ulimit -n 256 && ", ""});
  s.set_policy("exec-leaving", "tok-leaving", snapshot("deny", {rule(kAllowedHost, "allow")}));
  s.set_policy("exec-other", "tok-other", snapshot("deny", {rule(kAllowedHost, "allow")}));
  const int pid = s.ready["pid"].get<int>();
  const std::size_t idle_sockets = open_descriptors(pid, /*sockets_only=*/true);
  // Whatever the first requests make for good is made before the count.
  EXPECT_NE(tunnel_get(s, "tok-other", kAllowedHost, origin.port(), "/warm").find("origin says hello"),
            std::string::npos);
  EXPECT_EQ(socks_get(s, "tok-other", kAllowedHost, origin.port(), "/warm").first, 0);
  wait_until([&] { return open_descriptors(pid, true) == idle_sockets; });
  const std::size_t idle = open_descriptors(pid);

  constexpr int kShare = 8, kMore = 70;
  for (int i = 0; i < kShare; ++i)
    ASSERT_TRUE(open_then_leave(s, "tok-leaving", i % 2 == 1, kAllowedHost, silent.port(), 120s)) << i;
  std::vector<std::thread> leaving;
  for (int i = 0; i < kMore; ++i) {
    leaving.emplace_back(
        [&, i] { (void)open_then_leave(s, "tok-leaving", i % 2 == 1, kAllowedHost, silent.port(), 2s); });
  }
  for (auto& t : leaving) t.join();

  EXPECT_NE(tunnel_get(s, "tok-other", kAllowedHost, origin.port(), "/tunnel").find("origin says hello to /tunnel"),
            std::string::npos);
  EXPECT_EQ(socks_get(s, "tok-other", kAllowedHost, origin.port(), "/socks").first, 0);
  EXPECT_NE(http_get(s, "tok-other", kAllowedHost, origin.port(), "/get").find("origin says hello to /get"),
            std::string::npos);
  // The bound only ends a hang.
  for (int i = 0; i < 6000 && open_descriptors(pid) > idle; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_LE(open_descriptors(pid), idle);
  EXPECT_EQ(s.finish(), 0);
}

// The status line of what a client was answered, once it was (nothing while
// the proxy has not answered it).
std::optional<std::string> answered(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 0) != 1) return std::nullopt;
  const std::string head = read_head(fd);
  return head.substr(0, head.find("\r\n"));
}

// One execution's command, under a policy that asks the user about every
// host, opens more plain requests and tunnels than there are places for
// requests in work (under a descriptor limit of 1,024: 384 places) and
// never has an answer: at most its share of questions reach the user, the rest are
// refused at once, and meanwhile another execution's GET and tunnel to an
// allowed origin are served and its own question reaches the user. Before,
// every sandboxed command came from 127.0.0.1 and a connection's first
// request was charged to no one: the first execution's questions held every
// place, the other's GET was answered 503 and its question never asked,
// and its tunnels' questions were bounded by descriptors alone.
TEST(EgressService, OneExecutionsQuestionsLeaveAnotherItsPlaces) {
  REQUIRE_NAMESPACE();
  Origin origin;
  Service s(TAMSEL_HELPER_BIN, Launch{{}, "ulimit -n 1024 && ", ""});
  s.set_policy("exec-asking", "tok-asking", snapshot("prompt", json::array()));
  s.set_policy("exec-served", "tok-served", snapshot("prompt", {rule(kAllowedHost, "allow")}));

  const std::string other = bracketed(kOtherHost, origin.port());
  constexpr int kRequests = 400, kTunnels = 40;
  std::vector<Socket> asking;
  for (int i = 0; i < kRequests + kTunnels; ++i) {
    asking.push_back(connect_loopback(s.http_port));
    send_all(asking.back().fd, attribution_frame("tok-asking") +
                                   (i < kRequests ? get_request("http://" + other + "/ask", other)
                                                  : "CONNECT " + other + " HTTP/1.1\r\nHost: " + other + "\r\n\r\n"));
  }
  // Each is a question put to the user, or refused at once; the bound
  // only ends a hang.
  int questions = 0, refused = 0;
  std::vector<bool> done(asking.size(), false);
  const auto give_up = std::chrono::steady_clock::now() + 120s;
  while (questions + refused < static_cast<int>(asking.size()) && std::chrono::steady_clock::now() < give_up) {
    while (auto q = s.next_if_any("approval_needed", 10ms)) {
      EXPECT_EQ(q->value("execId", ""), "exec-asking");
      ++questions;
    }
    for (std::size_t i = 0; i < asking.size(); ++i) {
      if (done[i]) continue;
      if (auto status = answered(asking[i].fd)) {
        done[i] = true;
        ++refused;
        EXPECT_TRUE(status->find(" 403 ") != std::string::npos || status->find(" 503 ") != std::string::npos)
            << *status;
      }
    }
  }
  EXPECT_EQ(questions + refused, static_cast<int>(asking.size()));
  EXPECT_GT(questions, 0);
  EXPECT_GT(refused, 0);

  EXPECT_NE(http_get(s, "tok-served", kAllowedHost, origin.port(), "/get").find("origin says hello to /get"),
            std::string::npos);
  {
    Socket tunnel = connect_loopback(s.http_port);
    const std::string authority = bracketed(kAllowedHost, origin.port());
    send_all(tunnel.fd,
             attribution_frame("tok-served") + "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
    ASSERT_NE(read_head(tunnel.fd).find(" 200 "), std::string::npos);
    send_all(tunnel.fd, get_request("/tunnel", authority));
    EXPECT_NE(read_to_end(tunnel.fd).find("origin says hello to /tunnel"), std::string::npos);
  }
  auto own =
      std::async(std::launch::async, [&] { return http_get(s, "tok-served", kOtherHost, origin.port(), "/own"); });
  auto question = s.next("approval_needed");
  ASSERT_EQ(question.value("execId", ""), "exec-served") << question.dump();
  s.send({{"type", "approval_decision"}, {"requestId", question["requestId"]}, {"allow", true}});
  EXPECT_NE(own.get().find("origin says hello to /own"), std::string::npos);

  // Its questions end with their clients.
  asking.clear();
  EXPECT_EQ(s.finish(), 0);
}

// ---- hostile clients -----------------------------------------------------------

// A SOCKS5 CONNECT to a domain (address type 3), after the frame; the reply
// code, -1 without one.
int socks_connect_domain(const Service& s, const std::string& token, const std::string& domain, std::uint16_t port) {
  Socket c = connect_loopback(s.socks_port);
  send_all(c.fd, attribution_frame(token) + std::string("\x05\x01\x00", 3));
  if (read_exact(c.fd, 2) != std::string("\x05\x00", 2)) return -1;
  std::string request("\x05\x01\x00\x03", 4);
  request += static_cast<char>(domain.size());
  request += domain;
  request += static_cast<char>(port >> 8);
  request += static_cast<char>(port & 0xFF);
  send_all(c.fd, request);
  std::string reply = read_exact(c.fd, 4);
  return reply.size() < 2 ? -1 : static_cast<unsigned char>(reply[1]);
}

// The status line of a CONNECT through the HTTP listener, after the frame.
std::string connect_status(const Service& s, const std::string& token, const std::string& authority) {
  Socket c = connect_loopback(s.http_port);
  send_all(c.fd, attribution_frame(token) + "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
  std::string head = read_head(c.fd);
  return head.substr(0, head.find("\r\n"));
}

// A name with a NUL matches no rule of the execution: the resolver would
// read only what comes before it. It is refused before any policy, so no
// question and no event carries it.
TEST(EgressService, HostsWithBytesNoNameHoldsAreRefusedBeforeThePolicy) {
  REQUIRE_NAMESPACE();
  Service s;
  const std::string token = "tok-nul";
  s.set_policy("exec-nul", token, snapshot("prompt", {rule("*.allowed.example", "allow"), rule(kOtherHost, "deny")}));
  EXPECT_EQ(socks_connect_domain(s, token, std::string("1.2.3.4\0.allowed.example", 24), 443), 0x05);
  EXPECT_EQ(socks_connect_domain(s, token, "1.2.3.4%00.allowed.example", 443), 0x05);
  EXPECT_EQ(connect_status(s, token, "1.2.3.4%00.allowed.example:443").rfind("HTTP/1.1 400", 0), 0u);
  // The first event after them is the one this refusal makes.
  EXPECT_EQ(socks_get(s, token, kOtherHost, 443, "/").first, 0x02);
  auto blocked = s.next("blocked");
  EXPECT_EQ(blocked["host"], kOtherHost) << blocked.dump();
  EXPECT_EQ(s.finish(), 0);
  EXPECT_EQ(s.errors().find('\0'), std::string::npos);
}

// The execution's rules see the address the proxy would dial, however the
// client spelled it.
TEST(EgressService, EverySpellingOfAnAddressMeetsTheExecutionsRules) {
  REQUIRE_NAMESPACE();
  Origin origin;
  Service s;
  const std::string token = "tok-spelling";
  s.set_policy("exec-spelling", token, snapshot("allow", {rule("1.2.3.4", "deny"), rule(kOtherHost, "deny")}));
  for (const std::string host : {"16909060", "0x01020304", "01.02.03.04", "1.2.772", "1.131844", "::ffff:1.2.3.4",
                                 "::ffff:102:304", "1.2.3.4."}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(socks_connect_domain(s, token, host, 443), 0x02);
    const std::string authority = host.find(':') != std::string::npos ? "[" + host + "]:443" : host + ":443";
    EXPECT_EQ(connect_status(s, token, authority), "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(s.next("blocked")["host"], "1.2.3.4");
    EXPECT_EQ(s.next("blocked")["host"], "1.2.3.4");
  }
  // A spelling of a denied IPv6 address, and one of an allowed one.
  EXPECT_EQ(socks_connect_domain(s, token, "2001:DB8:0:0::20", origin.port()), 0x02);
  EXPECT_EQ(connect_status(s, token, "[2001:db8:0::10]:" + std::to_string(origin.port())), "HTTP/1.1 200 OK");
  EXPECT_EQ(s.finish(), 0);
}

// A host that never reads the service's standard error: diagnostics are
// dropped past a bound, and the service goes on answering and stops when told.
TEST(EgressService, AnUnreadStandardErrorNeverStopsTheService) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  testing_support::Child child({"/bin/sh", "-c", "exec \"$0\" proxy 2>/proc/$1/fd/$2", TAMSEL_HELPER_BIN,
                                std::to_string(getpid()), std::to_string(p[1])});
  auto line = child.read_line();
  ASSERT_TRUE(line);
  const auto http_port = json::parse(*line)["httpPort"].get<std::uint16_t>();
  child.write(R"({"type":"set_policy","execId":"e","token":"t","rootPid":1,)"
              R"("policySnapshot":{"defaultDecision":"deny","rules":[]}})"
              "\n");
  auto ack = child.read_line();
  ASSERT_TRUE(ack);
  // Every refusal logs; far more than the pipe holds.
  for (int i = 0; i < 600; ++i) {
    Socket c = connect_loopback(http_port);
    const std::string host = "blocked-" + std::to_string(i) + ".example";
    send_all(c.fd, attribution_frame("t") + get_request("http://" + host + "/", host));
    const std::string answer = read_to_end(c.fd);
    ASSERT_EQ(answer.rfind("HTTP/1.1 403", 0), 0u) << i << ": " << answer;
    // A bad frame's diagnostic too.
    if (i % 50 == 0) child.write("not json\n");
  }
  child.write(R"({"type":"shutdown"})"
              "\n");
  const int status = child.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(p[0]);
  close(p[1]);
}

// The service's resident memory in KiB.
long resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Refusals on keep-alive connections, a batch of requests written at a time
// and every answer read before the next batch.
void refuse_many(std::uint16_t http_port, const std::string& token, int connections, int per_connection) {
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int c = 0; c < connections; ++c) {
    clients.emplace_back([&, c] {
      Socket s = connect_loopback(http_port);
      send_all(s.fd, attribution_frame(token));
      const std::string host = "1.2.3." + std::to_string(c % 250 + 1);
      const std::string request = "GET http://" + host + "/ HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
      constexpr int kBatch = 50;
      std::string answers;
      for (int sent = 0; sent < per_connection; sent += kBatch) {
        std::string batch;
        for (int i = 0; i < kBatch; ++i) batch += request;
        send_all(s.fd, batch);
        // Each answer's head ends its status line's count; the rest of it
        // (a small JSON body) comes with it.
        std::size_t seen = 0, at = 0;
        char buf[16384];
        while (seen < kBatch) {
          const ssize_t n = recv(s.fd, buf, sizeof buf, 0);
          if (n <= 0) {
            ADD_FAILURE() << "connection " << c << " ended, " << seen << " answers of its batch in";
            return;
          }
          answers.append(buf, static_cast<std::size_t>(n));
          for (auto found = answers.find("HTTP/1.1 403", at); found != std::string::npos;
               found = answers.find("HTTP/1.1 403", at)) {
            ++seen;
            at = found + 12;
          }
        }
        answered += kBatch;
        // What follows the last status line may be part of the next answer's
        // body only; nothing of a later head.
        answers.erase(0, answers.rfind("HTTP/1.1 403") + 12);
        at = 0;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), connections * per_connection);
}

// A local process sends refusal after refusal while the host does not read
// the service's standard output: the blocked events waiting for the host
// are bounded (the service's memory stays where it was), and once the host
// reads again it learns how many it missed: the events it gets and the
// counts they carry add up to every refusal.
TEST(EgressService, UnreadBlockedEventsAreBoundedAndCounted) {
  // The sanitizer's quarantine of freed memory would hide what is kept.
  testing_support::Child child({"/bin/sh", "-c",
                                "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=0\" "
                                "exec \"$0\" proxy 2>/dev/null",
                                TAMSEL_HELPER_BIN});
  auto line = child.read_line();
  ASSERT_TRUE(line);
  const json ready = json::parse(*line);
  const auto http_port = ready["httpPort"].get<std::uint16_t>();
  const auto pid = ready["pid"].get<pid_t>();
  child.write(R"({"type":"set_policy","execId":"e","token":"t","rootPid":1,)"
              R"("policySnapshot":{"defaultDecision":"deny","rules":[]}})"
              "\n");
  ASSERT_TRUE(child.read_line());  // ack

  // Far more events than standard output's pipe holds.
  constexpr int kConnections = 8;
  constexpr int kFirst = 1000, kThenMore = 8000;  // per connection
  refuse_many(http_port, "t", kConnections, kFirst);
  const long after_first = resident_kib(pid);
  refuse_many(http_port, "t", kConnections, kThenMore);
  const long after_more = resident_kib(pid);
  // Eight times as many refusals again, not read: an event kept for each
  // would add some 12 MiB here; the allocator's own pages come to a few.
  EXPECT_LT(after_more - after_first, 5120) << after_first << " KiB, then " << after_more << " KiB";

  // Reading again. Events dropped last are told by the next event that
  // gets in: whenever nothing is there to read, one more refusal is made,
  // so that the count comes (however long the service takes to write, this
  // only decides how many such refusals there are).
  std::uint64_t refusals = std::uint64_t{kConnections} * (kFirst + kThenMore);
  std::uint64_t events = 0, dropped = 0;
  bool reported = false;
  Socket late = connect_loopback(http_port);
  send_all(late.fd, attribution_frame("t"));
  for (int quiet = 0; events + dropped < refusals && quiet < 600;) {
    auto next = child.read_line(100ms);
    if (!next) {
      ++quiet;
      send_all(late.fd, "GET http://9.9.9.9/ HTTP/1.1\r\nHost: 9.9.9.9\r\n\r\n");
      const std::string head = read_head(late.fd);
      ASSERT_EQ(head.rfind("HTTP/1.1 403", 0), 0u) << head;
      const auto length = head.find("content-length: ") != std::string::npos ? head.find("content-length: ")
                                                                             : head.find("Content-Length: ");
      ASSERT_NE(length, std::string::npos) << head;
      (void)read_exact(late.fd, std::stoul(head.substr(length + 16)));
      ++refusals;
      continue;
    }
    const json e = json::parse(*next);
    if (e["type"] != "blocked") continue;
    ++events;
    EXPECT_EQ(e["reason"], "policy_denied");
    if (e.contains("dropped")) {
      dropped += e["dropped"].get<std::uint64_t>();
      reported = true;
    }
  }
  EXPECT_TRUE(reported);
  EXPECT_EQ(events + dropped, refusals) << events << " events, " << dropped << " dropped";
  EXPECT_LT(events, refusals / 4);
  child.write(R"({"type":"shutdown"})"
              "\n");
  const int status = child.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// No malformed control line puts a token on standard error, however the
// token is spelled or given.
TEST(EgressService, NoMalformedControlLineShowsItsToken) {
  const std::string token = "tok-8f2e-secret";
  const std::vector<std::string> lines = {
      R"({"type":"set_policy","execId":"e","t\u006fken":")" + token + R"("})",
      R"({"type":"set_policy","execId":"e","token":[")" + token + R"("]})",
      R"({"type":"set_policy","execId":"e","token":{"value":")" + token + R"("}})",
      R"({"type":"set_policy","execId":"e","token":12345678987654321,"rootPid":1})",
      R"(["set_policy","e",")" + token + R"("])",
      R"(["set_policy","e",[")" + token + R"("]])",
      R"({"type":"set_policy","execId":"e","token":")" + token + R"(",)",
      R"({"type":"set_policy","execId":"e","token":")" + token + R"("} trailing)",
      R"({"type":"set_policy","token":")" + token + R"(","execId":)",
  };
  testing_support::RunOptions o;
  for (const auto& l : lines) o.stdin_data += l + "\n";
  auto r = testing_support::run({TAMSEL_HELPER_BIN, "proxy"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::size_t reports = 0;
  for (auto at = r.err.find("bad NDJSON"); at != std::string::npos; at = r.err.find("bad NDJSON", at + 1)) ++reports;
  EXPECT_EQ(reports, lines.size()) << r.err;
  EXPECT_EQ(r.err.find(token), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("12345678987654321"), std::string::npos) << r.err;
}

// ---- names --------------------------------------------------------------------

// A name server on the namespace's 127.0.0.1:53 that notes every question.
// Names beginning "one-" lead to the allowed origin's public address, names
// beginning "loc-" to loopback; names beginning "once-" lead to the allowed
// origin too, but each is answered once for each type, then never again; no
// other name exists.
class NameServer {
 public:
  NameServer() {
    fd_ = Socket(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = bind(fd_.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (bound_) thread_ = std::thread([this] { serve(); });
  }
  ~NameServer() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool bound() const { return bound_; }
  // Every name asked about so far that contains `part`.
  std::vector<std::string> asked(const std::string& part) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& name : asked_) {
      if (name.find(part) != std::string::npos && name.find('/') == std::string::npos) out.push_back(name);
    }
    return out;
  }

 private:
  void serve() {
    unsigned char q[512];
    while (!stopping_) {
      pollfd p{fd_.fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(fd_.fd, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 17) continue;
      // The question: labels from byte 12, then type and class.
      std::size_t at = 12;
      std::string name;
      while (at < static_cast<std::size_t>(n) && q[at] != 0 && q[at] < 64) {
        const std::size_t label = q[at];
        if (at + 1 + label >= static_cast<std::size_t>(n)) break;
        if (!name.empty()) name += '.';
        for (std::size_t i = 0; i < label; ++i) name += static_cast<char>(std::tolower(q[at + 1 + i]));
        at += 1 + label;
      }
      if (at + 5 > static_cast<std::size_t>(n) || q[at] != 0) continue;
      const std::size_t question_end = at + 5;
      const int type = (q[at + 1] << 8) | q[at + 2];
      bool again = false;
      {
        std::lock_guard lock(mu_);
        again = std::find(asked_.begin(), asked_.end(), name + "/" + std::to_string(type)) != asked_.end();
        asked_.push_back(name);
        asked_.push_back(name + "/" + std::to_string(type));
      }
      // Names beginning "once-" are answered once for each type, then never.
      if (again && name.starts_with("once-")) continue;
      std::string answer;
      const bool exists = name.starts_with("one-") || name.starts_with("loc-") || name.starts_with("once-");
      if (exists && type == 28) {  // AAAA
        in6_addr addr{};
        inet_pton(AF_INET6, name.starts_with("loc-") ? "::1" : kAllowedHost, &addr);
        answer = std::string("\xC0\x0C\x00\x1C\x00\x01\x00\x00\x00\x00\x00\x10", 12);
        answer.append(reinterpret_cast<const char*>(&addr), 16);
      } else if (exists && type == 1 && name.starts_with("loc-")) {  // A
        answer = std::string("\xC0\x0C\x00\x01\x00\x01\x00\x00\x00\x00\x00\x04\x7F\x00\x00\x01", 16);
      }
      std::string reply(reinterpret_cast<const char*>(q), question_end);
      reply[2] = static_cast<char>(0x80 | (q[2] & 0x01));  // an answer, recursion as asked
      reply[3] = static_cast<char>(exists ? 0x80 : 0x83);  // recursion available; NXDOMAIN
      reply[4] = 0;
      reply[5] = 1;
      reply[6] = 0;
      reply[7] = answer.empty() ? 0 : 1;
      for (int i = 8; i < 12; ++i) reply[i] = 0;
      reply += answer;
      sendto(fd_.fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  Socket fd_;
  bool bound_ = false;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<std::string> asked_;
  std::thread thread_;
};

std::string domain_address(const std::string& name, std::uint16_t port) {
  std::string out("\x03", 1);
  out += static_cast<char>(name.size());
  out += name;
  out += static_cast<char>(port >> 8);
  out += static_cast<char>(port & 0xFF);
  return out;
}

std::string replaced(std::string text, const std::string& what, const std::string& with) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

// The answers a command under a deny-all policy gets for one name: HTTP GET,
// CONNECT, SOCKS5 CONNECT (each answer with the name itself masked), and a
// SOCKS5 datagram, which gets none.
std::vector<std::string> refusals_for(const Service& s, const std::string& token, const std::string& stem,
                                      std::uint16_t port, int relay_port, int udp_fd) {
  std::vector<std::string> out;
  const auto authority = [&](const std::string& name) { return name + ":" + std::to_string(port); };
  {
    const std::string name = "get-" + stem;
    Socket c = connect_loopback(s.http_port);
    send_all(c.fd, attribution_frame(token) + get_request("http://" + authority(name) + "/", authority(name)));
    out.push_back(replaced(read_to_end(c.fd), name, "NAME"));
  }
  {
    const std::string name = "connect-" + stem;
    Socket c = connect_loopback(s.http_port);
    send_all(c.fd, attribution_frame(token) + "CONNECT " + authority(name) + " HTTP/1.1\r\nHost: " + authority(name) +
                       "\r\n\r\n");
    out.push_back(replaced(read_head(c.fd), name, "NAME"));
  }
  {
    const std::string name = "socks-" + stem;
    Socket c = connect_loopback(s.socks_port);
    send_all(c.fd, attribution_frame(token) + std::string("\x05\x01\x00", 3));
    std::string reply = read_exact(c.fd, 2);
    send_all(c.fd, std::string("\x05\x01\x00", 3) + domain_address(name, port));
    reply += read_to_end(c.fd);
    out.push_back(reply);
  }
  const std::string datagram =
      attribution_frame(token) + std::string("\x00\x00\x00", 3) + domain_address("udp-" + stem, port) + "data";
  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  relay.sin_port = htons(static_cast<std::uint16_t>(relay_port));
  relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(udp_fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
  return out;
}

// A launch of the service in a mount namespace of its own whose lookups go to
// the test's name server on 127.0.0.1 (`options`: the resolver's time-outs),
// the files it mounts over the system's kept in `files`.
Launch through_name_server(const testing_support::TempDir& files, const std::string& options) {
  std::ofstream(files / "resolv.conf") << "nameserver 127.0.0.1\noptions " << options << "\n";
  std::ofstream(files / "nsswitch.conf") << "hosts: files dns\n";
  return {{"/usr/bin/unshare", "--mount"},
          "mount --bind '" + (files / "resolv.conf") + "' /etc/resolv.conf && mount --bind '" +
              (files / "nsswitch.conf") + "' /etc/nsswitch.conf && ",
          ""};
}

// A sandboxed command whose execution's policy refuses every host asks for
// names carrying a secret, by every road: none of them is looked up, and
// every refusal is the same whether the name would resolve or not. Under a
// policy that asks, nothing is looked up until the user approves; then an
// approved name leading to a public origin is served and one leading to
// loopback refused. The service runs as root and as an unprivileged user,
// its lookups going to a name server of the test's.
TEST(EgressService, NoNameThePolicyRefusesOrHasNotApprovedIsLookedUp) {
  REQUIRE_NAMESPACE();
  if (geteuid() != 0) GTEST_SKIP() << "a name server on port 53 and a mount of the service's own take root";
  NameServer names;
  ASSERT_TRUE(names.bound()) << "bind 127.0.0.1:53";
  Origin origin;
  testing_support::TempDir files;
  // The secret "user-secret" in base32, as a command would carry it out.
  const std::string secret = "ovzwk4rnonswg4tfoq";
  const Launch through_names = through_name_server(files, "timeout:1 attempts:1");
  Launch as_nobody = through_names;
  as_nobody.as = "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups";

  for (const auto& [who, launch] : {std::pair{"root", through_names}, std::pair{"nobody", as_nobody}}) {
    SCOPED_TRACE(who);
    const std::string run = std::string(who) + ".exfil.test";
    Service s(TAMSEL_HELPER_BIN, launch);
    ASSERT_NE(s.http_port, 0) << s.errors();
    s.set_policy("exec-deny", "tok-deny", snapshot("deny", json::array()));
    s.set_policy("exec-ask", "tok-ask", snapshot("prompt", json::array()));

    Association association = udp_associate(s, "tok-deny");
    ASSERT_EQ(association.code, 0);
    Socket udp(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const auto resolving =
        refusals_for(s, "tok-deny", "one-" + secret + "." + run, origin.port(), association.port, udp.fd);
    // The same length as the first: a refusal names the host.
    const auto not_resolving =
        refusals_for(s, "tok-deny", "not-" + secret + "." + run, origin.port(), association.port, udp.fd);
    EXPECT_EQ(resolving, not_resolving);
    ASSERT_EQ(resolving.size(), 3u);
    EXPECT_NE(resolving[0].find("403"), std::string::npos) << resolving[0];
    EXPECT_NE(resolving[1].find("403"), std::string::npos) << resolving[1];
    EXPECT_EQ(resolving[2], std::string("\x05\x00\x05\x02\x00\x01\x00\x00\x00\x00\x00\x00", 12));
    // Each refusal is told, the datagrams' included, with the policy's own
    // reason whatever the name would resolve to.
    for (int i = 0; i < 8; ++i) {
      const json blocked = s.next("blocked");
      EXPECT_EQ(blocked.value("execId", ""), "exec-deny");
      EXPECT_EQ(blocked.value("reason", ""), "policy_denied") << blocked.dump();
    }
    EXPECT_EQ(names.asked(secret + "." + run), std::vector<std::string>{});

    struct Asked {
      const char* stem;
      const char* path;
      const char* answer;
    };
    for (const Asked& c : {Asked{"one-", "/approved", "origin says hello to /approved"},
                           Asked{"loc-", "/local", "Sandbox policy blocks local/private network addresses."}}) {
      const std::string name = std::string(c.stem) + "ask-" + secret + "." + run;
      const std::string target = name + ":" + std::to_string(origin.port());
      auto answer = std::async(std::launch::async, [&] {
        Socket conn = connect_loopback(s.http_port);
        send_all(conn.fd, attribution_frame("tok-ask") + get_request("http://" + target + c.path, target));
        return read_to_end(conn.fd);
      });
      const json question = s.next("approval_needed");
      EXPECT_EQ(question.value("host", ""), name);
      EXPECT_EQ(names.asked(name), std::vector<std::string>{}) << "looked up before the user approved";
      s.send({{"type", "approval_decision"}, {"requestId", question["requestId"]}, {"allow", true}});
      const std::string got = answer.get();
      EXPECT_NE(got.find(c.answer), std::string::npos) << got;
      EXPECT_FALSE(names.asked(name).empty());
    }
    const json local = s.next("blocked");
    EXPECT_EQ(local.value("reason", ""), "not_allowed_local") << local.dump();
    EXPECT_EQ(s.finish(), 0) << s.errors();
  }
}

// The dial's lookups of one execution never hold another's: a command whose
// policy allows every host opens SOCKS5 CONNECTs to names answered once (the
// policy's check of where each leads is answered, the dial's lookup never),
// and another execution's SOCKS5 CONNECT to its own allowed host still gets
// through. The SOCKS5 dial's lookups were once charged to no client: they
// queued in one place shared by every execution, and the other's dial failed
// at once.
TEST(EgressService, OneExecutionsSocksDialLookupsNeverHoldAnothers) {
  REQUIRE_NAMESPACE();
  if (geteuid() != 0) GTEST_SKIP() << "a name server on port 53 and a mount of the service's own take root";
  NameServer names;
  ASSERT_TRUE(names.bound()) << "bind 127.0.0.1:53";
  Origin origin;
  testing_support::TempDir files;
  Service s(TAMSEL_HELPER_BIN, through_name_server(files, "timeout:5 attempts:2"));
  ASSERT_NE(s.http_port, 0) << s.errors();
  const std::string run = "dial.test";
  const std::string allowed = "one-victim." + run;
  s.set_policy("exec-attacker", "tok-attacker", snapshot("allow", json::array()));
  s.set_policy("exec-victim", "tok-victim", snapshot("deny", {rule(allowed, "allow")}));

  const auto socks_connect = [&](const std::string& token, const std::string& name) {
    Socket c = connect_loopback(s.socks_port);
    send_all(c.fd, attribution_frame(token) + std::string("\x05\x01\x00", 3));
    EXPECT_EQ(read_exact(c.fd, 2), std::string("\x05\x00", 2));
    send_all(c.fd, std::string("\x05\x01\x00", 3) + domain_address(name, origin.port()));
    return c;
  };
  const auto reply_code = [&](const Socket& c) {
    const std::string reply = read_exact(c.fd, 2);
    return reply.size() == 2 ? static_cast<int>(static_cast<unsigned char>(reply[1])) : -1;
  };
  {
    Socket before = socks_connect("tok-victim", allowed);
    ASSERT_EQ(reply_code(before), 0) << s.errors();
  }

  // More dials than the lookups one client may have waiting, in waves no
  // larger than the checks one client may have waiting: each wave's checks
  // are answered before the next, so every dial is then waiting
  // for its lookup, which is never answered.
  constexpr int kWaves = 3;
  constexpr int kWave = 40;
  std::vector<Socket> held;
  const auto checked = [&](int i) { return !names.asked("once-" + std::to_string(i) + "." + run).empty(); };
  for (int wave = 0; wave < kWaves; ++wave) {
    for (int i = wave * kWave; i < (wave + 1) * kWave; ++i) {
      held.push_back(socks_connect("tok-attacker", "once-" + std::to_string(i) + "." + run));
    }
    for (int spins = 0; spins < 3000; ++spins) {
      bool all = true;
      for (int i = wave * kWave; i < (wave + 1) * kWave && all; ++i) all = checked(i);
      if (all) break;
      std::this_thread::sleep_for(10ms);
    }
  }
  // The attacker's dials that passed their check wait for lookups never
  // answered; charged to the attacker, they hold its own lookups (its later
  // checks wait behind them), so only a few need to have been checked.
  int dials = 0;
  for (int i = 0; i < kWaves * kWave; ++i) dials += checked(i);
  ASSERT_GE(dials, 2);

  Socket during = socks_connect("tok-victim", allowed);
  EXPECT_EQ(reply_code(during), 0) << s.errors();
  held.clear();
}

}  // namespace
