#pragma once
// One call on the next turn of the main queue, however many requests arrive
// in this one: the way a surface folds a burst of model changes into one
// rebuild. Dropping the coalescer (with its owner) voids a queued call.

#include <functional>
#include <memory>

#include "platform/dispatch/main_queue.hpp"

namespace tamsel_ui {

class NativeTurnCoalescer {
 public:
  // Queues `body` unless a call is queued already; the mark clears before
  // `body` runs, so the body may ask again. Main thread only.
  void request(std::function<void()> body) {
    if (*queued_) return;
    *queued_ = true;
    std::weak_ptr<bool> queued = queued_;
    dispatch::MainQueue::main().post([queued, body = std::move(body)] {
      auto mark = queued.lock();
      if (!mark) return;
      *mark = false;
      body();
    });
  }
  bool queued() const { return *queued_; }

 private:
  std::shared_ptr<bool> queued_ = std::make_shared<bool>(false);
};

}  // namespace tamsel_ui
