#pragma once
// Work off the main thread: a pool of worker threads, and serial queues that
// run their tasks one at a time, in order, on that pool, one task per turn
// at a worker.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dispatch {

class BackgroundPool {
 public:
  using Task = std::function<void()>;

  explicit BackgroundPool(unsigned threads);
  // Runs what is still queued, then joins the workers.
  ~BackgroundPool();
  BackgroundPool(const BackgroundPool&) = delete;
  BackgroundPool& operator=(const BackgroundPool&) = delete;

  // One pool per process for image decoding and the like.
  static BackgroundPool& shared();

  void post(Task task);
  // Blocks until every task posted so far (and what they posted) has run.
  void waitIdle();

 private:
  void work();
  void stop();  // lets the workers run what is queued, then joins them

  std::mutex mutex_;
  std::condition_variable wakeWorker_;
  std::condition_variable idle_;
  std::deque<Task> tasks_;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

class SerialQueue {
 public:
  using Task = std::function<void()>;

  explicit SerialQueue(std::string label, BackgroundPool& pool = BackgroundPool::shared());
  // Tasks already posted still run; they keep what they need alive themselves.
  ~SerialQueue() = default;

  const std::string& label() const { return label_; }
  void post(Task task);
  // Blocks until every task posted before this call has run. Not from inside the queue.
  void sync();
  // Whether the calling thread is running one of this queue's tasks.
  bool isCurrent() const;

 private:
  struct State;
  static void runNext(const std::shared_ptr<State>& state, BackgroundPool& pool);
  std::string label_;
  BackgroundPool& pool_;
  std::shared_ptr<State> state_;
};

}  // namespace dispatch
