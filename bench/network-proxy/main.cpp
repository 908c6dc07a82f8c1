// Tunnel throughput and request latency through the HTTP proxy, against the
// same transfer without a proxy and through Debian's tinyproxy, all on
// loopback. The proxy runs as its example program, the way a host starts it.
//
// Usage: bench_network_proxy [requests] [megabytes]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/testing/fixtures.hpp"
#include "common/testing/subprocess.hpp"
#include "quillet-network-proxy/src/net_test_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;

using quillet::network_proxy::testing::listen_loopback;

// Requests go out whole, without waiting on Nagle's algorithm.
int connect_loopback(unsigned short port) {
  const int fd = quillet::network_proxy::testing::connect_loopback(port);
  int one = 1;
  if (fd >= 0) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads one response head; returns the status and the announced length.
// `extra` gets body bytes that came with the head.
std::optional<std::pair<int, std::size_t>> read_head(int fd, std::string& extra) {
  std::string got = std::move(extra);
  extra.clear();
  char buf[16384];
  std::size_t end;
  while ((end = got.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return std::nullopt;
    got.append(buf, static_cast<std::size_t>(n));
  }
  const std::string head = got.substr(0, end);
  extra = got.substr(end + 4);
  if (head.size() < 12) return std::nullopt;
  const int status = std::atoi(head.c_str() + 9);
  std::size_t length = 0;
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (auto at = lower.find("content-length:"); at != std::string::npos)
    length = std::strtoull(lower.c_str() + at + 15, nullptr, 10);
  return std::make_pair(status, length);
}

bool read_body(int fd, std::size_t length, std::string& extra) {
  std::size_t have = std::min(length, extra.size());
  extra.erase(0, have);
  static char buf[1 << 16];
  while (have < length) {
    const ssize_t n = ::recv(fd, buf, std::min(sizeof(buf), length - have), 0);
    if (n <= 0) return false;
    have += static_cast<std::size_t>(n);
  }
  return true;
}

// An HTTP origin: "/small" answers two bytes, "/bulk" the configured size.
// One thread per connection, keep-alive until the client closes.
class Origin {
 public:
  explicit Origin(std::size_t bulk) : bulk_(bulk) {
    fd_ = listen_loopback(port_);
    thread_ = std::thread([this] {
      for (;;) {
        pollfd p{fd_, POLLIN, 0};
        if (stop_) break;
        if (::poll(&p, 1, 100) <= 0) continue;
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c >= 0) std::thread([this, c] { serve(c); }).detach();
      }
    });
  }
  ~Origin() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  unsigned short port() const { return port_; }

 private:
  void serve(int c) {
    std::string got;
    char buf[8192];
    static const std::string chunk(1 << 16, 'x');
    for (;;) {
      std::size_t end;
      while ((end = got.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof(buf), 0);
        if (n <= 0) {
          ::close(c);
          return;
        }
        got.append(buf, static_cast<std::size_t>(n));
      }
      const bool bulk = got.find(" /bulk ") != std::string::npos && got.find(" /bulk ") < end;
      got.erase(0, end + 4);
      const std::size_t size = bulk ? bulk_ : 2;
      std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
      if (!send_all(c, head)) break;
      if (!bulk) {
        if (!send_all(c, "ok")) break;
        continue;
      }
      std::size_t left = size;
      while (left > 0) {
        const std::size_t n = std::min(left, chunk.size());
        if (!send_all(c, std::string_view(chunk).substr(0, n))) break;
        left -= n;
      }
    }
    ::close(c);
  }

  std::size_t bulk_;
  int fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Route {
  const char* name;
  std::optional<unsigned short> proxy;  // none: straight to the origin
};

// One request on a fresh connection; the time to the whole answer.
std::optional<double> one_request(const Route& route, unsigned short origin) {
  const auto start = Clock::now();
  const int fd = connect_loopback(route.proxy ? *route.proxy : origin);
  if (fd < 0) return std::nullopt;
  const std::string authority = "127.0.0.1:" + std::to_string(origin);
  const std::string target = route.proxy ? "http://" + authority + "/small" : "/small";
  std::string extra;
  bool ok = send_all(fd, "GET " + target + " HTTP/1.1\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n");
  auto head = ok ? read_head(fd, extra) : std::nullopt;
  ok = head && head->first == 200 && read_body(fd, head->second, extra);
  ::close(fd);
  if (!ok) return std::nullopt;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Pulls the bulk body through a CONNECT tunnel (or straight); MB/s.
std::optional<double> tunnel_transfer(const Route& route, unsigned short origin, std::size_t bytes) {
  const int fd = connect_loopback(route.proxy ? *route.proxy : origin);
  if (fd < 0) return std::nullopt;
  const std::string authority = "127.0.0.1:" + std::to_string(origin);
  std::string extra;
  if (route.proxy) {
    send_all(fd, "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
    auto head = read_head(fd, extra);
    if (!head || head->first != 200) {
      ::close(fd);
      return std::nullopt;
    }
  }
  const auto start = Clock::now();
  send_all(fd, "GET /bulk HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
  auto head = read_head(fd, extra);
  const bool ok = head && head->first == 200 && head->second == bytes && read_body(fd, bytes, extra);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  if (!ok) return std::nullopt;
  return static_cast<double>(bytes) / (1 << 20) / seconds;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void measure(const Route& route, unsigned short origin, int requests, std::size_t bytes) {
  std::vector<double> latencies;
  int failed = 0;
  for (int i = 0; i < requests; ++i) {
    if (auto ms = one_request(route, origin))
      latencies.push_back(*ms);
    else
      ++failed;
  }
  if (latencies.empty()) {
    std::printf("%-10s request latency: every request failed\n", route.name);
  } else {
    std::printf("%-10s request latency: p50 %.3f ms, p99 %.3f ms over %zu requests (%d failed)\n", route.name,
                percentile(latencies, 0.5), percentile(latencies, 0.99), latencies.size(), failed);
  }
  if (auto rate = tunnel_transfer(route, origin, bytes)) {
    std::printf("%-10s tunnel throughput: %.0f MB/s for %zu MB\n", route.name, *rate, bytes >> 20);
  } else {
    std::printf("%-10s tunnel throughput: transfer failed\n", route.name);
  }
}

std::optional<unsigned short> port_after(const std::string& line, const std::string& prefix) {
  if (line.rfind(prefix, 0) != 0) return std::nullopt;
  const auto colon = line.rfind(':');
  return static_cast<unsigned short>(std::atoi(line.c_str() + colon + 1));
}

// A proxy logs every request; the benchmark's own lines are the output.
class QuietStderr {
 public:
  QuietStderr() : saved_(::dup(2)) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::close(null);
  }
  ~QuietStderr() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }

 private:
  int saved_;
};

bool wait_for_port(unsigned short port) {
  for (int i = 0; i < 100; ++i) {
    const int fd = connect_loopback(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 1000;
  const std::size_t megabytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 512;
  const std::size_t bytes = megabytes << 20;
  Origin origin(bytes);

  measure({"direct", std::nullopt}, origin.port(), requests, bytes);

  {
    std::optional<QuietStderr> quiet(std::in_place);
    testing_support::Child proxy({PROXY_EXAMPLE_BIN, "--no-socks5", "--allow", "127.0.0.1", "--allow-local-binding"});
    auto line = proxy.read_line();
    auto port = line ? port_after(*line, "http ") : std::nullopt;
    quiet.reset();
    if (!port) {
      std::fprintf(stderr, "the proxy did not report its port\n");
      return 1;
    }
    (void)proxy.read_line();  // the SOCKS5 line
    wait_for_port(*port);
    measure({"proxy", port}, origin.port(), requests, bytes);
    proxy.kill(SIGTERM);
    proxy.wait();
  }

  if (::access("/usr/bin/tinyproxy", X_OK) != 0) {
    std::printf("tinyproxy    not installed; skipped\n");
    return 0;
  }
  unsigned short port = 0;
  ::close(listen_loopback(port));
  testing_support::TempDir dir;
  const std::string conf = dir / "tinyproxy.conf";
  {
    std::ofstream out(conf);
    out << "Port " << port << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 256\nLogLevel Critical\n"
        << "Syslog Off\n";
    if (::geteuid() == 0) out << "User nobody\nGroup nogroup\n";
  }
  std::optional<QuietStderr> quiet(std::in_place);
  testing_support::Child tinyproxy({"/usr/bin/tinyproxy", "-d", "-c", conf});
  quiet.reset();
  if (!wait_for_port(port)) {
    std::printf("tinyproxy    did not start; skipped\n");
    return 0;
  }
  measure({"tinyproxy", port}, origin.port(), requests, bytes);
  tinyproxy.kill(SIGTERM);
  tinyproxy.wait();
  return 0;
}
