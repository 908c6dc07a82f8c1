// The HTTP proxy beside squid, tinyproxy and no proxy at all, on loopback
// against an origin of the benchmark's own: small GETs from many keep-alive
// clients (requests per second, latency, the proxy's CPU per request), a
// bulk download in absolute form and through a CONNECT tunnel, and a
// thousand concurrent keep-alive clients (errors, the proxy's memory before,
// at the peak and after they left). Each bulk figure is the median of three
// transfers. The proxy runs as its example program,
// the way a host starts it. The last lines are the ratios to the peers.
//
// Usage: bench_network_proxy [requests] [megabytes] [--proxy-cores LIST] [--load-cores LIST]
//   requests: small GETs per route (default 20000, over 32 connections)
//   megabytes: the bulk size (default 64)
//   --proxy-cores: the cores (taskset's list form) the proxy and each peer
//     run on, the same for all of them (default: those the benchmark has)
//   --load-cores: the cores of the benchmark itself, its clients and its
//     origin (default: those it was started with)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/testing/fixtures.hpp"
#include "common/testing/subprocess.hpp"
#include "quillet-network-proxy/testing/net_test_support.hpp"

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
  thread_local char buf[1 << 16];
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
        if (c < 0) continue;
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        std::thread([this, c] { serve(c); }).detach();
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
      // A small answer goes out in one piece, as a server would send it.
      if (!bulk) {
        if (!send_all(c, head + "ok")) break;
        continue;
      }
      if (!send_all(c, head)) break;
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
  pid_t pid = 0;                        // the proxy's process, for CPU and memory
};

std::string small_request(const Route& route, unsigned short origin, bool close) {
  const std::string authority = "127.0.0.1:" + std::to_string(origin);
  const std::string target = route.proxy ? "http://" + authority + "/small" : "/small";
  return "GET " + target + " HTTP/1.1\r\nHost: " + authority + (close ? "\r\nConnection: close" : "") + "\r\n\r\n";
}

// A keep-alive client connection; it reconnects when the server closed it.
class Client {
 public:
  Client(const Route& route, unsigned short origin) : route_(route), origin_(origin) {}
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connect() {
    fd_ = connect_loopback(route_.proxy ? *route_.proxy : origin_);
    extra_.clear();
    return fd_ >= 0;
  }
  // One small GET; false when it failed on a fresh connection too.
  bool get() {
    for (int attempt = 0; attempt < 2; ++attempt) {
      const bool fresh = fd_ < 0;
      if (fresh && !connect()) return false;
      auto head = send_all(fd_, small_request(route_, origin_, false)) ? read_head(fd_, extra_) : std::nullopt;
      if (head && head->first == 200 && read_body(fd_, head->second, extra_)) return true;
      ::close(fd_);
      fd_ = -1;
      if (fresh) return false;
    }
    return false;
  }

 private:
  const Route& route_;
  unsigned short origin_;
  int fd_ = -1;
  std::string extra_;
};

long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  if (stat.empty()) return 0;
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long total = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) total += std::stol(field);
  }
  return total;
}

// Resident memory in MiB.
double rss_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

struct Load {
  double rate = 0;  // requests per second
  double p50 = 0, p99 = 0;
  double cpu_us = 0;  // the proxy's CPU per request
  int failed = 0;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// `requests` small GETs over `connections` keep-alive clients, one thread each.
Load small_gets(const Route& route, unsigned short origin, int requests, int connections) {
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(connections));
  std::atomic<int> failed{0};
  const long ticks_before = route.pid ? cpu_ticks(route.pid) : 0;
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < connections; ++t) {
    threads.emplace_back([&, t] {
      Client client(route, origin);
      for (int i = t; i < requests; i += connections) {
        const auto begin = Clock::now();
        if (client.get()) {
          latencies[static_cast<std::size_t>(t)].push_back(
              std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
        } else {
          ++failed;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  Load out;
  out.rate = static_cast<double>(all.size()) / seconds;
  out.p50 = percentile(all, 0.5);
  out.p99 = percentile(all, 0.99);
  out.failed = failed;
  if (route.pid && !all.empty()) {
    out.cpu_us = static_cast<double>(cpu_ticks(route.pid) - ticks_before) * 1e6 /
                 static_cast<double>(sysconf(_SC_CLK_TCK)) / static_cast<double>(all.size());
  }
  return out;
}

// Sends `request` on `fd` and reads the bulk answer; MB/s. Closes `fd`.
std::optional<double> timed_bulk(int fd, const std::string& request, std::size_t bytes, std::string& extra) {
  const auto start = Clock::now();
  send_all(fd, request);
  auto head = read_head(fd, extra);
  const bool ok = head && head->first == 200 && head->second == bytes && read_body(fd, bytes, extra);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  if (!ok) return std::nullopt;
  return static_cast<double>(bytes) / 1e6 / seconds;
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
  return timed_bulk(fd, "GET /bulk HTTP/1.1\r\nHost: " + authority + "\r\n\r\n", bytes, extra);
}

// The bulk body as a plain proxied GET (absolute form); MB/s.
std::optional<double> plain_download(const Route& route, unsigned short origin, std::size_t bytes) {
  const int fd = connect_loopback(route.proxy ? *route.proxy : origin);
  if (fd < 0) return std::nullopt;
  const std::string authority = "127.0.0.1:" + std::to_string(origin);
  const std::string target = route.proxy ? "http://" + authority + "/bulk" : "/bulk";
  std::string extra;
  return timed_bulk(fd, "GET " + target + " HTTP/1.1\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n", bytes,
                    extra);
}

struct Crowd {
  int clients = 0;
  int failed = 0;
  double rate = 0;
  double idle_mib = 0, peak_mib = 0, after_mib = 0;
};

// `clients` connections open at once, each sending two requests, over 8
// threads; the proxy's memory before, at the peak and a second after.
Crowd crowd(const Route& route, unsigned short origin, int clients) {
  Crowd out;
  out.clients = clients;
  out.idle_mib = rss_mib(route.pid);
  std::vector<std::unique_ptr<Client>> all;
  for (int i = 0; i < clients; ++i) all.push_back(std::make_unique<Client>(route, origin));
  std::atomic<int> failed{0};
  std::atomic<bool> sampling{true};
  std::atomic<long> peak_kib{0};
  std::thread sampler([&] {
    while (sampling) {
      peak_kib = std::max<long>(peak_kib, static_cast<long>(rss_mib(route.pid) * 1024));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto start = Clock::now();
  constexpr int kThreads = 8;
  for (int round = 0; round < 2; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (std::size_t i = static_cast<std::size_t>(t); i < all.size(); i += kThreads) {
          if (!all[i]->get()) ++failed;
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  out.rate = 2.0 * clients / std::chrono::duration<double>(Clock::now() - start).count();
  sampling = false;
  sampler.join();
  all.clear();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  out.failed = failed;
  out.peak_mib = static_cast<double>(peak_kib) / 1024.0;
  out.after_mib = rss_mib(route.pid);
  return out;
}

struct Results {
  Load load;
  std::optional<double> plain, tunnel;
  std::optional<Crowd> many;
};

std::string rate_text(const std::optional<double>& mbs) {
  return mbs ? std::to_string(static_cast<long>(*mbs)) + " MB/s" : std::string("failed");
}

// The median of `runs` transfers: a single bulk transfer on two shared cores
// swings by a third from one run to the next.
std::optional<double> median_of(int runs, const std::function<std::optional<double>()>& transfer) {
  std::vector<double> rates;
  for (int i = 0; i < runs; ++i) {
    auto rate = transfer();
    if (!rate) return std::nullopt;
    rates.push_back(*rate);
  }
  return percentile(rates, 0.5);
}

Results measure(const Route& route, unsigned short origin, int requests, std::size_t bytes, bool with_crowd) {
  constexpr int kBulkRuns = 3;
  Results r;
  r.load = small_gets(route, origin, requests, 32);
  std::printf("%-10s small GETs, 32 connections: %.0f req/s, p50 %.3f ms, p99 %.3f ms", route.name, r.load.rate,
              r.load.p50, r.load.p99);
  if (route.pid) std::printf(", %.0f us CPU per request", r.load.cpu_us);
  std::printf(" (%d failed)\n", r.load.failed);
  r.plain = median_of(kBulkRuns, [&] { return plain_download(route, origin, bytes); });
  std::printf("%-10s %zu MiB plain download (median of %d): %s\n", route.name, bytes >> 20, kBulkRuns,
              rate_text(r.plain).c_str());
  r.tunnel = median_of(kBulkRuns, [&] { return tunnel_transfer(route, origin, bytes); });
  std::printf("%-10s %zu MiB %s (median of %d): %s\n", route.name, bytes >> 20,
              route.proxy ? "through CONNECT" : "download again", kBulkRuns, rate_text(r.tunnel).c_str());
  if (with_crowd && route.pid) {
    r.many = crowd(route, origin, 1000);
    std::printf(
        "%-10s %d keep-alive clients at once: %.0f req/s, %d failed; RSS %.1f MiB idle, %.1f MiB peak, %.1f MiB "
        "after\n",
        route.name, r.many->clients, r.many->rate, r.many->failed, r.many->idle_mib, r.many->peak_mib,
        r.many->after_mib);
  }
  std::fflush(stdout);
  return r;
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

// The cores of the calling process, in taskset's list form.
std::string own_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return "?";
  std::string out;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &set)) continue;
    int last = c;
    while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
    if (!out.empty()) out += ",";
    out += last == c ? std::to_string(c) : std::to_string(c) + "-" + std::to_string(last);
    c = last;
  }
  return out;
}

// Pins the calling process to `cores` (taskset's list form).
bool pin_to(const std::string& cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::istringstream parts(cores);
  std::string part;
  while (std::getline(parts, part, ',')) {
    const auto dash = part.find('-');
    const int first = std::atoi(part.c_str());
    const int last = dash == std::string::npos ? first : std::atoi(part.c_str() + dash + 1);
    if (first < 0 || last < first || last >= CPU_SETSIZE) return false;
    for (int c = first; c <= last; ++c) CPU_SET(c, &set);
  }
  return CPU_COUNT(&set) > 0 && ::sched_setaffinity(0, sizeof(set), &set) == 0;
}

// The proxies' cores: every one of them is started through taskset on the
// same list, so each gets what the others get.
std::string g_proxy_cores;

std::vector<std::string> on_proxy_cores(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"/usr/bin/taskset", "-c", g_proxy_cores});
  return argv;
}

// A peer proxy started from a configuration file in a temporary folder.
struct Peer {
  std::unique_ptr<testing_support::Child> child;
  unsigned short port = 0;
};

// Writes the configuration `write_conf` makes for a free port and starts
// `argv` (the file's path appended); nothing when it is not installed or
// does not listen.
std::optional<Peer> start_peer(const testing_support::TempDir& dir, std::vector<std::string> argv,
                               const std::function<std::string(unsigned short)>& write_conf) {
  if (::access(argv[0].c_str(), X_OK) != 0) return std::nullopt;
  Peer peer;
  ::close(listen_loopback(peer.port));
  const std::string conf = dir / (std::to_string(peer.port) + ".conf");
  std::ofstream(conf) << write_conf(peer.port);
  argv.push_back(conf);
  std::optional<QuietStderr> quiet(std::in_place);
  peer.child = std::make_unique<testing_support::Child>(on_proxy_cores(argv));
  quiet.reset();
  if (!wait_for_port(peer.port)) return std::nullopt;
  return peer;
}

std::optional<Peer> start_squid(const testing_support::TempDir& dir) {
  return start_peer(dir, {"/usr/sbin/squid", "-N", "-f"}, [](unsigned short port) {
    return "http_port 127.0.0.1:" + std::to_string(port) +
           "\nhttp_access allow all\ncache deny all\naccess_log none\ncache_store_log none\n"
           "cache_log /dev/null\npid_filename none\nmax_filedescriptors 8192\nshutdown_lifetime 0 seconds\n";
  });
}

std::optional<Peer> start_tinyproxy(const testing_support::TempDir& dir) {
  return start_peer(dir, {"/usr/bin/tinyproxy", "-d", "-c"}, [](unsigned short port) {
    std::string conf = "Port " + std::to_string(port) +
                       "\nListen 127.0.0.1\nTimeout 60\nMaxClients 256\nLogLevel Critical\nSyslog Off\n";
    if (::geteuid() == 0) conf += "User nobody\nGroup nogroup\n";
    return conf;
  });
}

void stop(Peer& peer) {
  peer.child->kill(SIGTERM);
  peer.child->wait();
}

void ratio(const char* what, std::optional<double> ours, std::optional<double> theirs, const char* goal) {
  if (!ours || !theirs || *theirs <= 0) {
    std::printf("ratio %-44s n/a\n", what);
    return;
  }
  std::printf("ratio %-44s %.2fx (goal %s)\n", what, *ours / *theirs, goal);
}

constexpr const char* kUsage =
    "usage: bench_network_proxy [requests] [megabytes] [--proxy-cores LIST] [--load-cores LIST]\n"
    "  requests       small GETs per route (default 20000, over 32 connections)\n"
    "  megabytes      the bulk download's size (default 64)\n"
    "  --proxy-cores  the cores (taskset's list form) the proxy and each peer run on\n"
    "                 (default: those the benchmark has)\n"
    "  --load-cores   the cores of the benchmark's clients and origin (default: those it has)\n";

// A count of at least one, in decimal digits alone.
std::optional<unsigned long long> count_argument(const std::string& text) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  if (value == 0) return std::nullopt;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  std::string load_cores;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if ((arg == "--proxy-cores" || arg == "--load-cores") && i + 1 < argc) {
      (arg == "--proxy-cores" ? g_proxy_cores : load_cores) = argv[++i];
    } else if (positional.size() < 2 && count_argument(arg)) {
      positional.push_back(arg);
    } else {
      // An option it does not know, or a count that is none, is never
      // read as a figure: the whole run on every core is not what was asked.
      std::fprintf(stderr, "bench_network_proxy: unexpected argument '%s'\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }
  if (g_proxy_cores.empty()) g_proxy_cores = own_cores();
  if (!load_cores.empty() && !pin_to(load_cores)) {
    std::fprintf(stderr, "cannot run on cores %s\n", load_cores.c_str());
    return 2;
  }
  const int requests = positional.size() > 0 ? std::atoi(positional[0].c_str()) : 20000;
  const std::size_t megabytes = positional.size() > 1 ? std::strtoull(positional[1].c_str(), nullptr, 10) : 64;
  const std::size_t bytes = megabytes << 20;
  std::printf("cores: the proxy, squid and tinyproxy each on %s; the clients and the origin on %s\n",
              g_proxy_cores.c_str(), own_cores().c_str());
  // A thousand clients and the proxy's two sockets for each.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  Origin origin(bytes);
  testing_support::TempDir dir;

  measure({"direct", std::nullopt}, origin.port(), requests, bytes, false);

  Results ours;
  {
    std::optional<QuietStderr> quiet(std::in_place);
    testing_support::Child proxy(
        on_proxy_cores({PROXY_EXAMPLE_BIN, "--no-socks5", "--allow", "127.0.0.1", "--allow-local-binding"}));
    auto line = proxy.read_line();
    auto port = line ? port_after(*line, "http ") : std::nullopt;
    if (!port) {
      quiet.reset();
      std::fprintf(stderr, "the proxy did not report its port\n");
      return 1;
    }
    (void)proxy.read_line();  // the SOCKS5 line
    wait_for_port(*port);
    // The proxy keeps the null device as its standard error.
    quiet.reset();
    ours = measure({"proxy", port, proxy.pid()}, origin.port(), requests, bytes, true);
    proxy.kill(SIGTERM);
    proxy.wait();
  }

  std::optional<Results> squid, tiny;
  if (auto peer = start_squid(dir)) {
    squid = measure({"squid", peer->port, peer->child->pid()}, origin.port(), requests, bytes, true);
    stop(*peer);
  } else {
    std::printf("squid      not installed or did not start; skipped\n");
  }
  if (auto peer = start_tinyproxy(dir)) {
    tiny = measure({"tinyproxy", peer->port, peer->child->pid()}, origin.port(), requests, bytes, false);
    stop(*peer);
  } else {
    std::printf("tinyproxy  not installed or did not start; skipped\n");
  }

  auto some = [](const std::optional<Results>& r, auto pick) -> std::optional<double> {
    if (!r) return std::nullopt;
    return pick(*r);
  };
  ratio("small GETs req/s, proxy / squid", ours.load.rate,
        some(squid, [](const Results& r) { return std::optional(r.load.rate); }), ">= 3");
  ratio("small GETs p99, squid / proxy", some(squid, [](const Results& r) { return std::optional(r.load.p99); }),
        ours.load.p99, "> 1");
  ratio("plain download, proxy / tinyproxy", ours.plain, some(tiny, [](const Results& r) { return r.plain; }), ">= 2");
  ratio("CONNECT download, proxy / squid", ours.tunnel, some(squid, [](const Results& r) { return r.tunnel; }),
        ">= 1.2");
  if (ours.many) {
    std::printf("ratio %-44s %.2fx (goal near 1), %d of %d failed\n", "RSS after the crowd / idle",
                ours.many->after_mib / std::max(ours.many->idle_mib, 0.1), ours.many->failed, ours.many->clients * 2);
  }
  return 0;
}
