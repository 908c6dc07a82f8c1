#include "platform/dispatch/queue_timers.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace dispatch {

namespace {

struct Timer {
  SerialQueue queue;
  QueueTimers::Task task;
  double interval = 0;  // 0: one-shot
  std::atomic<bool> cancelled{false};
  Timer(SerialQueue q, QueueTimers::Task t, double i) : queue(std::move(q)), task(std::move(t)), interval(i) {}
};

struct Entry {
  double deadline;
  std::uint64_t sequence;
  std::shared_ptr<Timer> timer;
};

// std heap functions build a max-heap; this puts the earliest on top.
struct Later {
  bool operator()(const Entry& a, const Entry& b) const {
    if (a.deadline != b.deadline) return a.deadline > b.deadline;
    return a.sequence > b.sequence;
  }
};

}  // namespace

struct QueueTimers::Shared {
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<Entry> heap;
  std::uint64_t sequence = 0;
  std::shared_ptr<Clock> clock;
  bool stopping = false;
  std::thread thread;

  void add(std::shared_ptr<Timer> timer, double deadline) {
    std::lock_guard lock(mutex);
    heap.push_back({deadline, sequence++, std::move(timer)});
    std::push_heap(heap.begin(), heap.end(), Later{});
    changed.notify_all();
  }

  std::size_t fire() {
    std::vector<std::pair<double, std::shared_ptr<Timer>>> due;
    double now;
    {
      std::lock_guard lock(mutex);
      now = clock->now();
      while (!heap.empty() && (heap.front().timer->cancelled || heap.front().deadline <= now)) {
        std::pop_heap(heap.begin(), heap.end(), Later{});
        Entry entry = std::move(heap.back());
        heap.pop_back();
        if (entry.timer->cancelled) continue;
        if (entry.timer->interval > 0) {
          // The next deadline follows this one, unless that too has passed:
          // missed firings are not made up.
          double next = entry.deadline + entry.timer->interval;
          if (next <= now) next = now + entry.timer->interval;
          heap.push_back({next, sequence++, entry.timer});
          std::push_heap(heap.begin(), heap.end(), Later{});
        }
        due.emplace_back(entry.deadline, std::move(entry.timer));
      }
    }
    for (auto& [deadline, timer] : due) {
      timer->queue.post([timer] {
        if (timer->cancelled) return;
        if (timer->interval == 0) timer->cancelled = true;  // a one-shot has nothing left to cancel
        timer->task();
      });
    }
    return due.size();
  }

  void run() {
    std::unique_lock lock(mutex);
    while (!stopping) {
      if (heap.empty()) {
        changed.wait(lock);
        continue;
      }
      double wait = heap.front().deadline - clock->now();
      if (wait > 0) {
        double rate = clock->rate();
        if (rate <= 0) {
          changed.wait(lock);  // a clock moved by hand: fireDue does the work
          continue;
        }
        // Woken early when a nearer timer arrives or the clock is swapped.
        changed.wait_for(lock, std::chrono::duration<double>(wait / rate));
        continue;
      }
      lock.unlock();
      fire();
      lock.lock();
    }
  }
};

QueueTimers::QueueTimers(std::shared_ptr<Clock> clock, bool ownThread) : shared_(std::make_shared<Shared>()) {
  shared_->clock = clock ? std::move(clock) : systemClock();
  if (ownThread) shared_->thread = std::thread([s = shared_] { s->run(); });
}

QueueTimers::~QueueTimers() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->changed.notify_all();
  if (shared_->thread.joinable()) shared_->thread.join();
}

QueueTimers& QueueTimers::shared() {
  static QueueTimers* timers = new QueueTimers();  // never destroyed: queues may still set timers at exit
  return *timers;
}

Cancellable QueueTimers::postAfter(const SerialQueue& queue, double delaySeconds, Task task) {
  auto timer = std::make_shared<Timer>(queue, std::move(task), 0.0);
  shared_->add(timer, now() + std::max(delaySeconds, 0.0));
  std::weak_ptr<Timer> weak = timer;
  return Cancellable([weak] {
    if (auto t = weak.lock()) t->cancelled = true;
  });
}

Cancellable QueueTimers::every(const SerialQueue& queue, double intervalSeconds, Task task) {
  // A zero interval would fire without end; one nanosecond apart at least.
  double interval = std::max(intervalSeconds, 1e-9);
  auto timer = std::make_shared<Timer>(queue, std::move(task), interval);
  shared_->add(timer, now() + interval);
  std::weak_ptr<Timer> weak = timer;
  return Cancellable([weak] {
    if (auto t = weak.lock()) t->cancelled = true;
  });
}

void QueueTimers::setClock(std::shared_ptr<Clock> clock) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->clock = clock ? std::move(clock) : systemClock();
  }
  shared_->changed.notify_all();
}

std::shared_ptr<Clock> QueueTimers::clock() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->clock;
}

double QueueTimers::now() const { return clock()->now(); }

std::size_t QueueTimers::fireDue() { return shared_->fire(); }

}  // namespace dispatch
