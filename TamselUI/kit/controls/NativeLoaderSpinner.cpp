#include "TamselUI/kit/controls/NativeLoaderSpinner.hpp"

#include <cmath>
#include <numbers>

#include "TamselUI/kit/NativePalette.hpp"
#include "TamselUI/kit/controls/NativeAnimating.hpp"
#include "platform/ui/window.hpp"

namespace tamsel_ui {

NativeLoaderSpinner::NativeLoaderSpinner(ui::Color tint) : tint_(std::move(tint)) {
  setWantsLayer(true);
  shape_->setFillColor(std::nullopt);
  shape_->setLineCap(ui::LineCap::round);
  layer()->addSublayer(shape_);
  setAccessibilityElement(false);
  updateColor();
}

void NativeLoaderSpinner::setTint(ui::Color tint) {
  tint_ = std::move(tint);
  updateColor();
}

void NativeLoaderSpinner::updateColor() {
  ui::TransactionScope quiet(true);
  performWithEffectiveAppearance([&] { shape_->setStrokeColor(tint_.cgColor()); });
}

bool NativeLoaderSpinner::turnsFlipped() const { return !layer() || layer()->contentsAreFlipped(); }

void NativeLoaderSpinner::layout() {
  NativeFlippedView::layout();
  ui::TransactionScope quiet(true);
  ui::Rect b = bounds();
  shape_->setFrame(b);
  // Designed on a 24-point grid; the ring scales with the width.
  double u = b.width() / 24;
  constexpr double pi = std::numbers::pi;
  ui::Path ring;
  // From the top through the left and the bottom to the right, either way up.
  if (turnsFlipped())
    ring.addArc(b.center(), 9 * u, -pi / 2, -2 * pi, true);
  else
    ring.addArc(b.center(), 9 * u, pi / 2, 2 * pi, false);
  shape_->setPath(ring);
  shape_->setLineWidth(2 * u);
}

void NativeLoaderSpinner::setHidden(bool hidden) {
  NativeFlippedView::setHidden(hidden);
  updateMotion();
}

void NativeLoaderSpinner::updateMotion() {
  if (!window() || isHiddenOrHasHiddenAncestor()) {
    shape_->removeAllAnimations();
    return;
  }
  if (shape_->animation("reveal")) return;
  ui::BasicAnimation reveal("opacity");
  reveal.fromValue = 0.0;
  reveal.toValue = 0.0;
  reveal.duration = 0.15;
  reveal.removedOnCompletion = false;
  shape_->addAnimation(reveal, "reveal");
  if (nativeReducesMotion()) return;
  ui::BasicAnimation turn("transform.rotation.z");
  turn.byValue = turnsFlipped() ? 2 * std::numbers::pi : -2 * std::numbers::pi;
  turn.duration = 1;
  turn.repeatCount = ui::Animation::infinity;
  shape_->addAnimation(turn, "turn");
}

}  // namespace tamsel_ui
