// A window's screen and ordering a window below another, for programs that
// stack panels of their own.

#include <algorithm>

#include "platform/ui/window.hpp"

namespace ui {

std::optional<Screen> Window::screen() const { return Screen::screenFor(*this); }

void Window::orderBelow(const std::shared_ptr<Window>& other) {
  if (!other || !other->isVisible() || other.get() == this) {
    orderFront();
    return;
  }
  orderFront();
  Application::shared().orderBelow(sharedWindow(), other);
}

}  // namespace ui
