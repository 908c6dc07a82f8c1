#include "platform/ui/view_animation.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "platform/dispatch/main_queue.hpp"
#include "platform/ui/view.hpp"

namespace ui {
namespace {

std::vector<AnimationContext*>& openGroups() {
  static std::vector<AnimationContext*> groups;
  return groups;
}

// A main-queue timer stops when its handle goes, so the handles of the
// pending completions live here until they fire.
std::map<std::uint64_t, dispatch::Cancellable>& pendingCompletions() {
  static std::map<std::uint64_t, dispatch::Cancellable> pending;
  return pending;
}

double lerp(double a, double b, double t) { return a + (b - a) * t; }

}  // namespace

Rect FrameAnimation::valueAt(double time) const {
  if (time <= beginTime) return from;
  if (duration <= 0 || time >= beginTime + duration) return to;
  double t = curve.evaluate((time - beginTime) / duration);
  return {{lerp(from.origin.x, to.origin.x, t), lerp(from.origin.y, to.origin.y, t)},
          {lerp(from.size.width, to.size.width, t), lerp(from.size.height, to.size.height, t)}};
}

void AnimationContext::runAnimationGroup(const std::function<void(AnimationContext&)>& changes,
                                         std::function<void()> completion) {
  AnimationContext context;
  openGroups().push_back(&context);
  changes(context);
  openGroups().pop_back();
  if (!completion) return;
  auto& queue = dispatch::MainQueue::main();
  if (!context.animated_) {
    queue.post(std::move(completion));
    return;
  }
  static std::uint64_t next = 0;
  std::uint64_t id = ++next;
  pendingCompletions()[id] = queue.postAfter(context.duration, [id, completion = std::move(completion)] {
    pendingCompletions().erase(id);
    completion();
  });
}

AnimationContext* AnimationContext::current() { return openGroups().empty() ? nullptr : openGroups().back(); }

void ViewAnimator::setFrame(const Rect& frame) {
  auto* group = AnimationContext::current();
  double now = dispatch::MainQueue::main().now();
  // A change that interrupts a running one starts from what shows now.
  Rect from = view_.frameAnimation() ? view_.frameAnimation()->valueAt(now) : view_.frame();
  view_.setFrame(frame);
  if (!group || group->duration <= 0 || from == frame) return;
  view_.setFrameAnimation(
      FrameAnimation{from, frame, now, group->duration, group->timingFunction.value_or(TimingFunction::linear())});
  group->noteAnimated();
}

}  // namespace ui
