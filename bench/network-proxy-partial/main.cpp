// What intercepted connections hold before any request of theirs is
// admitted: for each shape, a fresh proxy (its example program, intercepting
// every tunnel, under a hard descriptor limit of 20,000) and as many
// intercepted HTTP/2 connections as it serves at once (4,096 unless told
// otherwise), each leaving its bytes unfinished the same way; then the
// proxy's peak memory (VmHWM), once it has taken in all it was sent. The
// shapes:
//   tls-fragment     most of a TLS record (16,000 of its 16,401 bytes)
//   preface          the HTTP/2 preface and SETTINGS, nothing more
//   head-500-fields  a head of 500 fields (some 52 KB) whose block never ends
//   cut-field        a head whose last field's value (64,000 bytes) is cut
//                    1,000 bytes short
//   all-at-once      the 500 fields and the cut field in one head, then most
//                    of a TLS record
//
// Usage: bench_network_proxy_partial [connections] [shape...]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include "common/testing/fixtures.hpp"
#include "common/testing/subprocess.hpp"

namespace {

// ---- the proxy --------------------------------------------------------------

long status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// The processor time the process has had, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  // Fields 3 to 13, then utime and stime.
  for (int i = 3; i <= 13; ++i) rest >> field;
  rest >> utime >> stime;
  return utime + stime;
}

// The example intercepting every tunnel under a hard descriptor limit of
// 20,000 (its soft one raised to it as it starts), its log dropped.
struct Proxy {
  testing_support::TempDir home;
  std::unique_ptr<testing_support::Child> child;
  unsigned short http = 0;
  Proxy() {
    child = std::make_unique<testing_support::Child>(
        std::vector<std::string>{"/bin/sh", "-c",
                                 "ulimit -Hn 20000 && ulimit -Sn 1024 && export QUILLET_HOME=\"$1\" && "
                                 "exec \"$0\" --mitm --limited --allow-local-binding --allow localhost 2>/dev/null",
                                 PROXY_EXAMPLE_BIN, home.path()});
    if (auto line = child->read_line(); line && line->rfind("http 127.0.0.1:", 0) == 0) {
      http = static_cast<unsigned short>(std::stoi(line->substr(line->rfind(':') + 1)));
    }
    (void)child->read_line();  // the SOCKS5 port
    (void)child->read_line();  // the trust bundle
  }
  ~Proxy() {
    child->kill(SIGTERM);
    (void)child->read_line();
  }
  // Waits until the proxy has had no processor time for half a second (it
  // has taken in all it was sent), at most a minute.
  void settle() const {
    long last = cpu_ticks(child->pid());
    int quiet = 0;
    for (int i = 0; i < 600 && quiet < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const long now = cpu_ticks(child->pid());
      quiet = now == last ? quiet + 1 : 0;
      last = now;
    }
  }
};

// ---- a client ---------------------------------------------------------------

// An intercepted HTTP/2 tunnel: CONNECT, then TLS (the proxy's leaf not
// checked).
class Tunnel {
 public:
  Tunnel(SSL_CTX* ctx, unsigned short proxy, const std::string& authority) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(proxy);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return;
    const timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (!send_raw("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n")) return;
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) head += c;
    if (head.rfind("HTTP/1.1 200", 0) != 0) return;
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    ok_ = SSL_connect(ssl_) == 1;
  }
  ~Tunnel() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;
  bool ok() const { return ok_; }
  // Bytes inside TLS records.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 16384)));
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Bytes on the socket itself, beside the TLS layer.
  bool send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
};

// ---- the shapes ---------------------------------------------------------------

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

std::string h2_preface() { return std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + h2_frame(4, 0, 0, ""); }

// An HPACK integer with an `prefix`-bit prefix, its first byte's other bits `flags`.
std::string hpack_integer(std::size_t value, int prefix, std::uint8_t flags) {
  const std::size_t most = (std::size_t{1} << prefix) - 1;
  std::string out;
  if (value < most) {
    out += static_cast<char>(flags | value);
    return out;
  }
  out += static_cast<char>(flags | most);
  value -= most;
  while (value >= 128) {
    out += static_cast<char>(0x80 | (value & 0x7f));
    value >>= 7;
  }
  out += static_cast<char>(value);
  return out;
}

// A literal field without indexing, its name new.
std::string hpack_literal(const std::string& name, const std::string& value) {
  return std::string(1, '\0') + hpack_integer(name.size(), 7, 0) + name + hpack_integer(value.size(), 7, 0) + value;
}

// A GET's pseudo-fields (:method GET, :scheme https, :path /, the authority).
std::string hpack_get(const std::string& authority) {
  return std::string("\x82\x87\x84\x01", 4) + static_cast<char>(authority.size()) + authority;
}

std::string five_hundred_fields() {
  std::string out;
  for (int i = 0; i < 500; ++i) {
    char name[24];
    std::snprintf(name, sizeof name, "x-field-%03d", i);
    out += hpack_literal(name, std::string(60, 'v'));
  }
  return out;
}

// A field whose value of 64,000 bytes is cut 1,000 bytes short.
std::string cut_field() {
  const std::string whole = hpack_literal("x-long", std::string(64000, 'w'));
  return whole.substr(0, whole.size() - 1000);
}

// A header block on stream 1 in HEADERS and CONTINUATION frames of at most
// 16 KiB, the last never ending the block.
std::string unended_block(const std::string& block) {
  std::string out;
  for (std::size_t at = 0; at < block.size(); at += 16384) {
    out += h2_frame(at == 0 ? 1 : 9, 0, 1, std::string_view(block).substr(at, 16384));
  }
  return out;
}

// Most of a TLS record: its header declares 16,401 bytes, 16,000 follow.
std::string tls_fragment() { return std::string("\x17\x03\x03\x40\x11", 5) + std::string(16000, 'r'); }

struct Shape {
  const char* name;
  std::string in_tls;  // sent inside TLS records
  std::string raw;     // then sent beside them, on the socket
};

std::vector<Shape> shapes(const std::string& authority) {
  const std::string get = hpack_get(authority);
  return {
      {"tls-fragment", "", tls_fragment()},
      {"preface", h2_preface(), ""},
      {"head-500-fields", h2_preface() + unended_block(get + five_hundred_fields()), ""},
      {"cut-field", h2_preface() + unended_block(get + cut_field()), ""},
      {"all-at-once", h2_preface() + unended_block(get + five_hundred_fields() + cut_field()), tls_fragment()},
  };
}

void usage() { std::fprintf(stderr, "usage: bench_network_proxy_partial [connections] [shape...]\n"); }

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string authority = "localhost:443";
  int connections = 4096;
  std::vector<std::string> wanted;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i == 1 && !arg.empty() && std::all_of(arg.begin(), arg.end(), ::isdigit)) {
      connections = std::atoi(arg.c_str());
      continue;
    }
    const auto all = shapes(authority);
    if (std::none_of(all.begin(), all.end(), [&](const Shape& s) { return arg == s.name; })) {
      usage();
      return 2;
    }
    wanted.push_back(arg);
  }
  if (connections <= 0) {
    usage();
    return 2;
  }

  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_max < static_cast<rlim_t>(connections) + 64) {
    std::fprintf(stderr, "this process may open only %lu descriptors\n", static_cast<unsigned long>(own.rlim_max));
    return 1;
  }
  const rlimit raised{own.rlim_max, own.rlim_max};
  ::setrlimit(RLIMIT_NOFILE, &raised);

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>("\x02h2"), 3);

  std::printf("%-16s %12s %12s %14s\n", "shape", "idle KiB", "peak KiB", "KiB/connection");
  for (const Shape& shape : shapes(authority)) {
    if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), shape.name) == wanted.end()) continue;
    Proxy proxy;
    if (proxy.http == 0) {
      std::fprintf(stderr, "the proxy did not start\n");
      return 1;
    }
    {
      // One connection of the shape's own first: the leaf is issued and
      // the process warm before the idle figure.
      Tunnel first(ctx, proxy.http, authority);
      if (!first.ok()) {
        std::fprintf(stderr, "the first tunnel failed\n");
        return 1;
      }
    }
    proxy.settle();
    const long idle = status_kib(proxy.child->pid(), "VmRSS");
    std::vector<std::unique_ptr<Tunnel>> tunnels;
    int failed = 0;
    for (int i = 0; i < connections; ++i) {
      auto t = std::make_unique<Tunnel>(ctx, proxy.http, authority);
      if (!t->ok() || !t->send(shape.in_tls) || !t->send_raw(shape.raw)) ++failed;
      tunnels.push_back(std::move(t));
    }
    proxy.settle();
    const long peak = status_kib(proxy.child->pid(), "VmHWM");
    std::printf("%-16s %12ld %12ld %14ld", shape.name, idle, peak, (peak - idle) / connections);
    if (failed > 0) std::printf("  (%d connections failed)", failed);
    std::printf("\n");
    std::fflush(stdout);
  }
  SSL_CTX_free(ctx);
  return 0;
}
