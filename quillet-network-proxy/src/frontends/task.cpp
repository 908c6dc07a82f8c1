#include "quillet-network-proxy/src/frontends/task.hpp"

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillet::network_proxy {

namespace asio = boost::asio;

// Everything but `done_flag` is touched only on `strand`.
struct TaskHandle::Control {
  explicit Control(Strand s) : strand(s), done_timer(s) {
    done_timer.expires_at(asio::steady_timer::time_point::max());
  }
  Strand strand;
  asio::steady_timer done_timer;
  std::function<void()> stop;
  bool done = false;
  std::atomic<bool> done_flag{false};
};

TaskHandle TaskHandle::spawn(Strand strand, asio::awaitable<void> body, std::function<void()> stop) {
  TaskHandle handle;
  handle.control_ = std::make_shared<Control>(strand);
  handle.control_->stop = std::move(stop);
  auto control = handle.control_;
  asio::co_spawn(strand, std::move(body), [control](std::exception_ptr) {
    // Completion runs on the strand: co_spawn dispatches through it.
    control->done = true;
    control->done_flag = true;
    control->stop = nullptr;
    control->done_timer.cancel();
  });
  return handle;
}

void TaskHandle::cancel() const {
  if (!control_) return;
  auto control = control_;
  asio::post(control->strand, [control] {
    if (!control->done && control->stop) control->stop();
  });
}

asio::awaitable<void> TaskHandle::join() const {
  if (!control_) co_return;
  auto control = control_;
  // Named, not built inside the co_await: GCC 12 destroys a closure made
  // there twice, dropping a reference to `control` that was never taken.
  auto wait_done = [control]() -> asio::awaitable<void> {
    if (control->done) co_return;
    boost::system::error_code ec;
    co_await control->done_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  };
  co_await asio::co_spawn(control->strand, std::move(wait_done), asio::use_awaitable);
}

bool TaskHandle::finished() const { return !control_ || control_->done_flag.load(); }

asio::awaitable<void> cancel_and_join(TaskHandle task) {
  task.cancel();
  co_await task.join();
}

}  // namespace quillet::network_proxy
