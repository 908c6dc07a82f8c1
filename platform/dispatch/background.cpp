#include "platform/dispatch/background.hpp"

#include <algorithm>
#include <future>

namespace dispatch {

BackgroundPool::BackgroundPool(unsigned threads) {
  threads = std::max(threads, 1u);
  workers_.reserve(threads);
  try {
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
  } catch (...) {
    // A process limit refused a thread (std::system_error): the ones made
    // are ended before the failure goes on, since a running thread left in
    // the vector would end the process.
    stop();
    throw;
  }
}

BackgroundPool::~BackgroundPool() { stop(); }

void BackgroundPool::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wakeWorker_.notify_all();
  for (auto& t : workers_) t.join();
  workers_.clear();
}

BackgroundPool& BackgroundPool::shared() {
  // Never destroyed: a worker may still be running when static objects go.
  static BackgroundPool* pool = new BackgroundPool(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
  return *pool;
}

void BackgroundPool::post(Task task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wakeWorker_.notify_one();
}

void BackgroundPool::waitIdle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return tasks_.empty() && running_ == 0; });
}

void BackgroundPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wakeWorker_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    if (tasks_.empty()) return;  // stopping, and everything queued has run
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    ++running_;
    lock.unlock();
    task();
    task = nullptr;  // captures die outside the lock too
    lock.lock();
    --running_;
    if (tasks_.empty() && running_ == 0) idle_.notify_all();
  }
}

struct SerialQueue::State {
  std::mutex mutex;
  std::deque<Task> tasks;
  bool draining = false;  // a job of this queue is in the pool's line or running
  std::thread::id current;
};

// Runs the queue's next task, then, if more wait, goes to the back of the
// pool's line rather than keeping the worker: a queue that is never empty
// (a peer that keeps calling) would otherwise hold a worker for good, and a
// few such queues every worker, while other queues' tasks wait unrun.
void SerialQueue::runNext(const std::shared_ptr<State>& state, BackgroundPool& pool) {
  Task next;
  {
    std::lock_guard lock(state->mutex);
    next = std::move(state->tasks.front());
    state->tasks.pop_front();
    state->current = std::this_thread::get_id();
  }
  next();
  next = nullptr;  // its captures die before the next task may start elsewhere
  {
    std::lock_guard lock(state->mutex);
    state->current = {};
    if (state->tasks.empty()) {
      state->draining = false;
      return;
    }
  }
  // One job at a time keeps the order; it holds the state, not the queue.
  pool.post([state, &pool] { runNext(state, pool); });
}

SerialQueue::SerialQueue(std::string label, BackgroundPool& pool)
    : label_(std::move(label)), pool_(pool), state_(std::make_shared<State>()) {}

void SerialQueue::post(Task task) {
  bool start = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->tasks.push_back(std::move(task));
    start = !state_->draining;
    state_->draining = true;
  }
  if (!start) return;
  pool_.post([state = state_, &pool = pool_] { runNext(state, pool); });
}

void SerialQueue::sync() {
  std::promise<void> done;
  auto future = done.get_future();
  post([&done] { done.set_value(); });
  future.wait();
}

bool SerialQueue::isCurrent() const {
  std::lock_guard lock(state_->mutex);
  return state_->draining && state_->current == std::this_thread::get_id();
}

}  // namespace dispatch
