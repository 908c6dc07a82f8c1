#pragma once
// Input events as the windows receive them. Tests and the host bridge make
// them with the factories below and hand them to Window::sendEvent.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/ui/geometry.hpp"

namespace ui {

class Window;
class TrackingArea;

enum class EventType {
  leftMouseDown,
  leftMouseUp,
  rightMouseDown,
  rightMouseUp,
  mouseMoved,
  leftMouseDragged,
  rightMouseDragged,
  mouseEntered,
  mouseExited,
  keyDown,
  keyUp,
  flagsChanged,
  scrollWheel,
  otherMouseDown,
  otherMouseUp,
};

enum ModifierFlags : uint32_t {
  modifierNone = 0,
  modifierShift = 1u << 17,
  modifierControl = 1u << 18,
  modifierOption = 1u << 19,
  modifierCommand = 1u << 20,
  modifierFunction = 1u << 23,
};

// Virtual key codes of the keys the surfaces handle by code.
namespace keys {
constexpr uint16_t returnKey = 36, tab = 48, space = 49, deleteBackward = 51, escape = 53, deleteForward = 117,
                   leftArrow = 123, rightArrow = 124, downArrow = 125, upArrow = 126, home = 115, end = 119,
                   keypadEnter = 76, a = 0;
}

// A gesture's phase on a scroll event (bit values as the platform's). A
// trackpad swipe reports began, changed… ended in `phase`; the coasting
// after the fingers lift reports in `momentumPhase` with `phase` none.
enum class EventPhase : uint32_t {
  none = 0,
  began = 1u << 0,
  stationary = 1u << 1,
  changed = 1u << 2,
  ended = 1u << 3,
  cancelled = 1u << 4,
  mayBegin = 1u << 5,
};

struct EventMask {
  static constexpr uint64_t of(EventType t) { return 1ull << static_cast<int>(t); }
  static constexpr uint64_t any = ~0ull;
};

class Event {
 public:
  EventType type = EventType::mouseMoved;
  Point locationInWindow;  // window base coordinates: origin at the bottom left
  std::weak_ptr<Window> window;
  uint32_t modifierFlags = 0;
  double timestamp = 0;
  int clickCount = 0;
  // 0 left, 1 right, 2 the middle button and above for other buttons.
  int buttonNumber = 0;
  // Keys
  uint16_t keyCode = 0;
  std::string characters;  // UTF-8
  bool isARepeat = false;
  // Scrolling
  double scrollingDeltaX = 0, scrollingDeltaY = 0;
  EventPhase phase = EventPhase::none;
  EventPhase momentumPhase = EventPhase::none;
  // Natural scrolling: the deltas follow the fingers' direction on the device.
  bool isDirectionInvertedFromDevice = false;
  // Entered and exited events
  TrackingArea* trackingArea = nullptr;

  // Other-button events carry button 2 (the middle button) unless changed.
  static Event mouse(EventType type, Point locationInWindow, const std::shared_ptr<Window>& window = nullptr,
                     int clickCount = 1, uint32_t modifiers = 0);
  static Event key(EventType type, uint16_t keyCode, std::string characters = {},
                   const std::shared_ptr<Window>& window = nullptr, uint32_t modifiers = 0);
  static Event scroll(Point locationInWindow, double dx, double dy, const std::shared_ptr<Window>& window = nullptr);

  bool isMouseDown() const { return type == EventType::leftMouseDown || type == EventType::rightMouseDown; }
  bool isMouseUp() const { return type == EventType::leftMouseUp || type == EventType::rightMouseUp; }
  bool isDrag() const { return type == EventType::leftMouseDragged || type == EventType::rightMouseDragged; }
};

}  // namespace ui
