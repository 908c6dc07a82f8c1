#include "TamselUI/kit/controls/NativeMenuPanel.hpp"

#include "TamselUI/kit/NativePalette.hpp"
#include "platform/ui/graphics_context.hpp"

namespace tamsel_ui {

const NativeBoxShadow NativeBoxShadow::sm{2, 6, 0, 0.06, std::nullopt};
const NativeBoxShadow NativeBoxShadow::md{4, 10, -2, 0.1, std::nullopt};
const NativeBoxShadow NativeBoxShadow::lg{12, 24, -4, 0.1, std::nullopt};
const NativeBoxShadow NativeBoxShadow::xl2{24, 52, -12, 0.25, std::nullopt};

NativeMenuPanel::NativeMenuPanel(ui::Rect frame) : NativeFlippedView(frame) {
  setWantsLayer(true);
  {
    ui::TransactionScope quiet(true);
    layer()->setCornerRadius(12);
    layer()->setBorderWidth(1);
    hairline_->setName(hairlineName);
    hairline_->setBorderWidth(0.5);
  }
  layer()->addSublayer(hairline_);
  setAccessibilityRole("AXMenu");
  updateColors();
  placeHairline();
}

void NativeMenuPanel::setDrawsHairline(bool draws) {
  drawsHairline_ = draws;
  placeHairline();
}

void NativeMenuPanel::setCornerRadius(double radius) {
  if (!layer()) return;
  {
    ui::TransactionScope quiet(true);
    layer()->setCornerRadius(radius);
  }
  placeHairline();
}

void NativeMenuPanel::setBoxShadow(std::optional<NativeBoxShadow> shadow) {
  if (shadow == boxShadow_) return;
  boxShadow_ = shadow;
  updateColors();
  placeHairline();
}

void NativeMenuPanel::setFrameSize(ui::Size size) {
  NativeFlippedView::setFrameSize(size);
  placeHairline();
}

void NativeMenuPanel::updateColors() {
  const auto& l = layer();
  ui::TransactionScope quiet(true);
  performWithEffectiveAppearance([&] {
    l->setBackgroundColor(tamselBackground().cgColor());
    l->setBorderColor(tamselEdge().cgColor());
    hairline_->setBorderColor(tamselEdgeHairline().cgColor());
  });
  const auto& shadow = boxShadow();
  if (!shadow) {
    l->setShadowOpacity(0);
    return;
  }
  // The view's shadow is its layer's: colour with the alpha, full opacity.
  double alpha = effectiveAppearance().isDark() ? shadow->darkOpacity.value_or(shadow->opacity) : shadow->opacity;
  l->setShadowColor(ui::Rgba{0, 0, 0, alpha});
  l->setShadowOpacity(1);
  l->setShadowRadius(shadow->blur / 2);
  l->setShadowOffset({0, shadow->y});
}

void NativeMenuPanel::placeHairline() {
  const auto& l = layer();
  if (!l) return;
  ui::TransactionScope quiet(true);
  hairline_->setHidden(!drawsHairline());
  ui::Rect b = bounds();
  hairline_->setFrame(b.insetBy(-0.5, -0.5));
  hairline_->setCornerRadius(cornerRadius() + 0.5);
  l->setShadowPath(shadowPath(b));
}

std::optional<ui::Path> NativeMenuPanel::shadowPath(const ui::Rect& rect) const {
  const auto& shadow = boxShadow();
  if (!shadow) return std::nullopt;
  ui::Rect grown{rect.minX() - shadow->spread, rect.minY() - shadow->spread, rect.width() + 2 * shadow->spread,
                 rect.height() + 2 * shadow->spread};
  if (!(grown.size.width > 0) || !(grown.size.height > 0)) return std::nullopt;
  double radius = std::min({std::max(0.0, cornerRadius() + shadow->spread), grown.width() / 2, grown.height() / 2});
  return ui::Path::roundedRect(grown, radius, radius);
}

}  // namespace tamsel_ui
