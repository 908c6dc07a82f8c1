#include "platform/dispatch/background.hpp"

#include <algorithm>
#include <atomic>
#include <future>

namespace dispatch {

BackgroundPool::BackgroundPool(unsigned threads) {
  static std::atomic<std::uint64_t> pools{0};
  serial_ = ++pools;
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

namespace detail {

// What a serial queue or a lane keeps: its waiting tasks, how many of its
// jobs are in the pool's line or running (at most `width`), and how many of
// those are still in the line (each will take one waiting task).
struct QueueState {
  explicit QueueState(unsigned width) : width(width) {}
  std::mutex mutex;
  std::deque<std::function<void()>> tasks;
  unsigned width;
  unsigned jobs = 0;
  unsigned lined = 0;
  std::thread::id current;  // a serial queue's running task's thread
};

namespace {

// Runs the queue's next task, then, if more wait, goes to the back of the
// pool's line rather than keeping the worker: a queue that is never empty
// (a peer that keeps calling) would otherwise hold a worker for good, and a
// few such queues every worker, while other queues' tasks wait unrun.
void runNext(const std::shared_ptr<QueueState>& state, BackgroundPool& pool) {
  std::function<void()> next;
  {
    std::lock_guard lock(state->mutex);
    --state->lined;
    next = std::move(state->tasks.front());
    state->tasks.pop_front();
    if (state->width == 1) state->current = std::this_thread::get_id();
  }
  next();
  next = nullptr;  // its captures die before the next task may start elsewhere
  {
    std::lock_guard lock(state->mutex);
    state->current = {};
    // Every waiting task has a job in the line for it: this job ends.
    if (state->tasks.size() <= state->lined) {
      --state->jobs;
      return;
    }
    ++state->lined;
  }
  // One job per slot keeps the order of starts; it holds the state, not the queue.
  pool.post([state, &pool] { runNext(state, pool); });
}

void enqueue(const std::shared_ptr<QueueState>& state, BackgroundPool& pool, std::function<void()> task) {
  bool start = false;
  {
    std::lock_guard lock(state->mutex);
    state->tasks.push_back(std::move(task));
    start = state->jobs < state->width;
    if (start) ++state->jobs, ++state->lined;
  }
  if (start) pool.post([state, &pool] { runNext(state, pool); });
}

}  // namespace
}  // namespace detail

SerialQueue::SerialQueue(std::string label, BackgroundPool& pool)
    : label_(std::move(label)), pool_(pool), state_(std::make_shared<detail::QueueState>(1)) {}

void SerialQueue::post(Task task) { detail::enqueue(state_, pool_, std::move(task)); }

void SerialQueue::sync() {
  std::promise<void> done;
  auto future = done.get_future();
  post([&done] { done.set_value(); });
  future.wait();
}

bool SerialQueue::isCurrent() const {
  std::lock_guard lock(state_->mutex);
  return state_->jobs > 0 && state_->current == std::this_thread::get_id();
}

LimitedQueue::LimitedQueue(std::string label, unsigned width, BackgroundPool& pool)
    : label_(std::move(label)),
      width_(std::max(width, 1u)),
      pool_(pool),
      state_(std::make_shared<detail::QueueState>(width_)) {}

void LimitedQueue::post(Task task) { detail::enqueue(state_, pool_, std::move(task)); }

}  // namespace dispatch
