#include "platform/dispatch/main_queue.hpp"

#include <sys/syscall.h>
#include <unistd.h>
#include <algorithm>

#include <atomic>

namespace dispatch {

struct MainQueue::TimerState {
  Task task;
  double interval = 0;  // 0: one-shot
  std::atomic<bool> cancelled{false};
};

namespace {
// std heap functions build a max-heap; this orders the earliest on top.
struct Later {
  template <typename E>
  bool operator()(const E& a, const E& b) const {
    if (a.deadline != b.deadline) return a.deadline > b.deadline;
    return a.sequence > b.sequence;
  }
};
}  // namespace

MainQueue::MainQueue() : clock_(systemClock()) {}

bool isInitialThread() { return static_cast<pid_t>(syscall(SYS_gettid)) == getpid(); }

MainQueue& MainQueue::main() {
  static MainQueue* queue = new MainQueue();  // never destroyed: threads may post during exit
  return *queue;
}

void MainQueue::bindToCurrentThread() {
  std::lock_guard lock(mutex_);
  mainThread_ = std::this_thread::get_id();
}

bool MainQueue::isMainThread() const {
  std::lock_guard lock(mutex_);
  return mainThread_ == std::this_thread::get_id();
}

void MainQueue::post(Task task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake();
}

Cancellable MainQueue::postAfter(double delaySeconds, Task task) { return addTimer(delaySeconds, 0, std::move(task)); }

Cancellable MainQueue::every(double intervalSeconds, Task task) {
  // A zero interval would fire in every turn for ever; one turn apart at least.
  return addTimer(intervalSeconds, std::max(intervalSeconds, 1e-9), std::move(task));
}

Cancellable MainQueue::addTimer(double delay, double interval, Task task) {
  auto state = std::make_shared<TimerState>();
  state->task = std::move(task);
  state->interval = interval;
  {
    std::lock_guard lock(mutex_);
    timers_.push_back({clock_->now() + std::max(delay, 0.0), sequence_++, state});
    std::push_heap(timers_.begin(), timers_.end(), Later{});
  }
  wake();
  // The handle only flips a flag: it stays safe after the queue is gone.
  std::weak_ptr<TimerState> weak = state;
  return Cancellable([weak] {
    if (auto s = weak.lock()) s->cancelled = true;
  });
}

void MainQueue::wake() {
  std::shared_ptr<std::function<void()>> waker;
  {
    std::lock_guard lock(mutex_);
    waker = waker_;
  }
  if (waker && *waker) (*waker)();
}

std::size_t MainQueue::runTurn() {
  std::deque<Task> batch;
  std::vector<std::shared_ptr<TimerState>> due;
  double now;
  {
    std::lock_guard lock(mutex_);
    batch.swap(tasks_);
    now = clock_->now();
    while (!timers_.empty() && (timers_.front().state->cancelled || timers_.front().deadline <= now)) {
      std::pop_heap(timers_.begin(), timers_.end(), Later{});
      TimerEntry entry = std::move(timers_.back());
      timers_.pop_back();
      if (entry.state->cancelled) continue;
      due.push_back(entry.state);
    }
  }
  std::size_t ran = 0;
  for (auto& task : batch) {
    task();
    ++ran;
  }
  for (auto& state : due) {
    // A task of this turn may have cancelled a timer that was already due.
    if (state->cancelled) continue;
    if (state->interval > 0) {
      std::lock_guard lock(mutex_);
      timers_.push_back({clock_->now() + state->interval, sequence_++, state});
      std::push_heap(timers_.begin(), timers_.end(), Later{});
    } else {
      state->cancelled = true;  // a one-shot handle has nothing left to cancel
    }
    // Copied: the task may cancel its own timer, which must not destroy it mid-call.
    Task task = state->task;
    task();
    ++ran;
  }
  return ran;
}

std::size_t MainQueue::runUntilIdle(std::size_t maxTurns) {
  std::size_t ran = 0;
  for (std::size_t turn = 0; turn < maxTurns && hasReadyWork(); ++turn) ran += runTurn();
  return ran;
}

bool MainQueue::hasReadyWork() const {
  std::lock_guard lock(mutex_);
  if (!tasks_.empty()) return true;
  double now = clock_->now();
  for (const auto& t : timers_)
    if (!t.state->cancelled && t.deadline <= now) return true;
  return false;
}

std::optional<double> MainQueue::nextDeadline() const {
  std::lock_guard lock(mutex_);
  std::optional<double> best;
  for (const auto& t : timers_)
    if (!t.state->cancelled && (!best || t.deadline < *best)) best = t.deadline;
  return best;
}

void MainQueue::setClock(std::shared_ptr<Clock> clock) {
  std::lock_guard lock(mutex_);
  clock_ = clock ? std::move(clock) : systemClock();
}

std::shared_ptr<Clock> MainQueue::clock() const {
  std::lock_guard lock(mutex_);
  return clock_;
}

double MainQueue::now() const { return clock()->now(); }

void MainQueue::setWaker(std::function<void()> waker) {
  std::lock_guard lock(mutex_);
  waker_ = waker ? std::make_shared<std::function<void()>>(std::move(waker)) : nullptr;
}

void MainQueue::discardPending() {
  std::deque<Task> tasks;
  std::vector<TimerEntry> timers;
  {
    std::lock_guard lock(mutex_);
    tasks.swap(tasks_);
    timers.swap(timers_);
  }
  // Destroyed outside the lock: a task's captures may post or cancel.
}

}  // namespace dispatch
