#include "platform/ui/controls/clip_view.hpp"

#include <algorithm>
#include <vector>

namespace ui {

void ClipView::setDocumentView(std::shared_ptr<View> v) {
  if (document_) document_->removeFromSuperview();
  document_ = std::move(v);
  if (document_) addSubview(document_);
  setBoundsOrigin({0, 0});
}

void ClipView::setBounds(const Rect& bounds) {
  Point before = this->bounds().origin;
  View::setBounds(bounds);
  if (this->bounds().origin == before) return;
  // Copied: an observer may add or cancel observations while it runs.
  std::vector<std::uint64_t> ids;
  for (auto& [id, fn] : boundsObservers_) ids.push_back(id);
  for (auto id : ids) {
    auto it = boundsObservers_.find(id);
    if (it == boundsObservers_.end()) continue;
    auto fn = it->second;
    fn();
  }
}

dispatch::Cancellable ClipView::observeBoundsChange(std::function<void()> observer) {
  auto id = nextObserver_++;
  boundsObservers_[id] = std::move(observer);
  std::weak_ptr<ClipView> weak = std::static_pointer_cast<ClipView>(sharedView());
  return dispatch::Cancellable([weak, id] {
    if (auto c = weak.lock()) c->boundsObservers_.erase(id);
  });
}

Rect ClipView::documentRect() const { return document_ ? document_->frame() : Rect{}; }

void ClipView::scrollToPoint(Point p) {
  Rect doc = documentRect();
  Size visible = bounds().size;
  double maxX = std::max(doc.minX(), doc.maxX() - visible.width);
  double maxY = std::max(doc.minY(), doc.maxY() - visible.height);
  setBoundsOrigin({std::clamp(p.x, doc.minX(), maxX), std::clamp(p.y, doc.minY(), maxY)});
}

bool ClipView::scrollToReveal(const Rect& r) {
  Rect b = bounds();
  Point o = b.origin;
  if (r.maxY() > b.maxY()) o.y = r.maxY() - b.height();
  if (r.minY() < o.y) o.y = r.minY();
  if (r.maxX() > b.maxX()) o.x = r.maxX() - b.width();
  if (r.minX() < o.x) o.x = r.minX();
  Point before = bounds().origin;
  scrollToPoint(o);
  return !(bounds().origin == before);
}

}  // namespace ui
