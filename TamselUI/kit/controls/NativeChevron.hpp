#pragma once
// The tinted icon that turns when its row opens. Main thread only.

#include <string_view>

#include "TamselUI/kit/NativeSurface.hpp"
#include "platform/ui/layer.hpp"

namespace tamsel_ui {

// An icon drawn as a tinted silhouette that turns by `turn` degrees when open.
class NativeChevron : public NativeFlippedView {
 public:
  NativeChevron(std::string_view iconName, double turn, double duration);
  std::string className() const override { return "NativeChevron"; }

  void set(bool open);
  std::optional<bool> isOpen() const { return open_; }
  const ui::Color& tint() const { return tint_; }
  void setTint(ui::Color tint);
  const ui::ImagePtr& image() const { return image_; }
  void setImage(ui::ImagePtr image);
  const std::shared_ptr<ui::Layer>& glyph() const { return glyph_; }

  void layout() override;
  void viewDidChangeEffectiveAppearance() override { recolor(); }

 private:
  double angle() const;
  void recolor();

  std::shared_ptr<ui::Layer> glyph_ = ui::Layer::make();
  std::shared_ptr<ui::Layer> shape_ = ui::Layer::make();
  double turn_;
  double duration_;
  std::optional<bool> open_;
  ui::Color tint_;
  ui::ImagePtr image_;
};

}  // namespace tamsel_ui
