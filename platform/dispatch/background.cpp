#include "platform/dispatch/background.hpp"

#include <algorithm>
#include <future>

namespace dispatch {

BackgroundPool::BackgroundPool(unsigned threads) {
  threads = std::max(threads, 1u);
  workers_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

BackgroundPool::~BackgroundPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wakeWorker_.notify_all();
  for (auto& t : workers_) t.join();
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
  bool draining = false;
  std::thread::id current;
};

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
  // One drain job at a time keeps the order; it holds the state, not the queue.
  pool_.post([state = state_] {
    for (;;) {
      Task next;
      {
        std::lock_guard lock(state->mutex);
        if (state->tasks.empty()) {
          state->draining = false;
          state->current = {};
          return;
        }
        next = std::move(state->tasks.front());
        state->tasks.pop_front();
        state->current = std::this_thread::get_id();
      }
      next();
    }
  });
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
