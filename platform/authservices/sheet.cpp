#include "platform/authservices/sheet.hpp"

#include "platform/ui/controls/button.hpp"
#include "platform/ui/controls/text_field.hpp"
#include "platform/ui/screen.hpp"

namespace authservices {

namespace {

constexpr double kWidth = 320;
constexpr double kHeight = 140;

ui::Rect centredIn(const ui::Rect& area) {
  return {area.origin.x + (area.size.width - kWidth) / 2, area.origin.y + (area.size.height - kHeight) / 2, kWidth,
          kHeight};
}

std::shared_ptr<ui::Button> button(const std::string& title, ui::Rect frame, std::function<void()> action) {
  auto b = std::make_shared<ui::Button>(frame);
  b->setTitle(title);
  b->setAccessibilityLabel(title);
  b->setAction(std::move(action));
  return b;
}

}  // namespace

std::shared_ptr<ui::Panel> showAuthorizationSheet(const std::shared_ptr<ui::Window>& anchor, const std::string& title,
                                                  std::function<void()> onContinue, std::function<void()> onCancel) {
  ui::Rect area{0, 0, kWidth, kHeight};
  if (anchor)
    area = anchor->frame();
  else if (auto screen = ui::Screen::mainScreen())
    area = screen->visibleFrame;
  auto sheet = ui::Panel::make(centredIn(area), ui::Window::titled);
  sheet->setTitle(title);
  auto content = sheet->contentView();
  auto label = ui::TextField::labelWithString(title);
  label->setFrame({20, 80, kWidth - 40, 24});
  content->addSubview(label);
  content->addSubview(button("Cancel", {kWidth - 200, 20, 80, 28}, std::move(onCancel)));
  content->addSubview(button("Continue", {kWidth - 100, 20, 80, 28}, std::move(onContinue)));
  if (anchor) anchor->addChildWindow(sheet, ui::WindowOrdering::above);
  sheet->makeKeyAndOrderFront();
  return sheet;
}

}  // namespace authservices
