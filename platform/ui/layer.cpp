#include "platform/ui/layer.hpp"

#include <algorithm>
#include <cmath>

#include "platform/dispatch/main_queue.hpp"
#include "platform/ui/view.hpp"

namespace ui {
namespace {

struct Decomposed2D {
  double sx, sy, angle, tx, ty;
};
Decomposed2D decompose(const Transform3D& t) {
  Decomposed2D d{};
  d.sx = std::hypot(t.m11, t.m12);
  d.angle = std::atan2(t.m12, t.m11);
  d.sy = d.sx != 0 ? (t.m11 * t.m22 - t.m12 * t.m21) / d.sx : std::hypot(t.m21, t.m22);
  d.tx = t.m41;
  d.ty = t.m42;
  return d;
}
Transform3D compose(const Decomposed2D& d) {
  return Transform3D::scale(d.sx, d.sy)
      .then(Transform3D::rotation(d.angle, 0, 0, 1))
      .then(Transform3D::translation(d.tx, d.ty));
}

template <typename T>
const T* as(const Value& v) {
  return std::get_if<T>(&v);
}
std::optional<Rgba> colorValue(const Value& v) {
  if (auto* c = as<Rgba>(v)) return *c;
  return std::nullopt;
}
Value colorOut(const std::optional<Rgba>& c) { return c ? Value{*c} : Value{Rgba{0, 0, 0, 0}}; }

double now() { return dispatch::MainQueue::main().now(); }

}  // namespace

Layer::~Layer() = default;

void Layer::setBounds(const Rect& r) { change("bounds", r); }
void Layer::setPosition(Point p) { change("position", p); }
void Layer::setAnchorPoint(Point p) { change("anchorPoint", p); }
void Layer::setZPosition(double z) { change("zPosition", z); }
void Layer::setTransform(const Transform3D& t) { change("transform", t); }
void Layer::setHidden(bool h) { hidden_ = h; }
void Layer::setOpacity(double o) { change("opacity", o); }
void Layer::setBackgroundColor(std::optional<Rgba> c) {
  if (!c) {
    backgroundColor_.reset();
    return;
  }
  change("backgroundColor", *c);
}
void Layer::setBorderColor(std::optional<Rgba> c) {
  if (!c) {
    borderColor_.reset();
    return;
  }
  change("borderColor", *c);
}
void Layer::setBorderWidth(double w) { change("borderWidth", w); }
void Layer::setCornerRadius(double r) { change("cornerRadius", r); }
void Layer::setShadowColor(std::optional<Rgba> c) {
  if (!c) {
    shadowColor_.reset();
    return;
  }
  change("shadowColor", *c);
}
void Layer::setShadowOpacity(double o) { change("shadowOpacity", o); }
void Layer::setShadowRadius(double r) { change("shadowRadius", r); }
void Layer::setShadowOffset(Size s) { change("shadowOffset", s); }
void Layer::setShadowPath(std::optional<Path> p) { shadowPath_ = std::move(p); }
void Layer::setMask(std::shared_ptr<Layer> m) {
  if (mask_) mask_->masked_.reset();
  mask_ = std::move(m);
  if (mask_) mask_->masked_ = weak_from_this();
}
void Layer::setContents(ImagePtr image) { contents_ = std::move(image); }

Rect Layer::frame() const {
  return {position_.x - anchorPoint_.x * bounds_.size.width, position_.y - anchorPoint_.y * bounds_.size.height,
          bounds_.size.width, bounds_.size.height};
}

void Layer::setFrame(const Rect& r0) {
  Rect r = r0.standardized();
  change("bounds", Rect{bounds_.origin, r.size});
  change("position", Point{r.origin.x + anchorPoint_.x * r.size.width, r.origin.y + anchorPoint_.y * r.size.height});
}

bool Layer::contentsAreFlipped() const {
  // A view's backing layer draws the way its view is oriented.
  if (hostView_) return hostView_->isFlipped();
  auto parent = superlayer();
  if (!parent) parent = masked_.lock();
  return geometryFlipped_ != (parent ? parent->contentsAreFlipped() : false);
}

void Layer::addSublayer(std::shared_ptr<Layer> layer) { insertSublayer(std::move(layer), sublayers_.size()); }

void Layer::insertSublayer(std::shared_ptr<Layer> layer, size_t index) {
  if (!layer || layer.get() == this) return;
  auto keep = layer;
  layer->removeFromSuperlayer();
  index = std::min(index, sublayers_.size());
  sublayers_.insert(sublayers_.begin() + static_cast<long>(index), layer);
  layer->superlayer_ = weak_from_this();
}

void Layer::removeFromSuperlayer() {
  auto parent = superlayer();
  if (!parent) return;
  auto self = shared_from_this();
  auto& list = parent->sublayers_;
  list.erase(std::remove(list.begin(), list.end(), self), list.end());
  superlayer_.reset();
}

std::shared_ptr<Layer> Layer::sublayerNamed(const std::string& name) const {
  for (auto& l : sublayers_)
    if (l->name_ == name) return l;
  return nullptr;
}

bool Layer::isOnScreen() const {
  const Layer* root = this;
  while (auto s = root->superlayer()) root = s.get();
  return root->hostView_ && root->hostView_->window();
}

void Layer::change(const char* key, const Value& value) {
  bool implicit = implicitAnimations_ && !Transaction::disableActions() && isOnScreen();
  std::optional<Value> from;
  if (implicit) from = presentation()->valueForKeyPath(key);
  setValueForKeyPath(key, value);
  if (!implicit || !from || *from == value) return;
  BasicAnimation action(key);
  action.fromValue = *from;
  action.duration = Transaction::animationDuration();
  action.timingFunction = Transaction::animationTimingFunction().value_or(TimingFunction::standard());
  addAnimation(action, key);
}

// Animations

void Layer::addAnimation(const Animation& animation, const std::string& key0) {
  auto copy = animation.clone();
  double t = now();
  if (copy->beginTime == 0) copy->beginTime = t;
  std::string key = key0.empty() ? "#" + std::to_string(++unnamedCount_) : key0;
  auto it = std::find_if(animations_.begin(), animations_.end(), [&](const Entry& e) { return e.key == key; });
  if (it != animations_.end()) {
    Entry old = std::move(*it);
    animations_.erase(it);
    endEntry(std::move(old), false);
  }
  Entry entry;
  entry.key = key;
  entry.animation = copy;
  entry.trackers = Transaction::openTrackers();
  double end = copy->endTime();
  if (!std::isinf(end)) {
    std::weak_ptr<Layer> weak = weak_from_this();
    std::weak_ptr<Animation> which = copy;
    entry.endTimer = dispatch::MainQueue::main().postAfter(std::max(0.0, end - t), [weak, which] {
      auto self = weak.lock();
      auto anim = which.lock();
      if (self && anim) self->finish(anim);
    });
  }
  animations_.push_back(std::move(entry));
  if (copy->onStart) dispatch::MainQueue::main().post(copy->onStart);
}

void Layer::finish(const std::shared_ptr<Animation>& which) {
  auto it = std::find_if(animations_.begin(), animations_.end(), [&](const Entry& e) { return e.animation == which; });
  if (it == animations_.end()) return;
  if (which->removedOnCompletion) {
    Entry done = std::move(*it);
    animations_.erase(it);
    endEntry(std::move(done), true);
    return;
  }
  // Kept on the layer (it fills forwards), but its delegate hears it ended.
  Transaction::animationEnded(std::exchange(it->trackers, {}));
  if (which->onStop) {
    auto stop = which->onStop;
    dispatch::MainQueue::main().post([stop] { stop(true); });
  }
}

void Layer::endEntry(Entry entry, bool finished) {
  entry.endTimer.cancel();
  Transaction::animationEnded(entry.trackers);
  if (entry.animation->onStop) {
    auto stop = entry.animation->onStop;
    dispatch::MainQueue::main().post([stop, finished] { stop(finished); });
  }
}

void Layer::removeAnimation(const std::string& key) {
  auto it = std::find_if(animations_.begin(), animations_.end(), [&](const Entry& e) { return e.key == key; });
  if (it == animations_.end()) return;
  Entry old = std::move(*it);
  animations_.erase(it);
  endEntry(std::move(old), false);
}

void Layer::removeAllAnimations() {
  auto all = std::move(animations_);
  animations_.clear();
  for (auto& e : all) endEntry(std::move(e), false);
}

std::shared_ptr<const Animation> Layer::animation(const std::string& key) const {
  for (auto& e : animations_)
    if (e.key == key) return e.animation;
  return nullptr;
}

std::vector<std::string> Layer::animationKeys() const {
  std::vector<std::string> keys;
  for (auto& e : animations_) keys.push_back(e.key);
  return keys;
}

bool Layer::isAnimating(std::optional<double> time) const {
  double t = time.value_or(now());
  for (auto& e : animations_)
    if (e.animation->progressAt(t - e.animation->beginTime)) return true;
  return false;
}

std::shared_ptr<Layer> Layer::presentation(std::optional<double> time) const {
  auto copy = makeEmptyCopy();
  copyPropertiesTo(*copy);
  double t = time.value_or(now());
  for (auto& e : animations_) e.animation->apply(*copy, *this, t - e.animation->beginTime);
  return copy;
}

void Layer::copyPropertiesTo(Layer& c) const {
  c.bounds_ = bounds_;
  c.position_ = position_;
  c.anchorPoint_ = anchorPoint_;
  c.zPosition_ = zPosition_;
  c.transform_ = transform_;
  c.maskedCorners_ = maskedCorners_;
  c.geometryFlipped_ = geometryFlipped_;
  c.hidden_ = hidden_;
  c.opacity_ = opacity_;
  c.masksToBounds_ = masksToBounds_;
  c.backgroundColor_ = backgroundColor_;
  c.borderColor_ = borderColor_;
  c.borderWidth_ = borderWidth_;
  c.cornerRadius_ = cornerRadius_;
  c.shadowColor_ = shadowColor_;
  c.shadowOpacity_ = shadowOpacity_;
  c.shadowRadius_ = shadowRadius_;
  c.shadowOffset_ = shadowOffset_;
  c.shadowPath_ = shadowPath_;
  c.mask_ = mask_;
  c.contents_ = contents_;
  c.contentsGravity_ = contentsGravity_;
  c.contentsScale_ = contentsScale_;
  c.name_ = name_;
  c.implicitAnimations_ = false;
  c.hostView_ = hostView_;
  // The copy answers flipping questions like the model: it keeps the parent link.
  c.superlayer_ = superlayer_;
}

std::optional<Value> Layer::valueForKeyPath(const std::string& k) const {
  if (k == "bounds") return bounds_;
  if (k == "bounds.size") return bounds_.size;
  if (k == "bounds.origin") return bounds_.origin;
  if (k == "position") return position_;
  if (k == "position.x") return position_.x;
  if (k == "position.y") return position_.y;
  if (k == "anchorPoint") return anchorPoint_;
  if (k == "zPosition") return zPosition_;
  if (k == "transform") return transform_;
  if (k == "transform.rotation.z" || k == "transform.rotation") return decompose(transform_).angle;
  if (k == "transform.scale") return decompose(transform_).sx;
  if (k == "transform.scale.x") return decompose(transform_).sx;
  if (k == "transform.scale.y") return decompose(transform_).sy;
  if (k == "transform.translation.x") return transform_.m41;
  if (k == "transform.translation.y") return transform_.m42;
  if (k == "opacity") return opacity_;
  if (k == "hidden") return hidden_;
  if (k == "backgroundColor") return colorOut(backgroundColor_);
  if (k == "borderColor") return colorOut(borderColor_);
  if (k == "borderWidth") return borderWidth_;
  if (k == "cornerRadius") return cornerRadius_;
  if (k == "shadowColor") return colorOut(shadowColor_);
  if (k == "shadowOpacity") return shadowOpacity_;
  if (k == "shadowRadius") return shadowRadius_;
  if (k == "shadowOffset") return shadowOffset_;
  if (k == "shadowPath") return shadowPath_ ? Value{*shadowPath_} : Value{};
  if (k == "contents") return contents_;
  return std::nullopt;
}

bool Layer::setValueForKeyPath(const std::string& k, const Value& v) {
  auto num = as<double>(v);
  auto setTransformPart = [&](auto edit) {
    if (!num) return false;
    auto d = decompose(transform_);
    edit(d, *num);
    transform_ = compose(d);
    return true;
  };
  if (k == "bounds") {
    if (auto r = as<Rect>(v)) {
      bounds_ = *r;
      return true;
    }
    return false;
  }
  if (k == "bounds.size") {
    if (auto s = as<Size>(v)) {
      bounds_.size = *s;
      return true;
    }
    return false;
  }
  if (k == "bounds.origin") {
    if (auto p = as<Point>(v)) {
      bounds_.origin = *p;
      return true;
    }
    return false;
  }
  if (k == "position") {
    if (auto p = as<Point>(v)) {
      position_ = *p;
      return true;
    }
    return false;
  }
  if (k == "position.x") {
    if (num) {
      position_.x = *num;
      return true;
    }
    return false;
  }
  if (k == "position.y") {
    if (num) {
      position_.y = *num;
      return true;
    }
    return false;
  }
  if (k == "anchorPoint") {
    if (auto p = as<Point>(v)) {
      anchorPoint_ = *p;
      return true;
    }
    return false;
  }
  if (k == "zPosition") {
    if (num) {
      zPosition_ = *num;
      return true;
    }
    return false;
  }
  if (k == "transform") {
    if (auto t = as<Transform3D>(v)) {
      transform_ = *t;
      return true;
    }
    return false;
  }
  if (k == "transform.rotation.z" || k == "transform.rotation")
    return setTransformPart([](Decomposed2D& d, double x) { d.angle = x; });
  if (k == "transform.scale") return setTransformPart([](Decomposed2D& d, double x) { d.sx = d.sy = x; });
  if (k == "transform.scale.x") return setTransformPart([](Decomposed2D& d, double x) { d.sx = x; });
  if (k == "transform.scale.y") return setTransformPart([](Decomposed2D& d, double x) { d.sy = x; });
  if (k == "transform.translation.x") {
    if (num) {
      transform_.m41 = *num;
      return true;
    }
    return false;
  }
  if (k == "transform.translation.y") {
    if (num) {
      transform_.m42 = *num;
      return true;
    }
    return false;
  }
  if (k == "opacity") {
    if (num) {
      opacity_ = *num;
      return true;
    }
    return false;
  }
  if (k == "hidden") {
    if (auto b = as<bool>(v)) {
      hidden_ = *b;
      return true;
    }
    return false;
  }
  if (k == "backgroundColor") {
    backgroundColor_ = colorValue(v);
    return true;
  }
  if (k == "borderColor") {
    borderColor_ = colorValue(v);
    return true;
  }
  if (k == "borderWidth") {
    if (num) {
      borderWidth_ = *num;
      return true;
    }
    return false;
  }
  if (k == "cornerRadius") {
    if (num) {
      cornerRadius_ = *num;
      return true;
    }
    return false;
  }
  if (k == "shadowColor") {
    shadowColor_ = colorValue(v);
    return true;
  }
  if (k == "shadowOpacity") {
    if (num) {
      shadowOpacity_ = *num;
      return true;
    }
    return false;
  }
  if (k == "shadowRadius") {
    if (num) {
      shadowRadius_ = *num;
      return true;
    }
    return false;
  }
  if (k == "shadowOffset") {
    if (auto s = as<Size>(v)) {
      shadowOffset_ = *s;
      return true;
    }
    return false;
  }
  if (k == "shadowPath") {
    if (auto p = as<Path>(v))
      shadowPath_ = *p;
    else
      shadowPath_.reset();
    return true;
  }
  if (k == "contents") {
    if (auto i = as<ImagePtr>(v)) {
      contents_ = *i;
      return true;
    }
    contents_ = nullptr;
    return true;
  }
  return false;
}

// Shape layers

void ShapeLayer::setPath(std::optional<Path> p) {
  if (!p) {
    path_.reset();
    return;
  }
  change("path", *p);
}
void ShapeLayer::setFillColor(std::optional<Rgba> c) {
  if (!c) {
    fillColor_.reset();
    return;
  }
  change("fillColor", *c);
}
void ShapeLayer::setStrokeColor(std::optional<Rgba> c) {
  if (!c) {
    strokeColor_.reset();
    return;
  }
  change("strokeColor", *c);
}
void ShapeLayer::setLineWidth(double w) { change("lineWidth", w); }
void ShapeLayer::setStrokeStart(double s) { change("strokeStart", s); }
void ShapeLayer::setStrokeEnd(double e) { change("strokeEnd", e); }

std::optional<Value> ShapeLayer::valueForKeyPath(const std::string& k) const {
  if (k == "path") return path_ ? Value{*path_} : Value{};
  if (k == "fillColor") return colorOut(fillColor_);
  if (k == "strokeColor") return colorOut(strokeColor_);
  if (k == "lineWidth") return lineWidth_;
  if (k == "strokeStart") return strokeStart_;
  if (k == "strokeEnd") return strokeEnd_;
  return Layer::valueForKeyPath(k);
}

bool ShapeLayer::setValueForKeyPath(const std::string& k, const Value& v) {
  auto num = std::get_if<double>(&v);
  if (k == "path") {
    if (auto p = std::get_if<Path>(&v))
      path_ = *p;
    else
      path_.reset();
    return true;
  }
  if (k == "fillColor") {
    fillColor_ = colorValue(v);
    return true;
  }
  if (k == "strokeColor") {
    strokeColor_ = colorValue(v);
    return true;
  }
  if (k == "lineWidth") {
    if (num) {
      lineWidth_ = *num;
      return true;
    }
    return false;
  }
  if (k == "strokeStart") {
    if (num) {
      strokeStart_ = *num;
      return true;
    }
    return false;
  }
  if (k == "strokeEnd") {
    if (num) {
      strokeEnd_ = *num;
      return true;
    }
    return false;
  }
  return Layer::setValueForKeyPath(k, v);
}

void ShapeLayer::copyPropertiesTo(Layer& copy) const {
  Layer::copyPropertiesTo(copy);
  auto& c = static_cast<ShapeLayer&>(copy);
  c.path_ = path_;
  c.fillColor_ = fillColor_;
  c.strokeColor_ = strokeColor_;
  c.lineWidth_ = lineWidth_;
  c.strokeStart_ = strokeStart_;
  c.strokeEnd_ = strokeEnd_;
  c.lineCap_ = lineCap_;
  c.lineJoin_ = lineJoin_;
  c.fillRule_ = fillRule_;
  c.dash_ = dash_;
}

}  // namespace ui
