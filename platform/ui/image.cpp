#include "platform/ui/image.hpp"

namespace ui {

Bitmap::Bitmap(int width, int height)
    : width_(width > 0 ? width : 0),
      height_(height > 0 ? height : 0),
      pixels_(static_cast<size_t>(width_) * height_, 0) {}

std::shared_ptr<Image> Image::fromBitmap(std::shared_ptr<const Bitmap> bitmap, Size size) {
  if (size.width <= 0 || size.height <= 0) size = {double(bitmap->width()), double(bitmap->height())};
  auto image = std::make_shared<Image>(size);
  image->addRepresentation({std::move(bitmap), size});
  return image;
}

std::shared_ptr<Image> Image::withDrawingHandler(Size size, bool flipped, DrawingHandler handler) {
  auto image = std::make_shared<Image>(size);
  image->handler_ = std::move(handler);
  image->handlerFlipped_ = flipped;
  return image;
}

const ImageRep* Image::bestRepresentation(double scale) const {
  const ImageRep* best = nullptr;
  double bestScale = 0;
  const ImageRep* largest = nullptr;
  double largestScale = 0;
  for (const auto& rep : reps_) {
    if (!rep.bitmap || rep.size.width <= 0) continue;
    double s = rep.bitmap->width() / rep.size.width;
    if (s >= scale - 1e-9 && (!best || s < bestScale)) {
      best = &rep;
      bestScale = s;
    }
    if (!largest || s > largestScale) {
      largest = &rep;
      largestScale = s;
    }
  }
  return best ? best : largest;
}

}  // namespace ui
