#pragma once
// The loading spinner: a turning three-quarter ring. Main thread only.

#include "TamselUI/kit/NativeSurface.hpp"
#include "platform/ui/layer.hpp"

namespace tamsel_ui {

// A three-quarter ring that turns once a second while on screen, invisible
// for its first 0.15 s each time it comes on screen.
class NativeLoaderSpinner : public NativeFlippedView {
 public:
  explicit NativeLoaderSpinner(ui::Color tint);
  std::string className() const override { return "NativeLoaderSpinner"; }

  const ui::Color& tint() const { return tint_; }
  void setTint(ui::Color tint);
  const std::shared_ptr<ui::ShapeLayer>& shape() const { return shape_; }

  void setHidden(bool hidden) override;
  void layout() override;
  void viewDidChangeEffectiveAppearance() override { updateColor(); }
  void viewDidMoveToWindow() override { updateMotion(); }
  void viewDidHide() override { updateMotion(); }
  void viewDidUnhide() override { updateMotion(); }

 private:
  void updateColor();
  void updateMotion();
  bool turnsFlipped() const;

  std::shared_ptr<ui::ShapeLayer> shape_ = ui::ShapeLayer::make();
  ui::Color tint_;
};

}  // namespace tamsel_ui
