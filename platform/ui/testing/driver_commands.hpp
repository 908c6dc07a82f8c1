#pragma once
// What a test plays of the window server and the user, shared by the node
// test driver (node/test_driver.cpp) and the control channel of programs
// (control_channel.hpp): the pointer moving, pressing and releasing at
// screen points, scroll events with their gesture phases, the screens, and
// the windows read back as JSON. Main thread only.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/ui/event.hpp"
#include "platform/ui/screen.hpp"
#include "platform/ui/window.hpp"

namespace ui::test_driver {

struct ScrollInput {
  double dx = 0, dy = 0;
  EventPhase phase = EventPhase::none;
  EventPhase momentumPhase = EventPhase::none;
  bool natural = false;        // the deltas follow the fingers
  std::optional<double> time;  // the event's time stamp; none: the main queue's clock
};

// The pointer over the application's windows (screen coordinates, y up):
// the window under it hears moves, the one it left hears the move that left
// it, a press goes to the window under it and the drags and the release to
// that window.
class Pointer {
 public:
  void move(Point p);
  void press(Point p);
  void release(Point p);
  void scroll(Point p, const ScrollInput& input);
  void forget() { pointed_.reset(), pressed_.reset(); }

 private:
  std::weak_ptr<Window> pointed_;
  std::weak_ptr<Window> pressed_;
};

// The process's pointer.
Pointer& pointer();

// Phases by name: "none", "began", "stationary", "changed", "ended",
// "cancelled", "mayBegin"; none for another name.
std::optional<EventPhase> phaseNamed(const std::string& name);

// [{frame: [x, y, w, h], visibleFrame: [...], scale}] to screens; throws
// nlohmann::json's errors on another shape.
std::vector<Screen> screensFromJson(const nlohmann::json& list);

// The application's windows: those shown front to back, then the others.
std::vector<std::shared_ptr<Window>> windowsInOrder();

// The application's windows, front to back first (then those not shown),
// each with its place in that order (-1: not shown), level, frame, title,
// panel settings and platform/ui's tree dump; `extras` adds a program's
// own members to each.
nlohmann::json dumpWindows(const std::function<void(const Window&, nlohmann::json&)>& extras = {});

}  // namespace ui::test_driver
