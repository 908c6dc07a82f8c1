#pragma once
// One rebuild per turn of the main queue, however many changes ask for it: a
// surface's model may announce several changes in one turn, and the surface
// redraws once, on a later turn, from what they left.

#include <functional>
#include <memory>
#include <utility>

#include "platform/dispatch/main_queue.hpp"

namespace tamsel_ui {

class NativeCoalescedPass {
 public:
  // Queues `pass` unless a pass is already queued; the queued one runs
  // instead. The pass holds its owner weakly and checks that the owner still
  // wants it; nothing runs once this object is gone.
  void schedule(std::function<void()> pass, dispatch::MainQueue& queue = dispatch::MainQueue::main()) {
    if (state_->scheduled) return;
    state_->scheduled = true;
    std::weak_ptr<State> weak = state_;
    queue.post([weak, pass = std::move(pass)] {
      auto state = weak.lock();
      if (!state) return;
      state->scheduled = false;
      pass();
    });
  }

 private:
  struct State {
    bool scheduled = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tamsel_ui
