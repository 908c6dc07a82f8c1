#pragma once
// Where the card's panel goes: centred on the point the host gave (top-left
// screen coordinates, y downwards), then clamped into the visible frame of
// the screen that holds that centre.

#include <optional>
#include <vector>

#include "platform/ui/screen.hpp"
#include "updater/update-progress/arguments.hpp"

namespace update_progress {

inline constexpr double kCardWidth = 360;
inline constexpr double kCardHeight = 124;

// The panel's origin in the system's bottom-left coordinates.
ui::Point cardOrigin(Point center, const std::vector<ui::Screen>& screens, const std::optional<ui::Screen>& main);

}  // namespace update_progress
