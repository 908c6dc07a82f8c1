#include "meeting-reminder/src/testing/program_test_support.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/testing/subprocess.hpp"
#include "quillet-network-proxy/testing/certificates.hpp"

extern char** environ;

namespace meeting_reminder::testing {

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test support: ") + what);
}

}  // namespace

std::string web_domain() { return TAMSEL_WEB_DOMAIN; }

std::string program() { return TAMSEL_MEETING_REMINDER_BIN; }

testing_support::RunOptions run_options(const Env& env) {
  testing_support::RunOptions options;
  options.env = env;
  return options;
}

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string utc_text(std::int64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[32];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 15];
  }
  return out;
}

// ---- Keyring

Keyring::Keyring(const std::string& root) {
  const std::string home = root + "/home", run = root + "/run";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(run);
  chmod(run.c_str(), 0700);
  env_ = {{"HOME", home}, {"XDG_RUNTIME_DIR", run}, {"PATH", "/usr/bin:/bin"}};
  bus_ = std::make_unique<Process>(std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork",
                                                            "--address=unix:dir=" + run, "--print-address=1"},
                                   [&] {
                                     Process::Options o;
                                     o.env = env_;
                                     o.stdout_pipe = true;
                                     return o;
                                   }());
  std::string address;
  char c;
  pollfd p{bus_->stdout_fd(), POLLIN, 0};
  while (poll(&p, 1, 5000) == 1 && read(bus_->stdout_fd(), &c, 1) == 1 && c != '\n') address += c;
  check(!address.empty(), "no session bus address");
  env_["DBUS_SESSION_BUS_ADDRESS"] = address;
  keyring_ = std::make_unique<Process>(
      std::vector<std::string>{"/usr/bin/gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
      [&] {
        Process::Options o;
        o.env = env_;
        o.stdin_data = "test-password";
        return o;
      }());
  // Ready once it owns the secrets name; before that a request would start
  // a second, locked daemon through bus activation.
  for (int i = 0; i < 500; ++i) {
    auto r = testing_support::run(
        {"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
         "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"},
        run_options(env_));
    if (r.out.find("boolean true") != std::string::npos) return;
    std::this_thread::sleep_for(10ms);
  }
  throw std::runtime_error("test support: the keyring never came up");
}

Keyring::~Keyring() {
  keyring_.reset();
  bus_.reset();
}

std::optional<std::string> Keyring::lookup(const std::string& service, const std::string& account) const {
  auto r = testing_support::run({"/usr/bin/secret-tool", "lookup", "service", service, "account", account},
                                run_options(env_));
  if (r.exit_code != 0) return std::nullopt;
  return r.out;
}

// ---- HttpsServer

HttpsServer::HttpsServer(const std::string& dir, Handler handler) : handler_(std::move(handler)) {
  namespace np = quillet::network_proxy;
  signal(SIGPIPE, SIG_IGN);
  np::PKeyPtr ca_key(EVP_EC_gen("P-256")), key(EVP_EC_gen("P-256"));
  auto ca = np::build_certificate({.subject_key = ca_key.get(),
                                   .signing_key = ca_key.get(),
                                   .issuer = nullptr,
                                   .common_name = "meeting reminder test authority",
                                   .alt_name = std::nullopt,
                                   .ca = true});
  check(ca.ok(), "test authority");
  auto leaf = np::build_certificate({.subject_key = key.get(),
                                     .signing_key = ca_key.get(),
                                     .issuer = ca->get(),
                                     .common_name = "meeting reminder test server",
                                     .alt_name = np::AltName{np::AltName::Kind::Dns, "*." + web_domain()},
                                     .ca = false});
  check(leaf.ok(), "test server certificate");
  ca_file_ = dir + "/test-ca.pem";
  std::ofstream(ca_file_) << np::x509_to_pem(ca->get());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, leaf->get());
  SSL_CTX_use_PrivateKey(ctx, key.get());
  ctx_ = ctx;

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0, "bind");
  check(::listen(listen_fd_, 16) == 0, "listen");
  socklen_t len = sizeof(addr);
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { serve(); });
}

HttpsServer::~HttpsServer() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = write(stop_fd_, &one, sizeof(one));
  thread_.join();
  close(stop_fd_);
  close(listen_fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::vector<HttpRequest> HttpsServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool HttpsServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return answered_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void HttpsServer::set_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void HttpsServer::serve() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    answer(fd);
    close(fd);
  }
}

void HttpsServer::answer(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) {
    SSL_free(ssl);
    ERR_clear_error();
    return;
  }
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const int n = SSL_read(ssl, buf, sizeof(buf));
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  HttpRequest request;
  std::istringstream lines(head);
  std::string line;
  if (std::getline(lines, line)) {
    std::istringstream first(line);
    first >> request.method >> request.target;
  }
  while (std::getline(lines, line) && line != "\r") {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    request.headers[lower(line.substr(0, colon))] = value;
  }
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    handler = handler_;
  }
  const HttpReply reply = handler(request);
  std::string response = "HTTP/1.1 " + std::to_string(reply.status) + " Test\r\n";
  for (const auto& [k, v] : reply.headers) response += k + ": " + v + "\r\n";
  response += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
  response += reply.body;
  std::size_t sent = 0;
  while (sent < response.size()) {
    const int n = SSL_write(ssl, response.data() + sent,
                            static_cast<int>(std::min<std::size_t>(response.size() - sent, 1 << 20)));
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
  ERR_clear_error();
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
  }
  answered_.notify_all();
}

// ---- Reminder

Reminder::Reminder(const std::string& root, Env env, std::optional<std::string> folder,
                   std::optional<std::string> executable)
    : folder_(folder.value_or(root + "/x/reminder")), err_path_(root + "/stderr.txt"), out_path_(root + "/stdout.txt") {
  if (!env.contains("TAMSEL_MEETING_REMINDER_DIR")) env["TAMSEL_MEETING_REMINDER_DIR"] = folder_;
  if (!env.contains("PATH")) env["PATH"] = "/usr/bin:/bin";
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = getenv(name)) env.emplace(name, v);
  std::filesystem::remove(err_path_);
  std::filesystem::remove(out_path_);
  process_ = std::make_unique<Process>(std::vector<std::string>{executable.value_or(program())}, [&] {
    Process::Options o;
    o.env = env;
    o.stdout_path = out_path_;
    o.stderr_path = err_path_;
    return o;
  }());
}

std::string Reminder::err() const { return read_file(err_path_); }
std::string Reminder::out() const { return read_file(out_path_); }

bool Reminder::wait_for_err(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (err().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

bool Reminder::wait_until_serving(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socket_path().c_str(), sizeof(a.sun_path) - 1);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::string Reminder::request(const std::string& bytes) const { return exchange(socket_path(), {bytes}); }

std::string Reminder::call(const std::string& members) const { return request("{\"protocol\":1," + members + "}\n"); }

std::string exchange(const std::string& socket_path, const std::vector<std::string>& pieces,
                     std::chrono::milliseconds pause_between, std::chrono::milliseconds timeout) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, socket_path.c_str(), sizeof(a.sun_path) - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return "<no connection>";
  }
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0 && pause_between.count() > 0) std::this_thread::sleep_for(pause_between);
    [[maybe_unused]] auto n = send(fd, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL);
  }
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::string reply;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') reply += c;
  close(fd);
  return reply;
}

}  // namespace meeting_reminder::testing
