#pragma once
// View animation groups: the platform's animation context and a view's
// animator. Inside a group, a frame set through a view's animator takes its
// final value at once and records a frame animation from the old frame, with
// the group's duration and curve; the tree dump shows it with its
// presentation value at a clock time. Nothing moves on a screen. The group's
// completion runs on the main queue once the duration has passed on the main
// queue's clock, or on its next turn when nothing was animated. Main thread
// only.

#include <functional>
#include <optional>

#include "platform/ui/geometry.hpp"

namespace ui {

class View;

// One recorded change of a view's frame.
struct FrameAnimation {
  Rect from;
  Rect to;
  double beginTime = 0;
  double duration = 0;
  TimingFunction curve = TimingFunction::linear();

  bool runningAt(double time) const { return time < beginTime + duration; }
  // The frame shown at `time`: `from` before the begin, `to` from the end on.
  Rect valueAt(double time) const;
};

class AnimationContext {
 public:
  // Runs `changes` inside a new group (nested groups are allowed; the
  // innermost one applies), then arranges `completion`.
  static void runAnimationGroup(const std::function<void(AnimationContext&)>& changes,
                                std::function<void()> completion = nullptr);
  // The innermost open group, or null outside every group.
  static AnimationContext* current();

  double duration = 0.25;
  std::optional<TimingFunction> timingFunction;  // none: linear

  // Internal: the animator notes what it animated.
  void noteAnimated() { animated_ = true; }

 private:
  bool animated_ = false;
};

// What `View::animator()` returns: sets go through the open group.
class ViewAnimator {
 public:
  explicit ViewAnimator(View& view) : view_(view) {}
  void setFrame(const Rect& frame);

 private:
  View& view_;
};

}  // namespace ui
