#include "platform/ui/event.hpp"

#include "platform/dispatch/main_queue.hpp"
#include "platform/ui/window.hpp"

namespace ui {

Event Event::mouse(EventType type, Point location, const std::shared_ptr<Window>& window, int clickCount,
                   uint32_t modifiers) {
  Event e;
  e.type = type;
  e.locationInWindow = location;
  e.window = window;
  e.clickCount = clickCount;
  e.modifierFlags = modifiers;
  switch (type) {
    case EventType::rightMouseDown:
    case EventType::rightMouseUp:
    case EventType::rightMouseDragged: e.buttonNumber = 1; break;
    case EventType::otherMouseDown:
    case EventType::otherMouseUp: e.buttonNumber = 2; break;
    default: break;
  }
  e.timestamp = dispatch::MainQueue::main().now();
  return e;
}

Event Event::key(EventType type, uint16_t keyCode, std::string characters, const std::shared_ptr<Window>& window,
                 uint32_t modifiers) {
  Event e;
  e.type = type;
  e.keyCode = keyCode;
  e.characters = std::move(characters);
  e.window = window;
  e.modifierFlags = modifiers;
  e.timestamp = dispatch::MainQueue::main().now();
  return e;
}

Event Event::scroll(Point location, double dx, double dy, const std::shared_ptr<Window>& window) {
  Event e = mouse(EventType::scrollWheel, location, window, 0);
  e.scrollingDeltaX = dx;
  e.scrollingDeltaY = dy;
  return e;
}

}  // namespace ui
