// The HTTP front end through real clients on loopback: curl for requests and
// tunnels, raw sockets where the bytes themselves matter.

#include "quillet-network-proxy/src/frontends/http_proxy.hpp"

#include <sys/un.h>

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/testing/fixtures.hpp"
#include "common/testing/subprocess.hpp"
#include "quillet-network-proxy/src/frontends/proxy.hpp"
#include "quillet-network-proxy/src/http/hop_by_hop.hpp"
#include "quillet-network-proxy/testing/net_test_support.hpp"
#include "quillet-network-proxy/testing/test_support.hpp"

namespace quillet::network_proxy {
namespace {

using testing::connect_loopback;
using testing::IoRunner;
using testing::LoopbackOrigin;
using testing::StateFixture;
using testing_support::ScopedEnv;

struct CurlResult {
  int status = 0;
  std::string headers;
  std::string body;
  int exit_code = -1;
};

// One proxy on loopback with the configuration the test gives.
struct Front {
  IoRunner io;
  StateFixture fx;
  NetworkProxyState state;
  std::shared_ptr<NetworkProxy> proxy;
  std::optional<NetworkProxyHandle> handle;
  std::vector<std::unique_ptr<ScopedEnv>> env;

  explicit Front(NetworkProxyConfig config, ClientDeadlines deadlines = {},
                 std::shared_ptr<NetworkPolicyDecider> decider = nullptr,
                 std::optional<std::size_t> worker_threads = std::nullopt) {
    for (const char* v :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) {
      env.push_back(std::make_unique<ScopedEnv>(v, std::nullopt));
    }
    config.enable_socks5 = false;
    state = fx.make(config);
    auto reserved = reserve_loopback_ephemeral_listeners(false);
    auto addr = *reserved->http_addr();
    NetworkProxyBuilder builder;
    builder.state(state)
        .http_addr(addr)
        .reserved_listeners(std::move(*reserved).into_reserved_listeners())
        .executor(io.executor())
        .enable_socks5(false)
        .client_deadlines(deadlines)
        .policy_decider(std::move(decider));
    if (worker_threads) builder.worker_threads(*worker_threads);
    proxy = *builder.build();
    auto started = io.run(proxy->run());
    handle.emplace(std::move(started).value());
  }
  ~Front() { io.run_void(NetworkProxyHandle::stop(std::move(*handle))); }
  unsigned short port() const { return proxy->http_addr().port(); }
  std::string proxy_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

  CurlResult curl(std::vector<std::string> args) {
    testing_support::TempDir dir;
    const std::string headers = dir / "headers";
    // curl's limit only ends a hang; every request here is answered or refused.
    std::vector<std::string> argv = {"/usr/bin/curl", "-s", "-m", "120", "-D", headers, "-x", proxy_url()};
    argv.insert(argv.end(), args.begin(), args.end());
    testing_support::RunOptions options;
    options.timeout = std::chrono::seconds(150);
    auto run = testing_support::run(argv, options);
    CurlResult r;
    r.exit_code = run.exit_code;
    r.body = run.out;
    std::ifstream in(headers);
    r.headers.assign(std::istreambuf_iterator<char>(in), {});
    // The last status line wins (a CONNECT answer comes first).
    auto pos = r.headers.rfind("HTTP/1.1 ");
    if (pos != std::string::npos) r.status = std::stoi(r.headers.substr(pos + 9, 3));
    return r;
  }
};

// Header names compare without case.
bool has_header(const std::string& headers, const std::string& line) {
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  const auto colon = line.find(':');
  const std::string wanted = lower(line.substr(0, colon)) + line.substr(colon) + "\r\n";
  std::string folded;
  std::size_t start = 0;
  while (start < headers.size()) {
    auto end = headers.find("\r\n", start);
    if (end == std::string::npos) end = headers.size();
    std::string l = headers.substr(start, end - start);
    const auto c = l.find(':');
    if (c != std::string::npos) l = lower(l.substr(0, c)) + l.substr(c);
    folded += l + "\r\n";
    start = end + 2;
  }
  return folded.find(wanted) != std::string::npos;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Reads one HTTP head (up to the blank line) and whatever body is announced
// by Content-Length.
std::string read_response(int fd) {
  std::string out;
  char c;
  while (out.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) out += c;
  const auto cl = out.find("content-length: ");
  const auto cl2 = out.find("Content-Length: ");
  const auto at = cl != std::string::npos ? cl : cl2;
  if (at != std::string::npos) {
    std::size_t len = std::stoul(out.substr(at + 16));
    while (len-- > 0 && ::recv(fd, &c, 1, 0) == 1) out += c;
  }
  return out;
}

NetworkProxyConfig allow_loopback() {
  auto config = testing::config_with({"127.0.0.1"}, {"blocked.test"});
  return config;
}

std::string origin_url_of(unsigned short port, std::string path = "/") {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

std::string origin_url(const LoopbackOrigin& o, std::string path = "/") { return origin_url_of(o.port(), path); }

TEST(HttpPlainProxy, ForwardsToAnAllowedOrigin) {
  LoopbackOrigin origin("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nKeep-Alive: timeout=5\r\n\r\nhello");
  Front front(allow_loopback());
  auto r = front.curl({origin_url(origin, "/a?b=1")});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello");
  EXPECT_FALSE(has_header(r.headers, "Keep-Alive: timeout=5"));
  ASSERT_EQ(origin.received().size(), 1u);
  const std::string seen = origin.received()[0];
  EXPECT_EQ(seen.rfind("GET /a?b=1 HTTP/1.1\r\n", 0), 0u) << seen;
  EXPECT_EQ(seen.find("Proxy-Connection"), std::string::npos) << seen;
}

// An origin that keeps its connections open: it answers every request head
// on a connection until the client closes, and counts connections.
class KeepAliveOrigin {
 public:
  // With `close_after_answer`, it closes each connection after one answer
  // (though the answer says nothing of closing).
  explicit KeepAliveOrigin(bool close_after_answer = false) : close_after_(close_after_answer) {
    fd_ = testing::listen_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~KeepAliveOrigin() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  unsigned short port() const { return port_; }
  int connections() const { return connections_; }
  int requests() const { return requests_; }

 private:
  void serve() {
    std::vector<pollfd> fds{{fd_, POLLIN, 0}};
    std::vector<std::string> pending(1);
    while (!stop_) {
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (std::size_t i = fds.size(); i-- > 1;) {
        if (!fds[i].revents) continue;
        char buf[4096];
        const ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
        bool done = n <= 0;
        if (n > 0) pending[i].append(buf, static_cast<std::size_t>(n));
        for (auto end = pending[i].find("\r\n\r\n"); !done && end != std::string::npos;
             end = pending[i].find("\r\n\r\n")) {
          pending[i].erase(0, end + 4);
          ++requests_;
          const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
          (void)::write(fds[i].fd, answer.data(), answer.size());
          done = close_after_;
        }
        if (done) {
          ::close(fds[i].fd);
          fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
          pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
      if (fds[0].revents) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c >= 0) {
          ++connections_;
          fds.push_back({c, POLLIN, 0});
          pending.emplace_back();
        }
      }
    }
    for (std::size_t i = 1; i < fds.size(); ++i) ::close(fds[i].fd);
  }

  bool close_after_;
  int fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0}, requests_{0};
  std::thread thread_;
};

// Sequential requests from separate clients share one upstream connection;
// one the origin closed is not used again. Kept connections belong to a
// worker, so the clients are all served by one here.
TEST(HttpPlainProxy, UpstreamConnectionsAreKeptAndReused) {
  KeepAliveOrigin origin;
  KeepAliveOrigin closing(/*close_after_answer=*/true);
  Front front(allow_loopback(), {}, nullptr, /*worker_threads=*/1);
  for (auto* o : {&origin, &closing}) {
    const std::string url = "http://127.0.0.1:" + std::to_string(o->port()) + "/";
    for (int i = 0; i < 3; ++i) {
      auto r = front.curl({url});
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "ok");
    }
    EXPECT_EQ(o->requests(), 3);
  }
  EXPECT_EQ(origin.connections(), 1);
  EXPECT_EQ(closing.connections(), 3);
}

// Answers one request with `body`, framed by its length or chunked, written
// in pieces as a server streams it; with `cut_after`, it closes after that
// many bytes of the body.
class BulkOrigin {
 public:
  BulkOrigin(const std::string& body, bool chunked, std::size_t cut_after = std::string::npos) {
    fd_ = testing::listen_loopback(port_);
    thread_ = std::thread([this, &body, chunked, cut_after] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char ch;
      while (head.find("\r\n\r\n") == std::string::npos && ::read(c, &ch, 1) == 1) head += ch;
      send_all(c, chunked ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                          : "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
      constexpr std::size_t kPiece = 100000;
      for (std::size_t at = 0; at < std::min(body.size(), cut_after); at += kPiece) {
        const std::string_view piece = std::string_view(body).substr(at, kPiece);
        if (chunked) send_all(c, fmt::format("{:x}\r\n", piece.size()));
        send_all(c, piece);
        if (chunked) send_all(c, "\r\n");
      }
      if (chunked && cut_after >= body.size()) send_all(c, "0\r\n\r\n");
      ::shutdown(c, SHUT_WR);
      while (::read(c, &ch, 1) > 0) {}
      ::close(c);
    });
  }
  ~BulkOrigin() {
    thread_.join();
    ::close(fd_);
  }
  unsigned short port() const { return port_; }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
  std::thread thread_;
};

// A body many times the proxy's buffers passes through whole, by its length
// or chunked (then chunked to the client too).
TEST(HttpPlainProxy, LargeBodiesStreamThrough) {
  std::string body(8 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('A' + (i * 13 + i / 65536) % 26);
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "by length");
    BulkOrigin origin(body, chunked);
    Front front(allow_loopback());
    testing_support::TempDir dir;
    auto r = front.curl({"-o", dir / "body", "http://127.0.0.1:" + std::to_string(origin.port()) + "/bulk"});
    EXPECT_EQ(r.status, 200);
    std::ifstream in(dir / "body", std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(got.size(), body.size());
    EXPECT_TRUE(got == body);
    EXPECT_TRUE(has_header(r.headers, chunked ? "Transfer-Encoding: chunked" : "Content-Length: 8388608")) << r.headers;
  }
}

// An origin that ends before the length it announced: the client's answer
// is cut short too (curl: partial file), never padded or left hanging, and
// the proxy goes on serving.
TEST(HttpPlainProxy, BodyCutShortByTheOriginEndsTheClientsAnswer) {
  const std::string body(4 << 20, 'x');
  Front front(allow_loopback());
  {
    BulkOrigin origin(body, /*chunked=*/false, /*cut_after=*/1 << 20);
    auto r = front.curl({"-o", "/dev/null", "http://127.0.0.1:" + std::to_string(origin.port()) + "/bulk"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.exit_code, 18);  // CURLE_PARTIAL_FILE
  }
  KeepAliveOrigin next;
  auto r = front.curl({"http://127.0.0.1:" + std::to_string(next.port()) + "/"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
}

// Takes one request and answers with what its body was: the length and a
// checksum, and how it was framed ("length" or "chunked").
class UploadOrigin {
 public:
  UploadOrigin() {
    fd_ = testing::listen_loopback(port_);
    thread_ = std::thread([this] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string in;
      char buf[65536];
      auto fill = [&](std::size_t want) {
        while (in.size() < want) {
          const ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) return false;
          in.append(buf, static_cast<std::size_t>(n));
        }
        return true;
      };
      auto line = [&]() -> std::optional<std::string> {
        std::size_t end;
        while ((end = in.find("\r\n")) == std::string::npos) {
          if (!fill(in.size() + 1)) return std::nullopt;
        }
        std::string l = in.substr(0, end);
        in.erase(0, end + 2);
        return l;
      };
      std::string head;
      while (auto l = line()) {
        if (l->empty()) break;
        head += *l + "\n";
      }
      head_ = head;
      std::uint64_t size = 0, sum = 0;
      auto take = [&](std::size_t n) {
        fill(n);
        for (std::size_t i = 0; i < n && i < in.size(); ++i) sum = sum * 31 + static_cast<unsigned char>(in[i]);
        size += std::min(n, in.size());
        in.erase(0, n);
      };
      std::string framing = "length";
      if (const auto at = head.find("Content-Length: "); at != std::string::npos) {
        take(std::stoull(head.substr(at + 16)));
      } else if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
        framing = "chunked";
        while (auto size_line = line()) {
          const std::size_t n = std::stoul(*size_line, nullptr, 16);
          if (n == 0) {
            line();
            break;
          }
          take(n);
          line();
        }
      }
      const std::string answer = fmt::format("{} {} {}", size, sum, framing);
      send_all(c, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", answer.size(), answer));
      ::shutdown(c, SHUT_WR);
      while (::read(c, buf, sizeof buf) > 0) {}
      ::close(c);
    });
  }
  ~UploadOrigin() {
    thread_.join();
    ::close(fd_);
  }
  unsigned short port() const { return port_; }
  const std::string& head() const { return head_; }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
  std::string head_;
  std::thread thread_;
};

// A request body many times the proxy's buffers reaches the origin whole,
// by its length or chunked as the client sent it; curl's "Expect:
// 100-continue" is answered by the proxy and not passed on.
TEST(HttpPlainProxy, LargeRequestBodiesStreamThrough) {
  std::string body(8 << 20, '\0');
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    body[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    sum = sum * 31 + static_cast<unsigned char>(body[i]);
  }
  testing_support::TempDir dir;
  const std::string file = dir / "upload";
  std::ofstream(file, std::ios::binary) << body;
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "by length");
    UploadOrigin origin;
    Front front(allow_loopback());
    // curl waits for "100 Continue" far longer than any run: a proxy that never
    // sends it hangs the upload rather than letting curl send unasked.
    std::vector<std::string> args = {"--expect100-timeout", "3600", "--data-binary", "@" + file,
                                     origin_url_of(origin.port(), "/up")};
    if (chunked) args.insert(args.begin(), {"-H", "Transfer-Encoding: chunked"});
    auto r = front.curl(args);
    EXPECT_EQ(r.status, 200) << "curl exit " << r.exit_code << "\n" << r.headers;
    EXPECT_EQ(r.body, fmt::format("{} {} {}", body.size(), sum, chunked ? "chunked" : "length"));
    EXPECT_NE(r.headers.find("HTTP/1.1 100 Continue\r\n"), std::string::npos) << r.headers;
    EXPECT_EQ(origin.head().find("Expect"), std::string::npos) << origin.head();
  }
}

// A refused request's small body is read past, so its connection carries
// the next request; a body the client holds back for "100 Continue" ends
// the connection with the refusal instead.
TEST(HttpPlainProxy, RefusedRequestBodiesLeaveTheConnectionClean) {
  LoopbackOrigin origin("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  Front front(allow_loopback());
  const int fd = connect_loopback(front.port());
  send_all(fd, "POST http://blocked.test/ HTTP/1.1\r\nHost: blocked.test\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(read_response(fd).rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u);
  const std::string url = origin_url(origin, "/next");
  send_all(fd, "GET " + url + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin.port()) + "\r\n\r\n");
  const std::string next = read_response(fd);
  EXPECT_EQ(next.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << next;
  ::close(fd);

  const int waiting = connect_loopback(front.port());
  send_all(waiting,
           "POST http://blocked.test/ HTTP/1.1\r\nHost: blocked.test\r\nContent-Length: 5\r\n"
           "Expect: 100-continue\r\n\r\n");
  const std::string refused = read_all(waiting);
  EXPECT_EQ(refused.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << refused;
  EXPECT_NE(refused.find("Connection: close"), std::string::npos) << refused;
  EXPECT_EQ(refused.find("100 Continue"), std::string::npos) << refused;
  ::close(waiting);
}

// A request in origin form goes where its Host header points, port included.
TEST(HttpPlainProxy, OriginFormRequestGoesToTheHostHeadersAuthority) {
  KeepAliveOrigin origin;
  Front front(allow_loopback());
  const int fd = connect_loopback(front.port());
  const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
  send_all(fd, "GET /x HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
  const std::string response = read_response(fd);
  ::close(fd);
  EXPECT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << response;
  EXPECT_EQ(origin.requests(), 1);
}

TEST(HttpPlainProxy, Refusals) {
  struct Case {
    const char* name;
    std::function<void(NetworkProxyConfig&)> configure;
    std::vector<std::string> curl_args;
    int status;
    std::vector<std::string> headers;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"denied host",
       {},
       {"http://blocked.test/x"},
       403,
       {"x-proxy-error: blocked-by-denylist", "content-type: application/json"},
       R"({"status":"blocked","host":"blocked.test","reason":"denied","decision":"deny","source":"baseline_policy","protocol":"http","port":80,"message":"Domain denied by the sandbox policy."})"},
      {"Host header names another host",
       {},
       {"-H", "Host: other.test", "http://127.0.0.1:9/"},
       400,
       {},
       "Host header does not match request target"},
      {"Host header that is no host", {}, {"-H", "Host: a b", "http://127.0.0.1:9/"}, 400, {}, "invalid Host header"},
      {"POST in limited mode",
       [](NetworkProxyConfig& c) { c.mode = NetworkMode::Limited; },
       {"-d", "x=1", "http://127.0.0.1:9/"},
       403,
       {"x-proxy-error: blocked-by-method-policy"},
       R"({"status":"blocked","host":"127.0.0.1","reason":"method_not_allowed","decision":"deny","source":"mode_guard","protocol":"http","port":9,"message":"Method not allowed in limited mode."})"},
      {"POST to a denied host in limited mode: host policy first",
       [](NetworkProxyConfig& c) { c.mode = NetworkMode::Limited; },
       {"-d", "x=1", "http://blocked.test/"},
       403,
       {"x-proxy-error: blocked-by-denylist"},
       R"({"status":"blocked","host":"blocked.test","reason":"denied","decision":"deny","source":"baseline_policy","protocol":"http","port":80,"message":"Domain denied by the sandbox policy."})"},
      {"unreachable origin", {}, {"http://127.0.0.1:9/"}, 502, {}, "upstream failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = allow_loopback();
    if (c.configure) c.configure(config);
    Front front(config);
    auto r = front.curl(c.curl_args);
    EXPECT_EQ(r.status, c.status);
    for (const auto& h : c.headers) EXPECT_TRUE(has_header(r.headers, h)) << r.headers;
    EXPECT_EQ(r.body, c.body);
  }
}

TEST(HttpPlainProxy, DisabledProxyAnswers503AndRecordsIt) {
  Front front(allow_loopback());
  // Switched off after the listeners started.
  auto off = allow_loopback();
  off.enabled = false;
  front.fx.reloader->pending = *build_config_state(off, {});
  auto r = front.curl({"http://127.0.0.1:9/"});
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "network proxy is disabled");
  EXPECT_FALSE(has_header(r.headers, "x-proxy-error: blocked-by-policy"));
  ASSERT_EQ(front.fx.observer->seen.size(), 1u);
  EXPECT_EQ(front.fx.observer->seen[0].reason, "proxy_disabled");
}

TEST(HttpPlainProxy, RefusalIsRecordedAsBlocked) {
  Front front(allow_loopback());
  front.curl({"http://blocked.test/"});
  ASSERT_EQ(front.fx.observer->seen.size(), 1u);
  const auto& b = front.fx.observer->seen[0];
  EXPECT_EQ(b.host, "blocked.test");
  EXPECT_EQ(b.reason, "denied");
  EXPECT_EQ(b.protocol, "http");
  EXPECT_EQ(b.method, "GET");
  EXPECT_EQ(b.port, 80);
}

TEST(HostHeaderCheck, Table) {
  struct Case {
    std::string target;
    std::optional<std::string> host;
    std::optional<std::string> reason;
  };
  const std::vector<Case> cases = {
      {"http://h.test/", "h.test", std::nullopt},
      {"http://h.test/", "H.TEST", std::nullopt},
      {"http://h.test/", "h.test:80", std::nullopt},
      {"http://h.test/", ".h.test", std::nullopt},
      {"http://h.test/", "h.test:8080", "Host header does not match request target"},
      {"http://h.test:8080/", "h.test", "Host header does not match request target"},
      {"http://h.test:8080/", "h.test:8080", std::nullopt},
      {"http://127.0.0.1/", "localhost", "Host header does not match request target"},
      {"http://[::1]:8443/", "[::1]:8443", std::nullopt},
      {"http://h.test/", "a b", "invalid Host header"},
      {"http://h.test/", std::nullopt, std::nullopt},
      {"/origin-form", "anything.test:1", std::nullopt},
  };
  for (const auto& c : cases) {
    Request r{boost::beast::http::verb::get, c.target, 11};
    if (c.host) r.set(boost::beast::http::field::host, *c.host);
    auto target = parse_request_target(r);
    ASSERT_TRUE(target) << c.target;
    auto got = validate_absolute_form_host_header(r, *target);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.reason)
        << c.target << " / " << c.host.value_or("<none>");
  }
}

TEST(HopByHopHeaders, RequestAndResponse) {
  HeaderMap request;
  request.set("Connection", "close, X-Drop");
  request.set("X-Drop", "1");
  request.set("X-Keep", "1");
  for (const char* h :
       {"keep-alive", "proxy-connection", "proxy-authorization", "te", "trailer", "transfer-encoding", "upgrade"}) {
    request.set(h, "1");
  }
  request.set("Host", "h.test");
  remove_hop_by_hop_request_headers(request);
  std::vector<std::string> left;
  for (const auto& f : request) left.emplace_back(f.name_string());
  EXPECT_EQ(left, (std::vector<std::string>{"X-Keep", "Host"}));

  HeaderMap response;
  response.set("Connection", "x-hop");
  response.set("x-hop", "1");
  response.set("Keep-Alive", "timeout=5");
  response.set("Transfer-Encoding", "chunked");
  response.set("Server", "s");
  remove_hop_by_hop_response_headers(response);
  left.clear();
  for (const auto& f : response) left.emplace_back(f.name_string());
  EXPECT_EQ(left, (std::vector<std::string>{"Server"}));
}

// A unix-socket HTTP peer that answers one fixed response per connection
// and keeps the requests it saw.
class UnixOrigin {
 public:
  explicit UnixOrigin(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof(a.sun_path) - 1);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(fd_, 8);
    thread_ = std::thread([this] {
      for (;;) {
        pollfd p{fd_, POLLIN, 0};
        if (stop_) return;
        if (::poll(&p, 1, 100) <= 0) continue;
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        std::string got;
        char buf[4096];
        while (got.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::read(c, buf, sizeof(buf));
          if (n <= 0) break;
          got.append(buf, static_cast<std::size_t>(n));
        }
        {
          std::lock_guard lock(mu_);
          seen_.push_back(got);
        }
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nunix";
        (void)::write(c, reply.data(), reply.size());
        ::close(c);
      }
    });
  }
  ~UnixOrigin() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::vector<std::string> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> seen_;
  std::thread thread_;
};

TEST(UnixSocketForwarding, ReachesAnAllowedSocketWithOriginForm) {
  testing_support::TempDir dir;
  const std::string sock = dir / "app.sock";
  UnixOrigin origin(sock);
  auto config = allow_loopback();
  config.allow_unix_sockets_map = std::map<std::string, UnixSocketPermission>{{sock, kUnixSocketAllow}};
  Front front(config);
  auto r = front.curl({"-H", "x-unix-socket: " + sock, "-H", "Connection: X-Extra", "-H", "X-Extra: 1",
                       "http://ignored.test/v1/items?x=1"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "unix");
  ASSERT_EQ(origin.seen().size(), 1u);
  const std::string seen = origin.seen()[0];
  EXPECT_EQ(seen.rfind("GET /v1/items?x=1 HTTP/1.1\r\n", 0), 0u) << seen;
  for (const char* gone : {"x-unix-socket", "X-Extra", "Proxy-Connection", "Connection:"}) {
    EXPECT_EQ(seen.find(gone), std::string::npos) << gone << " in " << seen;
  }
}

TEST(UnixSocketForwarding, Refusals) {
  testing_support::TempDir dir;
  dir.mkdir("allowed");
  dir.mkdir("outside/sub");
  const std::string outside_sock = dir / "outside/app.sock";
  UnixOrigin outside(outside_sock);
  // allowed/link -> outside/sub, so the raw text allowed/link/../app.sock
  // names outside/app.sock while its lexical form is allowed/app.sock.
  dir.symlink("allowed/link", dir / "outside/sub");
  const std::string allowed_entry = dir / "allowed/app.sock";
  auto config = allow_loopback();
  config.allow_unix_sockets_map = std::map<std::string, UnixSocketPermission>{{allowed_entry, kUnixSocketAllow}};
  Front front(config);

  auto escape = front.curl({"-H", "x-unix-socket: " + (dir / "allowed/link/../app.sock"), "http://x.test/"});
  EXPECT_EQ(escape.status, 502);
  EXPECT_EQ(escape.body, "unix socket proxy failed");
  EXPECT_TRUE(outside.seen().empty());

  auto not_listed = front.curl({"-H", "x-unix-socket: " + outside_sock, "http://x.test/"});
  EXPECT_EQ(not_listed.status, 403);
  EXPECT_EQ(not_listed.body, R"({"status":"blocked","host":"unix-socket","reason":"not_allowed"})");
  EXPECT_TRUE(has_header(not_listed.headers, "x-proxy-error: blocked-by-allowlist"));

  auto relative = front.curl({"-H", "x-unix-socket: app.sock", "http://x.test/"});
  EXPECT_EQ(relative.status, 403);
  EXPECT_TRUE(outside.seen().empty());
  // Allow-list refusals are audited, not recorded.
  EXPECT_TRUE(front.fx.observer->seen.empty());
}

TEST(ConnectTunnel, RelaysToAnAllowedOrigin) {
  LoopbackOrigin origin("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\ntunnel");
  Front front(allow_loopback());
  auto r = front.curl({"-p", origin_url(origin)});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "tunnel");
  EXPECT_NE(r.headers.find("HTTP/1.1 200 OK\r\n\r\n"), std::string::npos) << r.headers;
}

TEST(ConnectTunnel, DeniedHostGetsTheTextRefusal) {
  Front front(allow_loopback());
  const int fd = connect_loopback(front.port());
  send_all(fd, "CONNECT blocked.test:443 HTTP/1.1\r\nHost: blocked.test:443\r\n\r\n");
  const std::string response = read_response(fd);
  ::close(fd);
  EXPECT_EQ(response.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << response;
  EXPECT_NE(response.find("x-proxy-error: blocked-by-denylist\r\n"), std::string::npos);
  EXPECT_NE(response.find("\r\n\r\nDomain denied by the sandbox policy."), std::string::npos);
  ASSERT_EQ(front.fx.observer->seen.size(), 1u);
  EXPECT_EQ(front.fx.observer->seen[0].protocol, "http-connect");
}

// Megabytes both ways at once through a tunnel that is not intercepted
// (the kernel relays it), the client's early bytes first, each direction
// ending on its own.
TEST(ConnectTunnel, LargeTransferBothWaysArrivesWhole) {
  constexpr std::size_t kSize = 4 << 20;
  std::string pattern(kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i) pattern[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  unsigned short port = 0;
  const int listener = testing::listen_loopback(port);
  std::string echoed;
  // Echoes everything, then ends its side once the client has ended its own.
  std::thread origin([&] {
    const int c = ::accept(listener, nullptr, nullptr);
    char buf[65536];
    for (ssize_t n; (n = ::read(c, buf, sizeof(buf))) > 0;)
      send_all(c, std::string_view(buf, static_cast<std::size_t>(n)));
    ::shutdown(c, SHUT_WR);
    ::close(c);
  });
  Front front(allow_loopback());
  const int fd = connect_loopback(front.port());
  send_all(fd, "CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1\r\n\r\n" + pattern.substr(0, 1000));
  EXPECT_EQ(read_response(fd), "HTTP/1.1 200 OK\r\n\r\n");
  std::thread reader([&] { echoed = read_all(fd); });
  send_all(fd, std::string_view(pattern).substr(1000));
  ::shutdown(fd, SHUT_WR);
  reader.join();
  origin.join();
  ::close(fd);
  ::close(listener);
  EXPECT_EQ(echoed.size(), kSize);
  EXPECT_TRUE(echoed == pattern);
}

TEST(ConnectTunnel, HalfCloseDeliversTheOriginsRemainingBytes) {
  // Reads until the client's end of stream, then answers.
  LoopbackOrigin origin("after-eof", /*expect_terminator=*/"");
  Front front(allow_loopback());
  const int fd = connect_loopback(front.port());
  send_all(fd, "CONNECT 127.0.0.1:" + std::to_string(origin.port()) + " HTTP/1.1\r\n\r\nping");
  const std::string head = read_response(fd);
  EXPECT_EQ(head, "HTTP/1.1 200 OK\r\n\r\n");
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(read_all(fd), "after-eof");
  ::close(fd);
  ASSERT_EQ(origin.received().size(), 1u);
  EXPECT_EQ(origin.received()[0], "ping");
}

TEST(ConnectTunnel, RefusedTargetGets502Not200) {
  Front front(allow_loopback());
  const int fd = connect_loopback(front.port());
  send_all(fd, "CONNECT 127.0.0.1:9 HTTP/1.1\r\n\r\n");
  const std::string response = read_response(fd);
  ::close(fd);
  EXPECT_EQ(response.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << response;
}

// Allows every host it is asked about; the first time, a new configuration
// arrives while it decides (as when the user takes a while to answer).
class ReloadingDecider : public NetworkPolicyDecider {
 public:
  std::function<void()> meanwhile;
  boost::asio::awaitable<NetworkDecision> decide(NetworkPolicyRequest) override {
    if (auto reload = std::exchange(meanwhile, nullptr)) reload();
    co_return NetworkDecision::allow();
  }
};

// A tunnel admitted under one configuration goes on under it: limited mode
// arriving while the host is decided changes the next request, not this one.
TEST(ConnectTunnel, AReloadWhileDecidingDoesNotChangeThatRequest) {
  LoopbackOrigin origin("pong", "ping");
  auto config = testing::config_with({"example.test"});
  config.allow_local_binding = true;  // 127.0.0.1 is left to the decider
  auto limited = config;
  limited.mode = NetworkMode::Limited;
  auto decider = std::make_shared<ReloadingDecider>();
  Front front(config, {}, decider);
  decider->meanwhile = [&] { front.fx.reloader->pending = *build_config_state(limited, {}); };
  const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(origin.port()) + " HTTP/1.1\r\n\r\n";

  const int fd = connect_loopback(front.port());
  send_all(fd, connect);
  EXPECT_EQ(read_response(fd), "HTTP/1.1 200 OK\r\n\r\n");
  send_all(fd, "ping");
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(read_all(fd), "pong");
  ::close(fd);

  const int next = connect_loopback(front.port());
  send_all(next, connect);
  const std::string refused = read_response(next);
  ::close(next);
  EXPECT_EQ(refused.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << refused;
  EXPECT_NE(refused.find("x-proxy-error: blocked-by-mitm-required\r\n"), std::string::npos);
}

// A question put to a person for a request is given up when its client
// leaves before the answer comes, for a plain request and a tunnel alike:
// nothing of it stays waiting, and the client's descriptor goes.
TEST(PolicyDecision, AClientThatLeavesGivesItsQuestionUp) {
  auto config = testing::config_with({"example.test"});
  config.allow_local_binding = true;  // 127.0.0.1 is left to the decider
  auto decider = std::make_shared<testing::UnansweredDecider>();
  Front front(config, {}, decider);
  auto wait_until = [](auto done) {
    for (int i = 0; i < 12000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  for (const std::string& request : {std::string("CONNECT 127.0.0.1:9 HTTP/1.1\r\n\r\n"),
                                     std::string("GET http://127.0.0.1:9/ HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n")}) {
    SCOPED_TRACE(request);
    const int asked = decider->asked, withdrawn = decider->withdrawn;
    const int fd = connect_loopback(front.port());
    send_all(fd, request);
    wait_until([&] { return decider->asked == asked + 1; });
    ASSERT_EQ(decider->asked, asked + 1);
    ::close(fd);
    wait_until([&] { return decider->withdrawn == withdrawn + 1; });
    EXPECT_EQ(decider->withdrawn, withdrawn + 1);
  }
}

// Holds the thread that asks it until `expected` calls are in at once (or a
// minute has passed, which only ends the wait of a proxy that has one thread,
// before curl's own limit), and allows only when they were: one thread
// serving every connection would never see the second call while the first
// waits.
class RendezvousDecider : public NetworkPolicyDecider {
 public:
  explicit RendezvousDecider(std::size_t expected) : expected_(expected) {}
  boost::asio::awaitable<NetworkDecision> decide(NetworkPolicyRequest) override {
    std::unique_lock lock(mu_);
    threads_.insert(std::this_thread::get_id());
    ++arrived_;
    met_.notify_all();
    const bool together = met_.wait_for(lock, std::chrono::seconds(60), [&] { return arrived_ >= expected_; });
    co_return together ? NetworkDecision::allow() : NetworkDecision::deny("alone", DecisionSource::Decider);
  }
  std::size_t threads() {
    std::lock_guard lock(mu_);
    return threads_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable met_;
  std::size_t expected_;
  std::size_t arrived_ = 0;
  std::set<std::thread::id> threads_;
};

// Connections are served on several threads at once: two requests whose
// decisions each hold a thread are both in flight together.
TEST(ProxyWorkers, ConcurrentClientsAreServedOnSeveralThreads) {
  unsigned short origin_port = 0;
  const int origin = testing::listen_loopback(origin_port);  // its backlog takes the dials
  auto config = testing::config_with({"example.test"});
  config.allow_local_binding = true;  // 127.0.0.1 is left to the decider
  auto decider = std::make_shared<RendezvousDecider>(2);
  Front front(config, {}, decider, /*worker_threads=*/2);
  const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(origin_port) + " HTTP/1.1\r\n\r\n";
  const int first = connect_loopback(front.port());
  const int second = connect_loopback(front.port());
  send_all(first, connect);
  send_all(second, connect);
  EXPECT_EQ(read_response(first), "HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_EQ(read_response(second), "HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_EQ(decider->threads(), 2u);
  ::close(first);
  ::close(second);
  ::close(origin);
}

TEST(ConnectTunnel, LimitedModeWithoutInterceptionIsRefused) {
  auto config = allow_loopback();
  config.mode = NetworkMode::Limited;
  Front front(config);
  const int fd = connect_loopback(front.port());
  send_all(fd, "CONNECT 127.0.0.1:9 HTTP/1.1\r\n\r\n");
  const std::string response = read_response(fd);
  ::close(fd);
  EXPECT_EQ(response.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << response;
  EXPECT_NE(response.find("x-proxy-error: blocked-by-mitm-required\r\n"), std::string::npos);
  EXPECT_NE(response.find("\r\n\r\nMITM required for limited HTTPS."), std::string::npos);
  ASSERT_EQ(front.fx.observer->seen.size(), 1u);
  EXPECT_EQ(front.fx.observer->seen[0].mode, NetworkMode::Limited);
}

std::string frame(std::string_view token) {
  std::string f("\0QLTPXY1", 8);
  f += static_cast<char>(token.size() >> 8);
  f += static_cast<char>(token.size() & 0xff);
  f += token;
  return f;
}

TEST(Attribution, UnknownTokenClosesWithNothingWritten) {
  Front front(allow_loopback());
  const int fd = connect_loopback(front.port());
  send_all(fd, frame("nobody") + "GET http://127.0.0.1:9/ HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n");
  EXPECT_EQ(read_all(fd), "");
  ::close(fd);
}

TEST(Attribution, FrameAndRequestInOneSegmentAreServedAttributed) {
  Front front(allow_loopback());
  auto scope = ExecutionScope::create(front.state, "env-a", "exec-7", "tok-7");
  const int fd = connect_loopback(front.port());
  send_all(fd, frame("tok-7") + "GET http://blocked.test/ HTTP/1.1\r\nHost: blocked.test\r\n\r\n");
  const std::string response = read_response(fd);
  ::close(fd);
  EXPECT_EQ(response.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << response;
  ASSERT_EQ(front.fx.observer->seen.size(), 1u);
  EXPECT_EQ(front.fx.observer->seen[0].execution_id, "exec-7");

  // Once the scope is released the token is unknown.
  scope.reset();
  const int again = connect_loopback(front.port());
  send_all(again, frame("tok-7") + "GET http://blocked.test/ HTTP/1.1\r\nHost: blocked.test\r\n\r\n");
  EXPECT_EQ(read_all(again), "");
  ::close(again);
}

// Waits for the proxy to end the connection and gives what it sent before
// its end; nothing when the connection was still open after two minutes,
// a limit that only ends a hang.
std::optional<std::string> read_until_closed(int fd) {
  timeval tv{120, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno == ECONNRESET) {
      return out;
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
}

// The frame's deadline is the listener's default; the proxy closes a frame
// left unfinished instead of waiting for the rest.
TEST(Attribution, StalledFrameIsCutAfterThreeSeconds) {
  EXPECT_EQ(ClientDeadlines{}.frame, std::chrono::seconds(3));
  Front front(allow_loopback());
  const int fd = connect_loopback(front.port());
  send_all(fd, std::string("\0QLT", 4));
  EXPECT_EQ(read_until_closed(fd), "") << "the proxy never closed the stalled frame's connection";
  ::close(fd);
}

// Clients that stop mid-head, or never start, lose their connection at the
// deadline; the listener serves everyone else meanwhile.
TEST(ClientDeadline, StalledAndSilentClientsAreClosedWhileOthersAreServed) {
  using std::chrono::milliseconds;
  Front front(allow_loopback(), ClientDeadlines{milliseconds(800), milliseconds(800)});
  const int stalled = connect_loopback(front.port());
  send_all(stalled, "GET http://blocked.test/ HTTP/1.1\r\nHo");
  const int silent = connect_loopback(front.port());
  const int keep_alive = connect_loopback(front.port());

  const int other = connect_loopback(front.port());
  send_all(other, "GET http://blocked.test/ HTTP/1.1\r\nHost: blocked.test\r\n\r\n");
  EXPECT_EQ(read_response(other).rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u);
  char probe;
  EXPECT_EQ(::recv(stalled, &probe, 1, MSG_DONTWAIT), -1) << "the stalled client is still waiting";
  // A keep-alive connection idle past the deadline after its answer ends too.
  send_all(keep_alive, "GET http://blocked.test/ HTTP/1.1\r\nHost: blocked.test\r\n\r\n");
  EXPECT_EQ(read_response(keep_alive).rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u);

  for (int fd : {stalled, silent, keep_alive}) {
    EXPECT_EQ(read_until_closed(fd), "") << "the proxy never closed a connection past its deadline";
    ::close(fd);
  }
  ::close(other);
}

}  // namespace
}  // namespace quillet::network_proxy
