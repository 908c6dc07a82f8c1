// Moving a window by dragging its content, as a mouse-down handler asks with
// performDrag. The platform tracks the pointer in a loop of its own; here
// the window takes the pointer's drags and the release that follow the
// press and moves itself.

#include "platform/ui/window.hpp"

namespace ui {

void Window::performDrag(const Event& mouseDown) {
  if (mouseDown.type != EventType::leftMouseDown) return;
  drag_ = Drag{convertPointToScreen(mouseDown.locationInWindow), frame_.origin};
}

bool Window::continueDrag(const Event& event) {
  if (!drag_) return false;
  if (event.type == EventType::leftMouseDragged) {
    // The event's point is in the window's coordinates before the move.
    const Point pointer = convertPointToScreen(event.locationInWindow);
    setFrameOrigin({drag_->originStart.x + pointer.x - drag_->pointerStart.x,
                    drag_->originStart.y + pointer.y - drag_->pointerStart.y});
    return true;
  }
  if (event.type == EventType::leftMouseUp) {
    drag_.reset();
    mouseTarget_.reset();
    return true;
  }
  return false;
}

}  // namespace ui
