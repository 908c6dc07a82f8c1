#pragma once
// A spawned asynchronous task that can be stopped and waited for: what the
// proxy keeps of each listener it starts. Stopping runs the stop action the
// spawner gave (closing the listener), on the task's own strand, so the
// task's socket is never touched from two threads at once.

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace quillet::network_proxy {

class TaskHandle {
 public:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;

  TaskHandle() = default;

  // Runs `body` on `strand`; `stop` is run on the same strand by `cancel`
  // while the task has not finished.
  static TaskHandle spawn(Strand strand, boost::asio::awaitable<void> body, std::function<void()> stop = {});

  // Asks the task to stop; harmless once it has finished.
  void cancel() const;
  // Completes once the task has finished, at once if it already has.
  boost::asio::awaitable<void> join() const;
  bool finished() const;
  explicit operator bool() const { return static_cast<bool>(control_); }

 private:
  struct Control;
  std::shared_ptr<Control> control_;
};

// Cancel, then wait: the order in which the proxy stops its tasks.
boost::asio::awaitable<void> cancel_and_join(TaskHandle task);

}  // namespace quillet::network_proxy
