#include "quillet-network-proxy/src/transport/client_watch.hpp"

#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

namespace quillet::network_proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct ClientWatch::State {
  explicit State(tcp::socket& socket) : socket(socket), ends(socket.get_executor()) {}
  bool active = true;
  tcp::socket& socket;
  // An epoll instance of the watch's own, holding the client's socket for
  // its end alone: it turns readable on the client's end of stream, a reset
  // or an error, never on bytes that wait to be read.
  asio::posix::stream_descriptor ends;
  std::function<void()> gone;
};

bool client_left(tcp::socket& socket) {
  if (!socket.is_open()) return true;
  pollfd polled{};
  polled.fd = socket.native_handle();
  polled.events = POLLRDHUP;
  int n;
  do { n = ::poll(&polled, 1, 0); } while (n < 0 && errno == EINTR);
  return n > 0 && (polled.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

namespace {

// Asks at once (the client may be gone already), then each time the watch's
// epoll instance reports the client's end. Each wait asks the instance
// afresh, so an end that came before the wait is not missed.
void await_client_gone(std::shared_ptr<ClientWatch::State> watch) {
  if (!watch->active) return;
  if (client_left(watch->socket)) {
    watch->active = false;
    boost::system::error_code ignored;
    watch->ends.close(ignored);
    auto gone = std::move(watch->gone);
    if (gone) gone();
    return;
  }
  watch->ends.async_wait(asio::posix::descriptor_base::wait_read, [watch](boost::system::error_code ec) {
    // After a stop the instance is closed and the socket not touched.
    if (ec || !watch->active) return;
    await_client_gone(watch);
  });
}

}  // namespace

void ClientWatch::start(tcp::socket& socket, std::function<void()> gone) {
  stop();
  if (!socket.is_open()) return;
  const int ends = ::epoll_create1(EPOLL_CLOEXEC);
  if (ends < 0) return;
  // The socket itself is registered, not a copy: the registration holds no
  // reference that would keep the client's connection open, and goes with
  // the socket's last descriptor.
  epoll_event interest{};
  interest.events = EPOLLRDHUP;  // end of stream; errors and hang-ups come always
  if (::epoll_ctl(ends, EPOLL_CTL_ADD, socket.native_handle(), &interest) != 0) {
    ::close(ends);
    return;
  }
  auto watch = std::make_shared<State>(socket);
  boost::system::error_code ec;
  watch->ends.assign(ends, ec);
  if (ec) {
    ::close(ends);
    return;
  }
  watch->gone = std::move(gone);
  state_ = watch;
  // Not from inside the caller: `gone` ends the work the caller is in.
  asio::post(watch->ends.get_executor(), [watch] { await_client_gone(watch); });
}

void ClientWatch::stop() {
  if (!state_) return;
  // A wait still pending ends as cancelled.
  state_->active = false;
  state_->gone = nullptr;
  boost::system::error_code ignored;
  state_->ends.close(ignored);
  state_.reset();
}

}  // namespace quillet::network_proxy
