#pragma once
// The window server's screens: each with its frame and visible frame in
// screen coordinates (origin at the bottom left of the first screen, y up)
// and its backing scale. There is no display here, so the screens are data:
// by default one 1440 × 900 screen at scale 2 whose visible frame leaves a
// 25-point menu bar; tests may set several, other scales, or none.

#include <memory>
#include <optional>
#include <vector>

#include "platform/ui/geometry.hpp"

namespace ui {

class Window;

struct Screen {
  Rect frame;
  Rect visibleFrame;
  double backingScaleFactor = 1;
  bool operator==(const Screen&) const = default;

  // In the system's order; the first holds the menu bar.
  static std::vector<Screen> screens();
  // The screen of the key window, else the first; none without screens.
  static std::optional<Screen> mainScreen();
  // The screen a window is on: the one its frame overlaps most; none when it
  // overlaps none.
  static std::optional<Screen> screenFor(const Window& window);

  static Screen defaultScreen();
  // Replaces the screens (tests, the test driver); an empty list means none.
  static void setScreens(std::vector<Screen> screens);
};

}  // namespace ui
