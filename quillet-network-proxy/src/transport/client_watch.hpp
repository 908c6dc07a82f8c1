#pragma once
// Whether a client went away while the proxy works on its behalf without
// reading from it (a decision it waits for, an upstream's answer): its end of
// stream or a reset, seen whatever it sent that nobody read yet. The client's
// socket is not waited on itself (a wait in its queue would hold up the
// reads of a request's body): a copy of its descriptor is, and on each wake
// the socket is asked whether its peer is gone.

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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
  // stopped first. No watch when no descriptor is left for the copy.
  void start(boost::asio::ip::tcp::socket& socket, std::function<void()> gone);
  // The copy goes now: it would keep the client's connection open.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

namespace detail {
// Once cancelled, the operation goes on to its end: what it awaits after
// that (a refusal's record) must not throw in its place.
template <typename T>
boost::asio::awaitable<void> run_to_its_end(std::optional<T>& out, boost::asio::awaitable<T> op) {
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  out.emplace(co_await std::move(op));
}
}  // namespace detail

// Runs `op` while `client` is watched: if the client leaves first, `op` gets
// a terminal cancellation, so that whatever it waits for on the client's
// behalf (a question put to a person above all) is given up at once, the
// client's descriptor with it. Without a client, `op` as it is.
template <typename T>
boost::asio::awaitable<T> unless_client_leaves(boost::asio::ip::tcp::socket* client, boost::asio::awaitable<T> op) {
  if (!client) co_return co_await std::move(op);
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::cancellation_signal left;
  ClientWatch watch;
  watch.start(*client, [&left] { left.emit(boost::asio::cancellation_type::terminal); });
  std::optional<T> out;
  co_await boost::asio::co_spawn(ex, detail::run_to_its_end(out, std::move(op)),
                                 boost::asio::bind_cancellation_slot(left.slot(), boost::asio::use_awaitable));
  co_return std::move(*out);
}

}  // namespace quillet::network_proxy
