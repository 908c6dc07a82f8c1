#include "platform/ui/controls/control.hpp"

#include "platform/ui/window.hpp"

namespace ui {

void Control::setEnabled(bool enabled) {
  if (enabled_ == enabled) return;
  enabled_ = enabled;
  setNeedsDisplay(true);
}

bool Control::sendAction() {
  if (!enabled_ || !action_) return false;
  auto action = action_;  // the action may replace itself
  action();
  return true;
}

void Control::setHighlighted(bool h) {
  if (highlighted_ == h) return;
  highlighted_ = h;
  setNeedsDisplay(true);
}

void Control::performClick() {
  if (!enabled_) return;
  setHighlighted(true);
  willSendClickAction();
  setHighlighted(false);
  sendAction();
}

bool Control::accessibilityPerformPress() {
  if (View::accessibilityPerformPress()) return true;
  if (!enabled_) return false;
  performClick();
  return true;
}

bool Control::canBecomeKeyView() const { return enabled_ && window() && !isHiddenOrHasHiddenAncestor(); }

void Control::mouseDown(const Event& e) {
  if (!enabled_) return;
  Point p = convertPointFrom(e.locationInWindow, nullptr);
  tracking_ = true;
  lastPoint_ = p;
  setHighlighted(true);
  startTracking(p);
}

void Control::mouseDragged(const Event& e) {
  if (!tracking_) return;
  Point p = convertPointFrom(e.locationInWindow, nullptr);
  setHighlighted(pointInside(p));
  continueTracking(lastPoint_, p);
  lastPoint_ = p;
}

void Control::mouseUp(const Event& e) {
  if (!tracking_) return;
  Point p = convertPointFrom(e.locationInWindow, nullptr);
  bool inside = pointInside(p);
  tracking_ = false;
  setHighlighted(false);
  stopTracking(lastPoint_, p, inside);
  if (inside) {
    willSendClickAction();
    sendAction();
  }
}

}  // namespace ui
