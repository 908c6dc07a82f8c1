#pragma once
// An unbounded first-in first-out channel between threads: sending never
// waits; receiving waits for an item or for the channel to close.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace tamsel_helper {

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
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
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
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace tamsel_helper
