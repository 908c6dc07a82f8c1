#include "quillet-network-proxy/src/transport/read_deadline.hpp"

namespace quillet::network_proxy {

ReadDeadline::ReadDeadline(boost::asio::ip::tcp::socket& socket, std::chrono::steady_clock::duration limit)
    : timer_(socket.get_executor()) {
  timer_.expires_after(limit);
  // The handler may run after this object is gone (a wake-up already queued
  // when it was disarmed): it touches the socket only while still armed.
  timer_.async_wait([flags = flags_, &socket](boost::system::error_code ec) {
    if (ec || !flags->armed) return;
    flags->expired = true;
    boost::system::error_code ignored;
    socket.cancel(ignored);
  });
}

ReadDeadline::~ReadDeadline() {
  flags_->armed = false;
  timer_.cancel();
}

}  // namespace quillet::network_proxy
