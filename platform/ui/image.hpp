#pragma once
// Images as the UI layer holds them: a size in points and one or more bitmap
// representations (1×, 2×, 3×…), optionally a template whose alpha alone
// counts and which is tinted where it is drawn.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/geometry.hpp"

namespace ui {

// Pixels, premultiplied, one 32-bit word per pixel holding A, R, G, B from the
// high byte down (the byte order of a Cairo ARGB32 surface on this machine).
class Bitmap {
 public:
  Bitmap(int width, int height);
  int width() const { return width_; }
  int height() const { return height_; }
  int stride() const { return width_ * 4; }
  uint32_t* data() { return pixels_.data(); }
  const uint32_t* data() const { return pixels_.data(); }
  uint32_t pixel(int x, int y) const { return pixels_[static_cast<size_t>(y) * width_ + x]; }
  void setPixel(int x, int y, uint32_t argb) { pixels_[static_cast<size_t>(y) * width_ + x] = argb; }
  size_t byteCount() const { return pixels_.size() * 4; }

 private:
  int width_, height_;
  std::vector<uint32_t> pixels_;
};

struct ImageRep {
  std::shared_ptr<const Bitmap> bitmap;
  Size size;  // in points; pixel size ÷ size gives the scale it serves
};

class Image {
 public:
  // Draws the image's content into `destination` (the image's own bounds)
  // through the current graphics context; false reports a failure, and then
  // nothing of what it drew shows.
  using DrawingHandler = std::function<bool(const Rect& destination)>;

  explicit Image(Size size) : size_(size) {}
  static std::shared_ptr<Image> fromBitmap(std::shared_ptr<const Bitmap> bitmap, Size size = {});
  // An image without bitmaps whose handler draws it each time it is drawn:
  // at the destination's scale and in the drawing appearance current then,
  // so dynamic colours follow wherever it lands. Unless `flipped`, the
  // handler's coordinates have their origin at the bottom left.
  static std::shared_ptr<Image> withDrawingHandler(Size size, bool flipped, DrawingHandler handler);

  Size size() const { return size_; }
  void setSize(Size s) { size_ = s; }
  bool isTemplate() const { return template_; }
  void setTemplate(bool t) { template_ = t; }
  const std::vector<ImageRep>& representations() const { return reps_; }
  void addRepresentation(ImageRep rep) { reps_.push_back(std::move(rep)); }
  // The representation that best serves a backing scale: the smallest at or
  // above it, else the largest.
  const ImageRep* bestRepresentation(double scale) const;
  const DrawingHandler& drawingHandler() const { return handler_; }
  bool handlerIsFlipped() const { return handlerFlipped_; }

  // Drawn into a larger rectangle, the cap insets keep their size and the
  // middle stretches (resizing mode 0, tiling, draws the same for the
  // uniform middles used here).
  const EdgeInsets& capInsets() const { return capInsets_; }
  void setCapInsets(EdgeInsets insets) { capInsets_ = insets; }
  int resizingMode() const { return resizingMode_; }
  void setResizingMode(int mode) { resizingMode_ = mode; }

  // A system symbol carries its name and configuration (for dumps).
  const std::string& symbolName() const { return symbolName_; }
  void setSymbolName(std::string name) { symbolName_ = std::move(name); }
  double symbolPointSize() const { return symbolPointSize_; }
  int symbolWeight() const { return symbolWeight_; }
  void setSymbolConfiguration(double pointSize, int weight) {
    symbolPointSize_ = pointSize;
    symbolWeight_ = weight;
  }
  const std::string& accessibilityDescription() const { return axDescription_; }
  void setAccessibilityDescription(std::string d) { axDescription_ = std::move(d); }

 private:
  Size size_;
  bool template_ = false;
  std::vector<ImageRep> reps_;
  DrawingHandler handler_;
  bool handlerFlipped_ = false;
  EdgeInsets capInsets_;
  int resizingMode_ = 0;
  std::string symbolName_;
  double symbolPointSize_ = 0;
  int symbolWeight_ = 0;
  std::string axDescription_;
};

using ImagePtr = std::shared_ptr<Image>;

}  // namespace ui
