#pragma once
// The control the shells of this folder build on: target-action and mouse
// tracking. The shells hold state and behave; how they look and measure is
// draw.cpp's business.

#include <functional>
#include <string>

#include "platform/ui/view.hpp"

namespace ui {

enum class ControlSize { regular, small, mini, large };

class Control : public View {
 public:
  using View::View;
  std::string className() const override { return "Control"; }

  bool isEnabled() const { return enabled_; }
  virtual void setEnabled(bool enabled);
  // Target-action: the callback holds its target (weakly, where it must).
  void setAction(std::function<void()> action) { action_ = std::move(action); }
  bool hasAction() const { return static_cast<bool>(action_); }
  // Runs the action when enabled and set; true when it ran.
  bool sendAction();
  bool isContinuous() const { return continuous_; }
  void setContinuous(bool c) { continuous_ = c; }
  bool isHighlighted() const { return highlighted_; }
  void setHighlighted(bool h);
  ControlSize controlSize() const { return controlSize_; }
  void setControlSize(ControlSize s) { controlSize_ = s; }

  // A click from the keyboard: the action runs once, highlighted meanwhile.
  virtual void performClick();
  // An assistive client's press clicks the control, unless a press action is set.
  bool accessibilityPerformPress() override;
  // With full keyboard access, as here, Tab stops at every enabled control.
  bool canBecomeKeyView() const override;

  // Mouse tracking: a press starts it, the highlight follows the pointer in
  // and out of the bounds, a release inside ends it with the action.
  bool isTracking() const { return tracking_; }
  void mouseDown(const Event& e) override;
  void mouseDragged(const Event& e) override;
  void mouseUp(const Event& e) override;

 protected:
  // Hooks for subclasses, in this view's coordinates.
  virtual void startTracking(Point at) {}
  virtual void continueTracking(Point last, Point now) {}
  virtual void stopTracking(Point last, Point now, bool inside) {}
  // What a release inside does before the action (a toggle flips its state).
  virtual void willSendClickAction() {}
  bool pointInside(Point p) const { return bounds().containsMouse(p, isFlipped()); }

 private:
  bool enabled_ = true;
  bool continuous_ = false;
  bool highlighted_ = false;
  bool tracking_ = false;
  Point lastPoint_;
  ControlSize controlSize_ = ControlSize::regular;
  std::function<void()> action_;
};

}  // namespace ui
