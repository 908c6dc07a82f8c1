#include "TamselUI/kit/NativeCroppedImageView.hpp"

#include <algorithm>

#include "TamselUI/kit/NativePalette.hpp"
#include "platform/ui/graphics_context.hpp"

namespace tamsel_ui {

std::shared_ptr<NativeCroppedImageView> NativeCroppedImageView::make(ui::Rect frame) {
  auto view = std::make_shared<NativeCroppedImageView>(frame);
  view->addSubview(view->fallback_);
  return view;
}

NativeCroppedImageView::NativeCroppedImageView(ui::Rect frame)
    : NativeFlippedView(frame), fallback_(std::make_shared<ui::ImageView>()) {
  fallback_->setAccessibilityElement(false);
}

void NativeCroppedImageView::update(ui::ImagePtr image, ui::ImagePtr fallback) {
  if (image != image_) {
    image_ = std::move(image);
    setNeedsDisplay(true);
  }
  fallback_->setImage(std::move(fallback));
  fallback_->setContentTintColor(tamselMuted());
  fallback_->setHidden(image_ != nullptr);
}

void NativeCroppedImageView::layout() {
  NativeFlippedView::layout();
  ui::Rect b = bounds();
  fallback_->setFrame({{b.midX() - 12, b.midY() - 12}, {24, 24}});
}

void NativeCroppedImageView::draw(ui::GraphicsContext& context, const ui::Rect&) {
  if (!image_) return;
  const double iw = image_->size().width, ih = image_->size().height;
  if (!(iw > 0 && ih > 0)) return;
  const ui::Rect b = bounds();
  const double s = std::max(b.width() / iw, b.height() / ih);
  const double sw = b.width() / s, sh = b.height() / s;
  // The picture's own coordinates start at its bottom left: y = ih − sh keeps
  // the top edge and cuts only the bottom.
  const ui::Rect source{{std::max(0.0, (iw - sw) * 0.5), std::max(0.0, ih - sh)}, {sw, sh}};
  context.drawImage(*image_, b, source, 1.0);
}

}  // namespace tamsel_ui
