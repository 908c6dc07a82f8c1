#include "platform/ui/screen.hpp"

#include "platform/ui/notification_center.hpp"
#include "platform/ui/window.hpp"

namespace ui {
namespace {

std::vector<Screen>& current() {
  static auto* screens = new std::vector<Screen>{Screen::defaultScreen()};
  return *screens;
}

double overlap(const Rect& a, const Rect& b) {
  Rect i = a.intersection(b);
  return i.width() * i.height();
}

}  // namespace

Screen Screen::defaultScreen() { return {{0, 0, 1440, 900}, {0, 0, 1440, 875}, 2}; }

std::vector<Screen> Screen::screens() { return current(); }

void Screen::setScreens(std::vector<Screen> screens) {
  if (current() == screens) return;
  current() = std::move(screens);
  // Programs re-place their windows on this, as on the platform.
  NotificationCenter::defaultCenter().post(Application::didChangeScreenParametersNotification, nullptr);
}

std::optional<Screen> Screen::screenFor(const Window& window) {
  std::optional<Screen> best;
  double bestArea = 0;
  for (const auto& s : current()) {
    double area = overlap(window.frame(), s.frame);
    if (area > bestArea) best = s, bestArea = area;
  }
  return best;
}

std::optional<Screen> Screen::mainScreen() {
  if (auto key = Application::shared().keyWindow())
    if (auto s = screenFor(*key)) return s;
  if (current().empty()) return std::nullopt;
  return current().front();
}

}  // namespace ui
