#include "quillet-network-proxy/src/http/exchange.hpp"

namespace quillet::network_proxy {

namespace asio = boost::asio;
namespace http = boost::beast::http;

AnswerClock::AnswerClock(asio::any_io_executor executor) : state_(std::make_shared<State>(std::move(executor))) {}

AnswerClock::~AnswerClock() {
  state_->closed = true;
  state_->expired = nullptr;
  // The pending wait (it holds the state) ends now, not at its time.
  state_->timer.cancel();
}

void AnswerClock::start(std::chrono::steady_clock::time_point deadline, std::function<void()> expired) {
  state_->deadline = deadline;
  state_->expired = std::move(expired);
  if (!state_->waiting || deadline < state_->wakes_at) arm(state_, deadline);
}

void AnswerClock::stop() {
  state_->deadline = std::chrono::steady_clock::time_point::max();
  state_->expired = nullptr;
}

void AnswerClock::arm(const std::shared_ptr<State>& state, std::chrono::steady_clock::time_point at) {
  const unsigned generation = ++state->generation;
  state->waiting = true;
  state->wakes_at = at;
  // Setting the time cancels a wait still pending; its handler sees it was
  // replaced and leaves everything to this one.
  state->timer.expires_at(at);
  state->timer.async_wait([state, generation](boost::system::error_code) {
    if (generation != state->generation) return;
    state->waiting = false;
    if (state->closed || state->deadline == std::chrono::steady_clock::time_point::max()) return;
    if (std::chrono::steady_clock::now() < state->deadline) {
      // A later request's deadline took the place of the one this wait was for.
      arm(state, state->deadline);
      return;
    }
    state->deadline = std::chrono::steady_clock::time_point::max();
    auto expired = std::move(state->expired);
    state->expired = nullptr;
    if (expired) expired();
  });
}

asio::awaitable<boost::system::error_code> CollectingSink::head(http::response_header<>& head,
                                                                std::optional<std::uint64_t>, bool) {
  response.base() = head;
  co_return boost::system::error_code{};
}

asio::awaitable<boost::system::error_code> CollectingSink::body(asio::const_buffer piece) {
  response.body().append(static_cast<const char*>(piece.data()), piece.size());
  co_return boost::system::error_code{};
}

asio::awaitable<boost::system::error_code> CollectingSink::end() { co_return boost::system::error_code{}; }

asio::awaitable<common::Status> deliver_whole(Response response, bool head_request, ResponseSink& sink) {
  const unsigned status = response.result_int();
  const bool has_body = !head_request && status >= 200 && status != 204 && status != 304;
  const std::uint64_t length = response.body().size();
  if (auto ec = co_await sink.head(response.base(), length, has_body)) {
    co_return common::Error(ec.message()).context("forward response head");
  }
  if (has_body && length > 0) {
    if (auto ec = co_await sink.body(asio::buffer(response.body()))) {
      co_return common::Error(ec.message()).context("forward response body");
    }
  }
  if (auto ec = co_await sink.end()) co_return common::Error(ec.message()).context("forward response end");
  co_return common::Status{};
}

}  // namespace quillet::network_proxy
