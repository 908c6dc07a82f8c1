#pragma once
// Work off the main thread: a pool of worker threads; serial queues that
// run their tasks one at a time, in order, on that pool, one task per turn
// at a worker; and lanes that run theirs in order, a few at a time.

#include <condition_variable>
#include <cstdint>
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

  unsigned threads() const { return static_cast<unsigned>(workers_.size()); }
  // Never the same for two pools of one process, even at one address.
  std::uint64_t serial() const { return serial_; }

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
  std::uint64_t serial_;
  std::vector<std::thread> workers_;
};

namespace detail {
struct QueueState;
}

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
  std::string label_;
  BackgroundPool& pool_;
  std::shared_ptr<detail::QueueState> state_;
};

// Tasks started in the order they were posted, at most `width` at a time,
// on a pool: work that can take long (decoding pictures a page supplies)
// holds no more than `width` of the pool's workers however much of it waits,
// so the pool's other users always find the rest free. Like a serial queue,
// a lane takes a worker for one task at a time and then goes to the back of
// the pool's line.
class LimitedQueue {
 public:
  using Task = std::function<void()>;

  LimitedQueue(std::string label, unsigned width, BackgroundPool& pool = BackgroundPool::shared());
  ~LimitedQueue() = default;

  const std::string& label() const { return label_; }
  unsigned width() const { return width_; }
  void post(Task task);

 private:
  std::string label_;
  unsigned width_;
  BackgroundPool& pool_;
  std::shared_ptr<detail::QueueState> state_;
};

}  // namespace dispatch
