#pragma once
// One rebuild per turn of the main queue, however many changes ask for it: a
// surface's model may announce several changes in one turn, and the surface
// redraws once, on a later turn, from what they left.

#include <functional>
#include <memory>
#include <system_error>
#include <utility>

#include "platform/dispatch/cancellable.hpp"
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
    queue.post([weak, pass = std::move(pass), &queue] { run(weak, pass, queue); });
  }

 private:
  // A pass refused a thread it needed (text layout checks for room for
  // Pango's under a per-user process limit) is tried again this long after,
  // until it runs: the surface shows what it showed meanwhile.
  static constexpr double kRetrySeconds = 0.25;

  struct State {
    bool scheduled = false;
    dispatch::Cancellable retry;
  };

  static void run(const std::weak_ptr<State>& weak, const std::function<void()>& pass, dispatch::MainQueue& queue) {
    auto state = weak.lock();
    if (!state) return;
    state->scheduled = false;
    try {
      pass();
    } catch (const std::system_error& error) {
      if (error.code() != std::errc::resource_unavailable_try_again) throw;
      state = weak.lock();
      if (!state || state->scheduled) return;
      state->scheduled = true;
      state->retry = queue.postAfter(kRetrySeconds, [weak, pass, &queue] { run(weak, pass, queue); });
    }
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tamsel_ui
