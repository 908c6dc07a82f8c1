#include "platform/ui/controls/image_view.hpp"

#include <algorithm>

namespace ui {

ImageView::ImageView(Rect frame) : View(frame) {
  setAccessibilityRole("image");
  setAccessibilityElement(true);
}

void ImageView::setImage(ImagePtr image) {
  image_ = std::move(image);
  setNeedsDisplay(true);
}

void ImageView::setContentTintColor(std::optional<Color> c) {
  tint_ = std::move(c);
  setNeedsDisplay(true);
}

Rect ImageView::imageRect() const {
  Rect b = bounds();
  if (!image_) return {};
  Size s = image_->size();
  if (s.width <= 0 || s.height <= 0) return {};
  Size out = s;
  switch (scaling_) {
    case ImageScaling::axesIndependently: return b;
    case ImageScaling::none: break;
    case ImageScaling::proportionallyDown:
      if (s.width <= b.width() && s.height <= b.height()) break;
      [[fallthrough]];
    case ImageScaling::proportionallyUpOrDown: {
      double k = std::min(b.width() / s.width, b.height() / s.height);
      out = {s.width * k, s.height * k};
      break;
    }
  }
  return {b.midX() - out.width / 2, b.midY() - out.height / 2, out.width, out.height};
}

}  // namespace ui
