#pragma once
// What the program's end-to-end tests start around it, each owned by the test
// and stopped by its pid: a private session bus with an unlocked keyring, a
// loopback HTTPS server under a test authority, and the program itself with
// its standard streams in files.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/subprocess.hpp"

namespace meeting_reminder::testing {

using Env = testing_support::Env;
using namespace std::chrono_literals;

using testing_support::Process;

// A session bus and gnome-keyring's secret service with an unlocked login
// keyring, in a temporary HOME and XDG_RUNTIME_DIR below `root`.
class Keyring {
 public:
  explicit Keyring(const std::string& root);
  ~Keyring();
  // HOME, XDG_RUNTIME_DIR and DBUS_SESSION_BUS_ADDRESS.
  const Env& env() const { return env_; }
  std::optional<std::string> lookup(const std::string& service, const std::string& account) const;

 private:
  Env env_;
  std::unique_ptr<Process> bus_;
  std::unique_ptr<Process> keyring_;
};

struct HttpRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
};

struct HttpReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// HTTPS on 127.0.0.1 for the subdomains of the web domain, under an
// authority made for the run; one connection at a time, answered by `handler`.
class HttpsServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;
  HttpsServer(const std::string& dir, Handler handler);
  ~HttpsServer();

  unsigned port() const { return port_; }
  const std::string& ca_file() const { return ca_file_; }
  std::vector<HttpRequest> requests() const;
  // True once at least `count` requests were answered.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  void set_handler(Handler handler);

 private:
  void serve();
  void answer(int fd);

  void* ctx_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  unsigned port_ = 0;
  std::string ca_file_;
  mutable std::mutex mutex_;
  mutable std::condition_variable answered_;
  Handler handler_;
  std::vector<HttpRequest> requests_;
  std::thread thread_;
};

// The program under test, started in `root`/x/reminder (unless `folder` is
// given) with `env` on top of a minimal environment; `executable` runs a
// copy of the test build placed elsewhere (inside an application bundle).
class Reminder {
 public:
  Reminder(const std::string& root, Env env, std::optional<std::string> folder = std::nullopt,
           std::optional<std::string> executable = std::nullopt);
  const std::string& folder() const { return folder_; }
  std::string socket_path() const { return folder_ + "/service.sock"; }
  Process& process() { return *process_; }
  std::string err() const;
  std::string out() const;
  // Waits until standard error holds `text`.
  bool wait_for_err(const std::string& text, std::chrono::milliseconds timeout = 5s) const;
  bool wait_until_serving(std::chrono::milliseconds timeout = 5s) const;
  // One request: the bytes as given, then one reply line (without its line feed).
  std::string request(const std::string& bytes) const;
  // The reply of {"protocol":1,...} with these further members.
  std::string call(const std::string& members) const;

 private:
  std::string folder_;
  std::string err_path_;
  std::string out_path_;
  std::unique_ptr<Process> process_;
};

// Connects, writes each piece in turn, then reads one line (or until the
// server closes, or `timeout`).
std::string exchange(const std::string& socket_path, const std::vector<std::string>& pieces,
                     std::chrono::milliseconds pause_between = 0ms, std::chrono::milliseconds timeout = 15s);

std::string read_file(const std::string& path);
// The wall clock in milliseconds, and a time as the reminders endpoint
// writes it ("2026-03-01T09:30:00Z").
std::int64_t wall_ms();
std::string utc_text(std::int64_t ms);
std::string sha256_hex(const std::string& bytes);
std::string web_domain();
// The program's test build.
std::string program();
testing_support::RunOptions run_options(const Env& env);

}  // namespace meeting_reminder::testing
