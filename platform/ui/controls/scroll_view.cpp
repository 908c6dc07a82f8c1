#include "platform/ui/controls/scroll_view.hpp"

namespace ui {

ScrollView::ScrollView(Rect frame)
    : View(frame), clip_(std::make_shared<ClipView>(Rect{0, 0, frame.size.width, frame.size.height})) {}

// The clip view can only join once the scroll view is owned by a pointer.
void ScrollView::ensureClip() {
  if (!clip_->superview()) addSubview(clip_);
}

void ScrollView::setDocumentView(std::shared_ptr<View> v) {
  ensureClip();
  clip_->setDocumentView(std::move(v));
}

void ScrollView::setFrameSize(Size size) {
  View::setFrameSize(size);
  ensureClip();
  clip_->setFrame({0, 0, size.width, size.height});
}

bool ScrollView::isVerticalScrollerVisible() const {
  if (!hasVertical_) return false;
  if (!autohides_) return true;
  return clip_->documentRect().height() > clip_->bounds().height();
}

void ScrollView::scrollWheel(const Event& e) {
  Point o = clip_->bounds().origin;
  // Positive deltas move the content down, towards its start.
  double dy = clip_->isFlipped() ? -e.scrollingDeltaY : e.scrollingDeltaY;
  clip_->scrollToPoint({o.x - e.scrollingDeltaX, o.y + dy});
}

}  // namespace ui
