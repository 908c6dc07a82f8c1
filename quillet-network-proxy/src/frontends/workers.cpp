#include "quillet-network-proxy/src/frontends/workers.hpp"

#include <algorithm>

#include <pthread.h>
#include <sched.h>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>

namespace quillet::network_proxy {

std::size_t default_worker_count() {
  constexpr std::size_t kMostWorkers = 4;
  cpu_set_t cores;
  CPU_ZERO(&cores);
  std::size_t usable = 1;
  if (::sched_getaffinity(0, sizeof(cores), &cores) == 0) usable = static_cast<std::size_t>(CPU_COUNT(&cores));
  return std::clamp<std::size_t>(usable, 1, kMostWorkers);
}

WorkerPool::WorkerPool(std::size_t count) {
  count = std::max<std::size_t>(count, 1);
  workers_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto worker = std::make_unique<Worker>();
    // The context's reactor (an epoll, an eventfd and a timerfd descriptor)
    // is made now, not with the first connection the worker is handed: the
    // descriptors the process holds do not grow by three when a client
    // happens to be the first of a worker, and then stay so.
    { boost::asio::steady_timer reactor_made(worker->io); }
    worker->thread = std::thread([io = &worker->io, i] {
      // Named so that a profile or `top -H` tells the workers apart.
      ::pthread_setname_np(::pthread_self(), fmt::format("proxy-worker-{}", i).c_str());
      io->run();
    });
    workers_.push_back(std::move(worker));
  }
}

WorkerPool::~WorkerPool() { stop(); }

boost::asio::any_io_executor WorkerPool::next(const boost::asio::any_io_executor& fallback) {
  std::lock_guard lock(mu_);
  if (workers_.empty()) return fallback;
  return workers_[turn_++ % workers_.size()]->io.get_executor();
}

void WorkerPool::stop() {
  std::lock_guard lock(mu_);
  for (auto& worker : workers_) {
    worker->work.reset();
    worker->io.stop();
  }
  for (auto& worker : workers_) {
    // A worker that dropped the last owner of its own pool cannot wait for
    // itself, nor destroy the context it is still inside: it is left to end
    // on its own (the process is going away then).
    if (worker->thread.get_id() == std::this_thread::get_id()) {
      worker->thread.detach();
      (void)worker.release();
      continue;
    }
    worker->thread.join();
  }
  // Destroying each context destroys its pending handlers, and with them
  // the coroutines of the connections it served: here, on this thread,
  // once every worker thread is gone.
  workers_.clear();
}

}  // namespace quillet::network_proxy
