#include "TamselUI/kit/controls/NativeChevron.hpp"

#include <cmath>
#include <numbers>

#include "TamselUI/kit/NativeIcons.hpp"
#include "TamselUI/kit/NativePalette.hpp"
#include "TamselUI/kit/controls/NativeAnimating.hpp"
#include "TamselUI/kit/controls/NativeScale.hpp"

namespace tamsel_ui {

NativeChevron::NativeChevron(std::string_view iconName, double turn, double duration)
    : turn_(turn), duration_(duration), tint_(tamselMuted()) {
  setWantsLayer(true);
  glyph_->setMask(shape_);
  shape_->setContentsGravity("resizeAspect");
  layer()->addSublayer(glyph_);
  setAccessibilityElement(false);
  image_ = NativeIcons::image(iconName);
  shape_->setContents(image_);
  recolor();
}

double NativeChevron::angle() const {
  double a = open_.value_or(false) ? turn_ * std::numbers::pi / 180 : 0;
  // Clockwise on screen whichever way the glyph's contents run.
  return glyph_->contentsAreFlipped() ? a : -a;
}

void NativeChevron::set(bool open) {
  if (open_ && *open_ == open) return;
  bool animated = open_.has_value() && window() && !nativeReducesMotion();
  open_ = open;
  NativeAnimating transaction(animated, duration_, nativeStandardCurve());
  glyph_->setAffineTransform(ui::AffineTransform::rotation(angle()));
}

void NativeChevron::setTint(ui::Color tint) {
  tint_ = std::move(tint);
  recolor();
}

void NativeChevron::setImage(ui::ImagePtr image) {
  image_ = std::move(image);
  shape_->setContents(image_);
  setNeedsLayout(true);
}

void NativeChevron::layout() {
  ui::TransactionScope quiet(true);
  ui::Rect b = bounds();
  glyph_->setBounds({0, 0, b.width(), b.height()});
  glyph_->setPosition(b.center());
  shape_->setFrame(glyph_->bounds());
  glyph_->setAffineTransform(ui::AffineTransform::rotation(angle()));
}

void NativeChevron::recolor() {
  performWithEffectiveAppearance([&] {
    ui::TransactionScope quiet(true);
    glyph_->setBackgroundColor(tint_.cgColor());
  });
}

}  // namespace tamsel_ui
