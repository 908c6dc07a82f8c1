#pragma once
// Whether a client went away while the proxy works on its behalf without
// reading from it (a decision it waits for, an upstream's answer): its end of
// stream or a reset, seen whatever it sent that nobody read yet. The client's
// socket is not waited on in the runtime's own queue (a wait there would hold
// up the reads of a request's body, and would wake for every byte nobody has
// read yet): an epoll instance of the watch's own holds it for its end
// alone, and wakes only then.

#include <functional>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "quillet-network-proxy/src/core/cancel_signal.hpp"

namespace quillet::network_proxy {

// Whether the client's side of `socket` ended (an end of stream, a reset),
// bytes it sent still unread or not: nothing is read.
bool client_left(boost::asio::ip::tcp::socket& socket);

class ClientWatch {
 public:
  ClientWatch() = default;
  ~ClientWatch() { stop(); }
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

  // `gone` runs once, on the socket's executor and never from inside this
  // call, if the client leaves before `stop`. A watch already running is
  // stopped first. No watch when no descriptor is left for the instance.
  void start(boost::asio::ip::tcp::socket& socket, std::function<void()> gone);
  // The instance goes now, with its descriptor.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A signal given up when the client leaves, for work done on its behalf
// that reads nothing from it meanwhile (a decision a person is asked for):
// whatever that work waits on registers on it. Without a client, a signal
// nobody gives up this way.
class GivenUpIfClientLeaves {
 public:
  explicit GivenUpIfClientLeaves(boost::asio::ip::tcp::socket* client) {
    if (client) watch_.start(*client, [this] { signal_.cancel(); });
  }
  GivenUpIfClientLeaves(const GivenUpIfClientLeaves&) = delete;
  GivenUpIfClientLeaves& operator=(const GivenUpIfClientLeaves&) = delete;
  CancelSignal* signal() { return &signal_; }

 private:
  CancelSignal signal_;
  ClientWatch watch_;  // stops before the signal goes
};

}  // namespace quillet::network_proxy
