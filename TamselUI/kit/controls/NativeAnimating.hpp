#pragma once
// What the kit's controls share when they animate: whether the user asked for
// reduced motion, and a transaction whose implicit animations run only when
// asked. Main thread only.

#include "platform/ui/animation.hpp"
#include "platform/ui/window.hpp"

namespace tamsel_ui {

inline bool nativeReducesMotion() { return ui::Application::shared().accessibilityDisplayShouldReduceMotion(); }

// Opens a transaction whose implicit animations run only when `animated`.
class NativeAnimating {
 public:
  NativeAnimating(bool animated, double duration, const ui::TimingFunction& curve) {
    ui::Transaction::begin();
    ui::Transaction::setDisableActions(!animated);
    ui::Transaction::setAnimationDuration(duration);
    ui::Transaction::setAnimationTimingFunction(curve);
  }
  ~NativeAnimating() { ui::Transaction::commit(); }
  NativeAnimating(const NativeAnimating&) = delete;
  NativeAnimating& operator=(const NativeAnimating&) = delete;
};

}  // namespace tamsel_ui
