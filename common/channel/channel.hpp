#pragma once
// An unbounded first-in first-out channel between threads: sending never
// waits; receiving waits for an item or for the channel to close, without a
// limit or for a given time.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace channels {

template <typename T>
class Channel {
 public:
  // False once the channel is closed: the item is dropped.
  bool send(T item) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
    return true;
  }

  // The next item, or nothing when the channel is closed and drained.
  std::optional<T> receive() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !items_.empty() || closed_; });
    return pop();
  }

  enum class Wait { Item, TimedOut, Closed };
  struct Timed {
    Wait wait = Wait::TimedOut;
    std::optional<T> item;
  };

  // The next item within `timeout`; tells a wait that ran out from a channel
  // that is closed and drained.
  Timed receive_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return !items_.empty() || closed_; })) return {Wait::TimedOut, {}};
    if (items_.empty()) return {Wait::Closed, {}};
    return {Wait::Item, pop()};
  }

  // The next item if one is there now.
  std::optional<T> try_receive() {
    std::lock_guard lock(mutex_);
    return pop();
  }

  // Items already sent stay receivable.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  // Closes and forgets what was not received.
  void abort() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      items_.clear();
    }
    cv_.notify_all();
  }

 private:
  std::optional<T> pop() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace channels
