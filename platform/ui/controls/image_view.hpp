#pragma once

#include <optional>
#include <string>

#include "platform/ui/image.hpp"
#include "platform/ui/view.hpp"

namespace ui {

enum class ImageScaling { proportionallyDown, axesIndependently, none, proportionallyUpOrDown };

class ImageView : public View {
 public:
  explicit ImageView(Rect frame = {});
  std::string className() const override { return "ImageView"; }

  ImagePtr image() const { return image_; }
  void setImage(ImagePtr image);
  ImageScaling imageScaling() const { return scaling_; }
  void setImageScaling(ImageScaling s) { scaling_ = s; }
  std::optional<Color> contentTintColor() const { return tint_; }
  void setContentTintColor(std::optional<Color> c);
  // Where the image lands in the bounds, centred, by the scaling rule.
  Rect imageRect() const;
  void draw(GraphicsContext& context, const Rect& dirty) override;

 private:
  ImagePtr image_;
  ImageScaling scaling_ = ImageScaling::proportionallyDown;
  std::optional<Color> tint_;
};

}  // namespace ui
