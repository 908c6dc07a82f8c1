#pragma once
// One picture (typically a page screenshot) filling the view without
// distortion: the crop is centred left to right and keeps the picture's top
// edge. While there is no picture a small fallback glyph shows in the centre.

#include <memory>

#include "TamselUI/kit/NativeSurface.hpp"
#include "platform/ui/controls/image_view.hpp"

namespace tamsel_ui {

class NativeCroppedImageView : public NativeFlippedView {
 public:
  // Made in code only; the fallback view joins as a subview here.
  static std::shared_ptr<NativeCroppedImageView> make(ui::Rect frame = {});
  explicit NativeCroppedImageView(ui::Rect frame);
  std::string className() const override { return "NativeCroppedImageView"; }

  // Redraws only when the picture object changes; the fallback glyph, its
  // tint and its visibility are applied on every call.
  void update(ui::ImagePtr image, ui::ImagePtr fallback);

  const ui::ImagePtr& image() const { return image_; }
  const std::shared_ptr<ui::ImageView>& fallback() const { return fallback_; }

  void layout() override;
  void draw(ui::GraphicsContext& context, const ui::Rect& dirty) override;

 private:
  ui::ImagePtr image_;
  std::shared_ptr<ui::ImageView> fallback_;
};

}  // namespace tamsel_ui
