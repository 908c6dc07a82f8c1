#include "platform/ui/controls/button.hpp"

namespace ui {

Button::Button(Rect frame) : Control(frame) {
  setAccessibilityRole("button");
  setAccessibilityElement(true);
}

void Button::setTitle(std::string t) {
  title_ = std::move(t);
  attributedTitle_.reset();
  setNeedsDisplay(true);
}

void Button::setAttributedTitle(AttributedString t) {
  title_ = t.string();
  attributedTitle_ = std::move(t);
  setNeedsDisplay(true);
}

void Button::setState(ControlState s) {
  state_ = s;
  setNeedsDisplay(true);
}

void Button::willSendClickAction() {
  if (type_ == ButtonType::toggle || type_ == ButtonType::pushOnPushOff || type_ == ButtonType::switchButton)
    setState(state_ == ControlState::on ? ControlState::off : ControlState::on);
  else if (type_ == ButtonType::radio)
    setState(ControlState::on);
}

}  // namespace ui
