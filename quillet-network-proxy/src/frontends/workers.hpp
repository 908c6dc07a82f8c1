#pragma once
// The threads that serve accepted connections. Each worker has an I/O
// context of its own, run by one thread, and a connection lives its whole
// life on the worker it was handed to, so nothing per connection (its
// sockets, its timers, the upstream keep-alive pool of its context) is ever
// touched by two threads. What the workers share (the configuration state,
// the blocked records, the broker, the log sink) guards itself.

#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace quillet::network_proxy {

// Workers for a process that may run on `sched_getaffinity`'s cores: one
// per core, at most four (beyond that the loopback system calls, not the
// proxy, are what a request waits for), at least one.
std::size_t default_worker_count();

class WorkerPool {
 public:
  // Starts `count` threads (at least one).
  explicit WorkerPool(std::size_t count);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Stops as `stop` does.
  ~WorkerPool();

  // The next worker's executor, round robin; the acceptor's own executor
  // (`fallback`) once the pool has been stopped, so a listener still
  // running then keeps serving rather than parking connections on a
  // context nobody runs.
  boost::asio::any_io_executor next(const boost::asio::any_io_executor& fallback);

  // Stops every worker, waits for its thread and destroys what was still
  // pending on it (the connections it served), so that after it returns no
  // connection of the pool is left. Idempotent.
  void stop();

 private:
  struct Worker {
    boost::asio::io_context io{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread;
  };
  // Taken once per accepted connection, and by `stop`.
  std::mutex mu_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::size_t turn_ = 0;
};

}  // namespace quillet::network_proxy
