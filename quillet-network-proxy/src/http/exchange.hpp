#pragma once
// One exchange's two streams, whatever carries them: where an answer goes
// while it is read (a client connection, an intercepted HTTP/2 stream, a
// collected message) and where a request's body comes from while it is
// sent; and the answer-head clock a client connection keeps across its
// requests.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "common/error/error.hpp"
#include "quillet-network-proxy/src/core/cancel_signal.hpp"
#include "quillet-network-proxy/src/http/message.hpp"

namespace quillet::network_proxy {

// The answer-head deadline of one client connection's requests, one after
// another. Starting it for a request only records the time: its one timer
// wakes at the deadline it was set for, and when a later request's
// deadline has replaced that one, sets itself again for it. So a request
// answered in time arms, cancels and completes no timer of its own.
// Everything runs on the connection's executor.
class AnswerClock {
 public:
  explicit AnswerClock(boost::asio::any_io_executor executor);
  ~AnswerClock();
  AnswerClock(const AnswerClock&) = delete;
  AnswerClock& operator=(const AnswerClock&) = delete;

  // `expired` runs on the executor once `deadline` passes, unless `stop`
  // (or another `start`) comes first.
  void start(std::chrono::steady_clock::time_point deadline, std::function<void()> expired);
  void stop();

 private:
  struct State {
    explicit State(boost::asio::any_io_executor executor) : timer(std::move(executor)) {}
    boost::asio::steady_timer timer;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    std::function<void()> expired;
    bool waiting = false;  // a wait is pending, due at `wakes_at`
    std::chrono::steady_clock::time_point wakes_at;
    unsigned generation = 0;  // of the wait that counts; a replaced one does nothing
    bool closed = false;
  };
  static void arm(const std::shared_ptr<State>& state, std::chrono::steady_clock::time_point at);
  std::shared_ptr<State> state_;
};

// Where an answer goes while it is read: its head, then its body in pieces
// (decoded, a buffer at a time), then its end. An error from the sink ends
// the exchange.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // `length`: the body's announced length; `has_body`: whether a body follows.
  virtual boost::asio::awaitable<boost::system::error_code> head(boost::beast::http::response_header<>& head,
                                                                 std::optional<std::uint64_t> length,
                                                                 bool has_body) = 0;
  virtual boost::asio::awaitable<boost::system::error_code> body(boost::asio::const_buffer piece) = 0;
  virtual boost::asio::awaitable<boost::system::error_code> end() = 0;
  // The next `length` bytes of the body, straight from the upstream's plain
  // TCP socket `from` to the client's, the kernel copying them. Nothing when
  // this sink cannot take them so (then they come through `body`).
  virtual boost::asio::awaitable<std::optional<boost::system::error_code>> relay_body(
      boost::asio::ip::tcp::socket& from, std::uint64_t length) {
    (void)from;
    (void)length;
    co_return std::nullopt;
  }
  // While a forwarded request waits on the upstream: `gone` is called once,
  // on the connection's executor, if the client goes away before
  // `stop_watching`. A sink that cannot tell does nothing.
  virtual void watch_client(std::function<void()> gone) { (void)gone; }
  virtual void stop_watching() {}
  // The clock of the connection the answer goes to, kept across its
  // requests; without one, each wait arms a timer of its own.
  virtual AnswerClock* answer_clock() { return nullptr; }
  // Whoever takes the answer may give the whole exchange up before it is
  // over (a reset HTTP/2 stream): the dial, the request and the wait are
  // then closed under it. None: the exchange runs to its end.
  virtual CancelSignal* cancel_signal() { return nullptr; }
};

// Keeps a whole answer, for callers that want the message.
class CollectingSink : public ResponseSink {
 public:
  boost::asio::awaitable<boost::system::error_code> head(boost::beast::http::response_header<>& head,
                                                         std::optional<std::uint64_t> length, bool has_body) override;
  boost::asio::awaitable<boost::system::error_code> body(boost::asio::const_buffer piece) override;
  boost::asio::awaitable<boost::system::error_code> end() override;
  Response response;
};

// Hands an answer that is already whole to `sink`.
boost::asio::awaitable<common::Status> deliver_whole(Response response, bool head_request, ResponseSink& sink);

// Where a request's body comes from while it is sent: the client's bytes as
// they arrive, so that no more than a piece of the body is ever held.
class RequestBodySource {
 public:
  virtual ~RequestBodySource() = default;
  // The length the client announced; none for a chunked body.
  virtual std::optional<std::uint64_t> length() const = 0;
  // The next piece of the body, empty once the body has ended; valid until
  // the next call.
  virtual boost::asio::awaitable<common::Result<boost::asio::const_buffer>> next() = 0;
};

}  // namespace quillet::network_proxy
