#include "platform/ui/animation.hpp"

#include <cmath>
#include <sstream>

#include "platform/dispatch/main_queue.hpp"
#include "platform/ui/layer.hpp"

namespace ui {
namespace {

double lerp(double a, double b, double t) { return a + (b - a) * t; }

std::optional<Path> interpolatePaths(const Path& a, const Path& b, double t) {
  const auto& ea = a.elements();
  const auto& eb = b.elements();
  if (ea.size() != eb.size()) return std::nullopt;
  Path out;
  for (size_t i = 0; i < ea.size(); ++i) {
    if (ea[i].op != eb[i].op) return std::nullopt;
    auto p = [&](int k) {
      return Point{lerp(ea[i].points[k].x, eb[i].points[k].x, t), lerp(ea[i].points[k].y, eb[i].points[k].y, t)};
    };
    switch (ea[i].op) {
      case Path::Op::move: out.moveTo(p(0)); break;
      case Path::Op::line: out.lineTo(p(0)); break;
      case Path::Op::curve: out.curveTo(p(0), p(1), p(2)); break;
      case Path::Op::close: out.close(); break;
    }
  }
  return out;
}

}  // namespace

Value interpolateValue(const Value& from, const Value& to, double t) {
  if (from.index() == to.index()) {
    if (auto* a = std::get_if<double>(&from)) return lerp(*a, std::get<double>(to), t);
    if (auto* a = std::get_if<Point>(&from)) {
      auto& b = std::get<Point>(to);
      return Point{lerp(a->x, b.x, t), lerp(a->y, b.y, t)};
    }
    if (auto* a = std::get_if<Size>(&from)) {
      auto& b = std::get<Size>(to);
      return Size{lerp(a->width, b.width, t), lerp(a->height, b.height, t)};
    }
    if (auto* a = std::get_if<Rect>(&from)) {
      auto& b = std::get<Rect>(to);
      return Rect{lerp(a->origin.x, b.origin.x, t), lerp(a->origin.y, b.origin.y, t),
                  lerp(a->size.width, b.size.width, t), lerp(a->size.height, b.size.height, t)};
    }
    if (auto* a = std::get_if<Rgba>(&from)) return a->blended(t, std::get<Rgba>(to));
    if (auto* a = std::get_if<Transform3D>(&from)) return interpolate(*a, std::get<Transform3D>(to), t);
    if (auto* a = std::get_if<Path>(&from)) {
      if (auto p = interpolatePaths(*a, std::get<Path>(to), t)) return *p;
    }
  }
  // Values that do not interpolate switch halfway.
  return t < 0.5 ? from : to;
}

Value addValues(const Value& a, const Value& b) {
  if (a.index() != b.index()) return a;
  if (auto* x = std::get_if<double>(&a)) return *x + std::get<double>(b);
  if (auto* x = std::get_if<Point>(&a)) {
    auto& y = std::get<Point>(b);
    return Point{x->x + y.x, x->y + y.y};
  }
  if (auto* x = std::get_if<Size>(&a)) {
    auto& y = std::get<Size>(b);
    return Size{x->width + y.width, x->height + y.height};
  }
  if (auto* x = std::get_if<Rect>(&a)) {
    auto& y = std::get<Rect>(b);
    return Rect{x->origin.x + y.origin.x, x->origin.y + y.origin.y, x->size.width + y.size.width,
                x->size.height + y.size.height};
  }
  if (auto* x = std::get_if<Rgba>(&a)) {
    auto& y = std::get<Rgba>(b);
    return Rgba{x->red + y.red, x->green + y.green, x->blue + y.blue, x->alpha + y.alpha};
  }
  if (auto* x = std::get_if<Transform3D>(&a)) return x->then(std::get<Transform3D>(b));
  return b;
}

Value subtractValues(const Value& a, const Value& b) {
  if (a.index() != b.index()) return a;
  if (auto* x = std::get_if<double>(&a)) return *x - std::get<double>(b);
  if (auto* x = std::get_if<Point>(&a)) {
    auto& y = std::get<Point>(b);
    return Point{x->x - y.x, x->y - y.y};
  }
  if (auto* x = std::get_if<Size>(&a)) {
    auto& y = std::get<Size>(b);
    return Size{x->width - y.width, x->height - y.height};
  }
  if (auto* x = std::get_if<Rect>(&a)) {
    auto& y = std::get<Rect>(b);
    return Rect{x->origin.x - y.origin.x, x->origin.y - y.origin.y, x->size.width - y.size.width,
                x->size.height - y.size.height};
  }
  if (auto* x = std::get_if<Rgba>(&a)) {
    auto& y = std::get<Rgba>(b);
    return Rgba{x->red - y.red, x->green - y.green, x->blue - y.blue, x->alpha - y.alpha};
  }
  return a;
}

std::string describe(const Value& v) {
  std::ostringstream os;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>)
          os << "none";
        else if constexpr (std::is_same_v<T, bool>)
          os << (x ? "true" : "false");
        else if constexpr (std::is_same_v<T, Rgba>)
          os << "rgba(" << x.red << ", " << x.green << ", " << x.blue << ", " << x.alpha << ")";
        else if constexpr (std::is_same_v<T, Path>)
          os << "path(" << x.elements().size() << " elements)";
        else if constexpr (std::is_same_v<T, ImagePtr>)
          os << (x ? "image" : "no image");
        else
          os << x;
      },
      v);
  return os.str();
}

double Animation::activeDuration(double inherited) const {
  double d = effectiveDuration(inherited);
  double reps = repeatCount > 0 ? repeatCount : 1;
  if (std::isinf(reps)) return infinity;
  return d * (autoreverses ? 2 : 1) * reps;
}

double Animation::endTime(double inherited) const {
  double active = activeDuration(inherited);
  if (std::isinf(active) || speed == 0) return infinity;
  return beginTime + (active - timeOffset) / std::fabs(speed);
}

std::optional<double> Animation::progressAt(double localTime, double inherited, bool fillsInside) const {
  double d = effectiveDuration(inherited);
  double active = activeDuration(inherited);
  double t = localTime * speed + timeOffset;
  bool atEnd = false;
  if (t < 0) {
    if (!(fillsInside || fillMode == FillMode::backwards || fillMode == FillMode::both)) return std::nullopt;
    t = 0;
  } else if (t >= active) {
    if (!(fillsInside || fillMode == FillMode::forwards || fillMode == FillMode::both)) return std::nullopt;
    t = active;
    atEnd = true;
  }
  double cycle = d * (autoreverses ? 2 : 1);
  double pos = std::fmod(t, cycle);
  if (atEnd && pos == 0 && t > 0) pos = cycle;
  if (autoreverses && pos > d) pos = 2 * d - pos;
  double fraction = d > 0 ? pos / d : 1;
  return timingFunction ? timingFunction->evaluate(fraction) : fraction;
}

Value BasicAnimation::valueAt(double p, const Value& base) const {
  Value from, to;
  if (fromValue && toValue) {
    from = *fromValue;
    to = *toValue;
  } else if (fromValue && byValue) {
    from = *fromValue;
    to = addValues(*fromValue, *byValue);
  } else if (byValue && toValue) {
    from = subtractValues(*toValue, *byValue);
    to = *toValue;
  } else if (fromValue) {
    from = *fromValue;
    to = base;
  } else if (toValue) {
    from = base;
    to = *toValue;
  } else if (byValue) {
    from = base;
    to = addValues(base, *byValue);
  } else {
    from = base;
    to = base;
  }
  return interpolateValue(from, to, p);
}

void BasicAnimation::apply(Layer& presentation, const Layer& model, double localTime, double inherited,
                           bool fillsInside) const {
  auto p = progressAt(localTime, inherited, fillsInside);
  if (!p) return;
  auto base = presentation.valueForKeyPath(keyPath);
  if (!base) return;
  // Missing ends come from the model, so a "to only" animation still starts
  // where the model is while earlier animations move the presentation.
  auto modelValue = model.valueForKeyPath(keyPath).value_or(*base);
  Value v = valueAt(*p, additive ? Value{} : modelValue);
  if (additive) v = addValues(*base, v);
  presentation.setValueForKeyPath(keyPath, v);
}

std::optional<Value> KeyframeAnimation::valueAt(double p) const {
  size_t n = values.size();
  if (n == 0) return std::nullopt;
  if (n == 1) return values[0];
  std::vector<double> times = keyTimes;
  if (times.size() != n) {
    times.resize(n);
    for (size_t i = 0; i < n; ++i) times[i] = static_cast<double>(i) / static_cast<double>(n - 1);
  }
  if (calculationMode == CalculationMode::discrete) {
    size_t i = 0;
    while (i + 1 < n && times[i + 1] <= p) ++i;
    return values[i];
  }
  if (p <= times.front()) return values.front();
  if (p >= times.back()) return values.back();
  size_t i = 0;
  while (i + 2 < n && p > times[i + 1]) ++i;
  double span = times[i + 1] - times[i];
  if (span <= 0) return values[i + 1];
  double local = (p - times[i]) / span;
  if (timingFunctions.size() == n - 1) local = timingFunctions[i].evaluate(local);
  return interpolateValue(values[i], values[i + 1], local);
}

void KeyframeAnimation::apply(Layer& presentation, const Layer&, double localTime, double inherited,
                              bool fillsInside) const {
  auto p = progressAt(localTime, inherited, fillsInside);
  if (!p) return;
  auto v = valueAt(*p);
  if (!v) return;
  if (additive) {
    auto base = presentation.valueForKeyPath(keyPath);
    if (!base) return;
    v = addValues(*base, *v);
  }
  presentation.setValueForKeyPath(keyPath, *v);
}

std::shared_ptr<Animation> AnimationGroup::clone() const {
  auto copy = std::make_shared<AnimationGroup>(*this);
  for (auto& a : copy->animations) a = a->clone();
  return copy;
}

void AnimationGroup::apply(Layer& presentation, const Layer& model, double localTime, double inherited,
                           bool fillsInside) const {
  auto p = progressAt(localTime, inherited, fillsInside);
  if (!p) return;
  double d = effectiveDuration(inherited);
  double groupTime = *p * d;
  // Children without a duration of their own last as long as the group; they
  // hold their ends for as long as the group itself applies.
  for (const auto& child : animations) child->apply(presentation, model, groupTime - child->beginTime, d, true);
}

std::vector<std::string> AnimationGroup::keyPaths() const {
  std::vector<std::string> keys;
  for (const auto& child : animations)
    for (auto& k : child->keyPaths()) keys.push_back(k);
  return keys;
}

// Transactions

struct Transaction::Tracker {
  int pending = 0;
  bool committed = false;
  std::function<void()> block;
};

namespace {
struct Frame {
  std::optional<bool> disableActions;
  std::optional<double> duration;
  std::optional<std::optional<TimingFunction>> curve;
  std::shared_ptr<Transaction::Tracker> tracker = std::make_shared<Transaction::Tracker>();
};
thread_local std::vector<Frame> frames;

void maybeComplete(const std::shared_ptr<Transaction::Tracker>& t) {
  if (t->committed && t->pending <= 0 && t->block) {
    dispatch::MainQueue::main().post(std::exchange(t->block, nullptr));
  }
}
}  // namespace

void Transaction::begin() { frames.emplace_back(); }

void Transaction::commit() {
  if (frames.empty()) return;
  auto tracker = frames.back().tracker;
  frames.pop_back();
  tracker->committed = true;
  maybeComplete(tracker);
}

void Transaction::setDisableActions(bool disable) {
  if (!frames.empty()) frames.back().disableActions = disable;
}

bool Transaction::disableActions() {
  for (auto it = frames.rbegin(); it != frames.rend(); ++it)
    if (it->disableActions) return *it->disableActions;
  return false;
}

void Transaction::setAnimationDuration(double seconds) {
  if (!frames.empty()) frames.back().duration = seconds;
}

double Transaction::animationDuration() {
  for (auto it = frames.rbegin(); it != frames.rend(); ++it)
    if (it->duration) return *it->duration;
  return 0.25;
}

void Transaction::setAnimationTimingFunction(std::optional<TimingFunction> curve) {
  if (!frames.empty()) frames.back().curve = curve;
}

std::optional<TimingFunction> Transaction::animationTimingFunction() {
  for (auto it = frames.rbegin(); it != frames.rend(); ++it)
    if (it->curve) return *it->curve;
  return std::nullopt;
}

void Transaction::setCompletionBlock(std::function<void()> block) {
  if (!frames.empty()) frames.back().tracker->block = std::move(block);
}

std::vector<std::shared_ptr<Transaction::Tracker>> Transaction::openTrackers() {
  std::vector<std::shared_ptr<Tracker>> out;
  for (auto& f : frames) {
    ++f.tracker->pending;
    out.push_back(f.tracker);
  }
  return out;
}

void Transaction::animationEnded(const std::vector<std::shared_ptr<Tracker>>& trackers) {
  for (auto& t : trackers) {
    --t->pending;
    maybeComplete(t);
  }
}

TransactionScope::TransactionScope(bool disableActions) {
  Transaction::begin();
  if (disableActions) Transaction::setDisableActions(true);
}

TransactionScope::TransactionScope(double duration, std::optional<TimingFunction> curve) {
  Transaction::begin();
  Transaction::setAnimationDuration(duration);
  Transaction::setAnimationTimingFunction(curve);
}

}  // namespace ui
