#pragma once
// A first-in first-out channel between threads: sending never waits;
// receiving waits for an item or for the channel to close, without a limit
// or for a given time. Unbounded, or bounded: while `capacity` items wait,
// a send drops its item and counts it, and the next item that gets in
// carries the count (the receiver learns how many went missing before it).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>

namespace channels {

template <typename T>
class Channel {
 public:
  Channel() = default;
  // Bounded: `note_dropped` is given the first item to get in after some
  // were dropped, with their count, before any receiver can see it.
  Channel(std::size_t capacity, std::function<void(T&, std::uint64_t)> note_dropped)
      : capacity_(capacity), note_dropped_(std::move(note_dropped)) {}

  // False when the item is dropped: the channel is closed, or full.
  bool send(T item) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      if (items_.size() >= capacity_) {
        ++dropped_;
        return false;
      }
      if (dropped_ > 0 && note_dropped_) note_dropped_(item, dropped_);
      dropped_ = 0;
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
  std::size_t capacity_ = std::numeric_limits<std::size_t>::max();
  std::function<void(T&, std::uint64_t)> note_dropped_;
  std::uint64_t dropped_ = 0;  // since the last item that got in
};

}  // namespace channels
