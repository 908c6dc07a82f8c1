#pragma once
// Test fixtures for the running proxy: an io_context on its own thread that
// runs coroutines to completion for the test, and small loopback peers
// (an origin that answers fixed bytes and records what it received).

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace quillet::network_proxy::testing {

class IoRunner {
 public:
  IoRunner() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~IoRunner() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  template <typename T>
  T run(boost::asio::awaitable<T> aw, std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
    auto out = std::make_shared<std::optional<T>>();
    run_void(
        [](boost::asio::awaitable<T> a, std::shared_ptr<std::optional<T>> o) -> boost::asio::awaitable<void> {
          o->emplace(co_await std::move(a));
        }(std::move(aw), out),
        limit);
    return std::move(**out);
  }
  void run_void(boost::asio::awaitable<void> aw, std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
    auto promise = std::make_shared<std::promise<void>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(io_, std::move(aw), [promise](std::exception_ptr e) {
      if (e)
        promise->set_exception(e);
      else
        promise->set_value();
    });
    if (future.wait_for(limit) != std::future_status::ready) { throw std::runtime_error("timed out"); }
    future.get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// A blocking TCP client socket connected to 127.0.0.1:port (reads time out
// after 10 s), or -1.
inline int connect_loopback(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

// A listening TCP socket on 127.0.0.1 at a port the system picks.
inline int listen_loopback(unsigned short& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  ::listen(fd, 128);
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Whether something accepts TCP connections on 127.0.0.1:port.
inline bool port_accepts(unsigned short port) {
  const int fd = connect_loopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// A loopback TCP peer: accepts connections one after another, reads until
// the client has sent `expect_terminator` (or closed), answers `reply`,
// then closes (after `linger_ms`). Keeps what each connection sent.
class LoopbackOrigin {
 public:
  explicit LoopbackOrigin(std::string reply, std::string expect_terminator = "\r\n\r\n")
      : reply_(std::move(reply)), terminator_(std::move(expect_terminator)) {
    fd_ = listen_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackOrigin() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  unsigned short port() const { return port_; }
  int connections() const { return connections_.load(); }
  std::vector<std::string> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++connections_;
      std::string got;
      char buf[4096];
      for (;;) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 3000) <= 0) break;
        const ssize_t n = ::read(c, buf, sizeof(buf));
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
        if (!terminator_.empty() && got.find(terminator_) != std::string::npos) break;
      }
      {
        std::lock_guard lock(mu_);
        received_.push_back(got);
      }
      if (!reply_.empty()) (void)::write(c, reply_.data(), reply_.size());
      ::shutdown(c, SHUT_WR);
      // Drain until the client closes, so it sees our bytes before a reset.
      for (;;) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 1000) <= 0) break;
        if (::read(c, buf, sizeof(buf)) <= 0) break;
      }
      ::close(c);
    }
  }

  std::string reply_;
  std::string terminator_;
  int fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<std::string> received_;
  std::thread thread_;
};

}  // namespace quillet::network_proxy::testing
