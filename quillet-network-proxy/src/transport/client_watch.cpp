#include "quillet-network-proxy/src/transport/client_watch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

namespace quillet::network_proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct ClientWatch::State {
  explicit State(tcp::socket& socket) : socket(socket), copy(socket.get_executor()) {}
  bool active = true;
  tcp::socket& socket;
  asio::posix::stream_descriptor copy;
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

// Asks at once (the client may be gone already), then at each wake of the
// copy: bytes arriving (the rest of a body, a next request) or the end.
void await_client_gone(std::shared_ptr<ClientWatch::State> watch) {
  if (!watch->active) return;
  if (client_left(watch->socket)) {
    watch->active = false;
    boost::system::error_code ignored;
    watch->copy.close(ignored);
    auto gone = std::move(watch->gone);
    if (gone) gone();
    return;
  }
  watch->copy.async_wait(asio::posix::descriptor_base::wait_read, [watch](boost::system::error_code ec) {
    // After a stop the copy is closed and the socket not touched.
    if (ec || !watch->active) return;
    await_client_gone(watch);
  });
}

}  // namespace

void ClientWatch::start(tcp::socket& socket, std::function<void()> gone) {
  stop();
  if (!socket.is_open()) return;
  const int copy = ::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return;
  auto watch = std::make_shared<State>(socket);
  boost::system::error_code ec;
  watch->copy.assign(copy, ec);
  if (ec) {
    ::close(copy);
    return;
  }
  watch->gone = std::move(gone);
  state_ = watch;
  // Not from inside the caller: `gone` ends the work the caller is in.
  asio::post(watch->copy.get_executor(), [watch] { await_client_gone(watch); });
}

void ClientWatch::stop() {
  if (!state_) return;
  // A wait still pending ends as cancelled.
  state_->active = false;
  state_->gone = nullptr;
  boost::system::error_code ignored;
  state_->copy.close(ignored);
  state_.reset();
}

}  // namespace quillet::network_proxy
