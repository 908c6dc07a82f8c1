#include "updater/update-progress/placement.hpp"

#include <algorithm>
#include <cmath>

namespace update_progress {

ui::Point cardOrigin(Point center, const std::vector<ui::Screen>& screens, const std::optional<ui::Screen>& main) {
  double top = screens.empty() ? 0 : screens.front().frame.maxY();
  ui::Point centre{center.x, top - center.y};
  // std::round rounds halves away from zero, as the placement asks.
  ui::Point origin{std::round(center.x - kCardWidth / 2), std::round(top - center.y - kCardHeight / 2)};
  auto screen =
      std::find_if(screens.begin(), screens.end(), [&](const ui::Screen& s) { return s.frame.contains(centre); });
  std::optional<ui::Screen> chosen = screen != screens.end() ? std::optional(*screen) : main;
  if (!chosen) return origin;
  const ui::Rect& visible = chosen->visibleFrame;
  // Raised to the minimum first, then lowered: a frame smaller than the card
  // leaves the upper limit in force.
  origin.x = std::min(std::max(origin.x, visible.minX()), visible.maxX() - kCardWidth);
  origin.y = std::min(std::max(origin.y, visible.minY()), visible.maxY() - kCardHeight);
  return origin;
}

}  // namespace update_progress
