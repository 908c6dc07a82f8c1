#include "platform/ui/view.hpp"

#include <algorithm>

#include "platform/ui/window.hpp"

namespace ui {
namespace {

void collect(View& v, std::vector<View*>& out) {
  out.push_back(&v);
  for (auto& s : v.subviews()) collect(*s, out);
}

}  // namespace

View::View(Rect frame) : frame_(frame), bounds_{0, 0, frame.size.width, frame.size.height} {}

View::~View() {
  if (layer_) layer_->setHostView(nullptr);
}

std::shared_ptr<Window> View::window() const { return window_.lock(); }

std::shared_ptr<Responder> View::nextResponder() const {
  if (auto explicitNext = Responder::nextResponder()) return explicitNext;
  if (auto s = superview()) return s;
  if (auto w = window()) return w;
  return nullptr;
}

void View::addSubview(const std::shared_ptr<View>& view) {
  if (!view || view.get() == this || isDescendantOf(*view)) return;
  auto keep = view;
  if (view->superview()) view->removeFromSuperview();
  view->viewWillMoveToSuperview(this);
  subviews_.push_back(view);
  view->superview_ = sharedView();
  view->moveTreeToWindow(window());
  view->viewDidMoveToSuperview();
  view->refreshEffectiveAppearance();
  view->syncLayerGeometry();
}

void View::addSubview(const std::shared_ptr<View>& view, WindowOrdering place,
                      const std::shared_ptr<View>& relativeTo) {
  addSubview(view);
  if (subviews_.empty() || subviews_.back() != view) return;
  subviews_.pop_back();
  auto it = relativeTo ? std::find(subviews_.begin(), subviews_.end(), relativeTo) : subviews_.end();
  if (it == subviews_.end()) {
    // No sibling given (or not ours): the top or the bottom of all.
    if (place == WindowOrdering::above)
      subviews_.push_back(view);
    else
      subviews_.insert(subviews_.begin(), view);
    return;
  }
  subviews_.insert(place == WindowOrdering::above ? it + 1 : it, view);
}

void View::removeFromSuperview() {
  auto sup = superview();
  if (!sup) return;
  auto self = sharedView();
  resignKeyboardIfInside();
  viewWillMoveToSuperview(nullptr);
  auto& list = sup->subviews_;
  list.erase(std::remove(list.begin(), list.end(), self), list.end());
  superview_.reset();
  moveTreeToWindow(nullptr);
  viewDidMoveToSuperview();
  refreshEffectiveAppearance();
}

void View::setSubviews(const std::vector<std::shared_ptr<View>>& views) {
  auto current = subviews_;
  for (auto& v : current)
    if (std::find(views.begin(), views.end(), v) == views.end()) v->removeFromSuperview();
  for (auto& v : views)
    if (v && v->superview().get() != this) addSubview(v);
  std::vector<std::shared_ptr<View>> ordered;
  for (auto& v : views)
    if (v && std::find(ordered.begin(), ordered.end(), v) == ordered.end()) ordered.push_back(v);
  subviews_ = std::move(ordered);
}

bool View::isDescendantOf(const View& ancestor) const {
  for (const View* v = this; v; v = v->superview().get())
    if (v == &ancestor) return true;
  return false;
}

void View::moveTreeToWindow(const std::shared_ptr<Window>& w) {
  if (window_.lock() == w && (w || window_.expired())) return;
  std::vector<View*> tree;
  collect(*this, tree);
  for (auto* v : tree) v->viewWillMoveToWindow(w.get());
  for (auto* v : tree) v->window_ = w;
  for (auto* v : tree) {
    v->viewDidMoveToWindow();
    if (w) v->updateTrackingAreas();
  }
}

void View::attachToWindow(const std::shared_ptr<Window>& w) {
  superview_.reset();
  moveTreeToWindow(w);
  refreshEffectiveAppearance();
}

// Geometry

void View::setFrame(const Rect& frame) {
  if (frameAnimation_ && !(frameAnimation_->to == frame)) frameAnimation_.reset();
  setFrameOrigin(frame.origin);
  setFrameSize(frame.size);
}

void View::setFrameOrigin(Point origin) {
  frame_.origin = origin;
  syncLayerGeometry();
}

void View::setFrameSize(Size size) {
  bool changed = !(frame_.size == size);
  Size old = frame_.size;
  frame_.size = size;
  bounds_.size = size;
  if (changed) {
    needsLayout_ = true;
    needsDisplay_ = true;
  }
  syncLayerGeometry();
  if (changed) {
    double dw = size.width - old.width, dh = size.height - old.height;
    for (auto& sub : subviews_) {
      uint32_t mask = sub->autoresizingMask();
      if (!(mask & (viewWidthSizable | viewHeightSizable))) continue;
      Size s = sub->frame().size;
      sub->setFrameSize({s.width + (mask & viewWidthSizable ? dw : 0), s.height + (mask & viewHeightSizable ? dh : 0)});
    }
  }
  if (changed && window()) updateTrackingAreas();
}

void View::setBounds(const Rect& bounds) {
  bounds_ = bounds;
  needsDisplay_ = true;
  syncLayerGeometry();
}

void View::setBoundsOrigin(Point origin) { setBounds({origin, bounds_.size}); }
void View::setBoundsSize(Size size) { setBounds({bounds_.origin, size}); }

void View::syncLayerGeometry() {
  if (!layer_) return;
  TransactionScope quiet(true);
  layer_->setBounds(bounds_);
  Point a = layer_->anchorPoint();
  layer_->setPosition({frame_.origin.x + a.x * frame_.size.width, frame_.origin.y + a.y * frame_.size.height});
}

bool View::superviewFlipped() const {
  auto s = superview();
  return s ? s->isFlipped() : false;  // a window's base coordinates are not flipped
}

Point View::toSuperview(Point p, bool superFlipped) const {
  double sx = bounds_.size.width != 0 ? frame_.size.width / bounds_.size.width : 1;
  double sy = bounds_.size.height != 0 ? frame_.size.height / bounds_.size.height : 1;
  double lx = (p.x - bounds_.origin.x) * sx;
  double ly = (p.y - bounds_.origin.y) * sy;
  double y = isFlipped() == superFlipped ? frame_.origin.y + ly : frame_.origin.y + frame_.size.height - ly;
  return {frame_.origin.x + lx, y};
}

Point View::fromSuperview(Point p, bool superFlipped) const {
  double sx = bounds_.size.width != 0 ? frame_.size.width / bounds_.size.width : 1;
  double sy = bounds_.size.height != 0 ? frame_.size.height / bounds_.size.height : 1;
  double lx = p.x - frame_.origin.x;
  double ly = isFlipped() == superFlipped ? p.y - frame_.origin.y : frame_.origin.y + frame_.size.height - p.y;
  return {lx / (sx != 0 ? sx : 1) + bounds_.origin.x, ly / (sy != 0 ? sy : 1) + bounds_.origin.y};
}

Point View::convertPointTo(Point p, const View* other) const {
  Point q = p;
  for (const View* v = this; v; v = v->superview().get()) q = v->toSuperview(q, v->superviewFlipped());
  return other ? other->convertPointFrom(q, nullptr) : q;
}

Point View::convertPointFrom(Point p, const View* other) const {
  Point q = other ? other->convertPointTo(p, nullptr) : p;
  std::vector<const View*> chain;
  for (const View* v = this; v; v = v->superview().get()) chain.push_back(v);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) q = (*it)->fromSuperview(q, (*it)->superviewFlipped());
  return q;
}

Rect View::convertRectTo(const Rect& r, const View* other) const {
  Point a = convertPointTo({r.minX(), r.minY()}, other);
  Point b = convertPointTo({r.maxX(), r.maxY()}, other);
  return Rect{std::min(a.x, b.x), std::min(a.y, b.y), std::fabs(b.x - a.x), std::fabs(b.y - a.y)};
}

Rect View::convertRectFrom(const Rect& r, const View* other) const {
  Point a = convertPointFrom({r.minX(), r.minY()}, other);
  Point b = convertPointFrom({r.maxX(), r.maxY()}, other);
  return Rect{std::min(a.x, b.x), std::min(a.y, b.y), std::fabs(b.x - a.x), std::fabs(b.y - a.y)};
}

Rect View::visibleRect() const {
  Rect r = bounds_;
  const View* v = this;
  for (auto sup = superview(); sup; sup = sup->superview()) {
    r = v->convertRectTo(r, sup.get()).intersection(sup->bounds());
    if (r.isEmpty()) return {};
    v = sup.get();
  }
  return v == this ? r : convertRectFrom(r, v);
}

// Visibility

bool View::isHiddenOrHasHiddenAncestor() const {
  for (const View* v = this; v; v = v->superview().get())
    if (v->hidden_) return true;
  return false;
}

void View::setHidden(bool hidden) {
  if (hidden_ == hidden) return;
  bool wasHidden = isHiddenOrHasHiddenAncestor();
  if (hidden) resignKeyboardIfInside();
  hidden_ = hidden;
  bool nowHidden = isHiddenOrHasHiddenAncestor();
  if (wasHidden != nowHidden) notifyHiddenChange(nowHidden);
}

void View::notifyHiddenChange(bool nowHidden) {
  if (nowHidden)
    viewDidHide();
  else
    viewDidUnhide();
  // Subviews hidden on their own stay hidden and hear nothing.
  auto children = subviews_;
  for (auto& s : children)
    if (!s->hidden_) s->notifyHiddenChange(nowHidden);
}

void View::resignKeyboardIfInside() {
  auto w = window();
  if (!w) return;
  auto fr = std::dynamic_pointer_cast<View>(w->firstResponder());
  // The window takes the keyboard from a view that disappears.
  if (fr && fr->isDescendantOf(*this)) w->makeFirstResponder(nullptr);
}

bool View::canBecomeKeyView() const { return acceptsFirstResponder() && window() && !isHiddenOrHasHiddenAncestor(); }

// Passes

void View::layoutSubtreeIfNeeded() {
  if (needsLayout_) {
    needsLayout_ = false;
    layout();
  }
  auto children = subviews_;
  for (auto& s : children) s->layoutSubtreeIfNeeded();
}

std::shared_ptr<View> View::hitTest(Point point) {
  if (hidden_) return nullptr;
  if (!frame_.containsMouse(point, superviewFlipped())) return nullptr;
  Point local = fromSuperview(point, superviewFlipped());
  auto children = subviews_;
  for (auto it = children.rbegin(); it != children.rend(); ++it)
    if (auto hit = (*it)->hitTest(local)) return hit;
  return sharedView();
}

// Tracking areas

void View::addTrackingArea(std::shared_ptr<TrackingArea> area) {
  if (area) trackingAreas_.push_back(std::move(area));
}

void View::removeTrackingArea(const std::shared_ptr<TrackingArea>& area) {
  trackingAreas_.erase(std::remove(trackingAreas_.begin(), trackingAreas_.end(), area), trackingAreas_.end());
}

Rect View::effectiveRect(const TrackingArea& area) const {
  return (area.options() & TrackingArea::inVisibleRect) ? visibleRect() : area.rect();
}

// Appearance

void View::setAppearance(std::optional<Appearance> appearance) {
  appearance_ = appearance;
  refreshEffectiveAppearance();
}

Appearance View::effectiveAppearance() const {
  if (appearance_) return *appearance_;
  if (auto s = superview()) return s->effectiveAppearance();
  if (auto w = window()) return w->effectiveAppearance();
  return Application::shared().appearance();
}

void View::refreshEffectiveAppearance() {
  auto now = effectiveAppearance().name();
  if (now != lastEffective_) {
    lastEffective_ = now;
    viewDidChangeEffectiveAppearance();
  }
  auto children = subviews_;
  for (auto& s : children) s->refreshEffectiveAppearance();
}

void View::performWithEffectiveAppearance(const std::function<void()>& body) const {
  Appearance::performAsCurrent(effectiveAppearance(), body);
}

// Layers

void View::setWantsLayer(bool wants) {
  wantsLayer_ = wants;
  if (wants && !layer_) {
    layer_ = makeBackingLayer();
    layer_->setHostView(this);
    layer_->setImplicitAnimationsEnabled(false);
    syncLayerGeometry();
  } else if (!wants && layer_) {
    layer_->setHostView(nullptr);
    layer_.reset();
  }
}

std::shared_ptr<DraggingSession> View::beginDraggingSession(std::vector<DraggingItem> items, const Event& event,
                                                            const std::shared_ptr<DraggingSource>& source) {
  auto session = std::make_shared<DraggingSession>(std::move(items), source, window());
  Application::shared().setCurrentDrag(session);
  session->moveTo(window(), event.locationInWindow);
  return session;
}

bool View::autoscroll(const Event& event) {
  Point p = convertPointFrom(event.locationInWindow, nullptr);
  Rect visible = visibleRect();
  if (p.x >= visible.minX() && p.x <= visible.maxX() && p.y >= visible.minY() && p.y <= visible.maxY()) return false;
  return scrollRectToVisible({p.x, p.y, 1, 1});
}

bool View::scrollRectToVisible(const Rect& rect) {
  for (auto sup = superview(); sup; sup = sup->superview())
    if (sup->scrollToReveal(convertRectTo(rect, sup.get()))) return true;
  return false;
}

}  // namespace ui
