#include "TamselUI/surfaces/settings-options/SettingsProfileRow.hpp"

#include <algorithm>

#include "TamselUI/kit/NativeIcons.hpp"
#include "platform/ui/controls/image_view.hpp"
#include "platform/ui/layer.hpp"

namespace tamsel_ui {

std::shared_ptr<SettingsProfileRow> SettingsProfileRow::make(std::vector<ui::Color> colors,
                                                             std::function<void()> action) {
  auto row = NativeMenuRow::make<SettingsProfileRow>(std::move(colors), std::move(action));
  // Added in order: a later badge lies above an earlier one.
  for (const auto& b : row->badges_) row->addSubview(b);
  return row;
}

SettingsProfileRow::SettingsProfileRow(std::vector<ui::Color> colors, std::function<void()> action)
    : NativeMenuRow("Manage profiles", std::nullopt, nullptr, std::move(action)) {
  for (std::size_t i = 0; i < colors.size(); ++i) badges_.push_back(badge(colors[i], i > 0));
  double extra = kBadgeStep * static_cast<double>(std::max<std::size_t>(colors.size(), 1) - 1);
  setTextInset(8 + kBadgeSize + 10 + extra);
}

std::shared_ptr<NativeFlippedView> SettingsProfileRow::badge(const ui::Color& color, bool cut) {
  const ui::Rect box{0, 0, kBadgeSize, kBadgeSize};
  auto view = std::make_shared<NativeFlippedView>(box);
  view->setWantsLayer(true);
  auto disc = ui::ShapeLayer::make();
  disc->setPath(ui::Path::ellipse(box));
  disc->setFillColor(ui::Rgba{0, 0, 0, 1});
  auto fill = ui::Layer::make();
  fill->setFrame(box);
  fill->setBackgroundColor(color.cgColor());
  fill->setMask(disc);
  view->layer()->addSublayer(fill);
  if (cut) {
    // Hidden inside a circle of radius 10.8 centred 1.75 points left of the
    // badge's left edge: the previous badge stays whole, with a gap around it.
    auto mask = ui::ShapeLayer::make();
    ui::Path path = ui::Path::rect(box);
    path.addEllipse({-12.55, -3.3, 21.6, 21.6});
    mask->setPath(path);
    mask->setFillRule(ui::FillRule::evenOdd);
    mask->setFillColor(ui::Rgba{0, 0, 0, 1});
    view->layer()->setMask(mask);
  }
  auto glyph = std::make_shared<ui::ImageView>(ui::Rect{2, 2, 11, 11});
  glyph->setImage(NativeIcons::image("profile-user"));
  glyph->setImageScaling(ui::ImageScaling::proportionallyUpOrDown);
  glyph->setContentTintColor(ui::Color::whiteColor());
  glyph->setAccessibilityElement(false);
  view->addSubview(glyph);
  return view;
}

void SettingsProfileRow::layout() {
  NativeMenuRow::layout();
  double mid = bounds().midY();
  for (std::size_t i = 0; i < badges_.size(); ++i)
    badges_[i]->setFrame({8 + kBadgeStep * static_cast<double>(i), mid - kBadgeSize / 2, kBadgeSize, kBadgeSize});
}

}  // namespace tamsel_ui
