#pragma once
// A deadline over the reads a client must finish before the proxy decides
// anything (an attribution frame, a request head, a SOCKS5 greeting and
// request). A client that stops sending would otherwise hold its descriptor
// for as long as it likes; past the deadline the socket's pending operations
// are cancelled and the reader sees operation_aborted with `expired()` set.

#include <chrono>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace quillet::network_proxy {

class ReadDeadline {
 public:
  // Arms the deadline on the socket's own executor (the connection's strand),
  // so the cancellation never races the reads it cuts short.
  ReadDeadline(boost::asio::ip::tcp::socket& socket, std::chrono::steady_clock::duration limit);
  ~ReadDeadline();
  ReadDeadline(const ReadDeadline&) = delete;
  ReadDeadline& operator=(const ReadDeadline&) = delete;

  bool expired() const { return flags_->expired; }

 private:
  struct Flags {
    bool armed = true;
    bool expired = false;
  };
  std::shared_ptr<Flags> flags_ = std::make_shared<Flags>();
  boost::asio::steady_timer timer_;
};

}  // namespace quillet::network_proxy
