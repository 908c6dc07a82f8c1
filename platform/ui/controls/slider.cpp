#include "platform/ui/controls/slider.hpp"

#include <algorithm>
#include <cmath>

namespace ui {

Slider::Slider(Rect frame) : Control(frame) {
  setAccessibilityRole("slider");
  setAccessibilityElement(true);
}

void Slider::setMinValue(double v) {
  min_ = v;
  setDoubleValue(value_);
}

void Slider::setMaxValue(double v) {
  max_ = v;
  setDoubleValue(value_);
}

void Slider::setDoubleValue(double v) {
  double hi = std::max(min_, max_);
  value_ = std::clamp(v, min_, hi);
  if (tickOnly_ && ticks_ > 0) value_ = closestTickMarkValue(value_);
  setNeedsDisplay(true);
}

long Slider::integerValue() const { return std::lround(value_); }

double Slider::tickMarkValue(int index) const {
  if (ticks_ <= 1) return (min_ + max_) / 2;
  return min_ + (max_ - min_) * index / (ticks_ - 1);
}

double Slider::closestTickMarkValue(double v) const {
  if (ticks_ <= 0) return v;
  double best = tickMarkValue(0);
  for (int i = 1; i < ticks_; ++i)
    if (std::fabs(tickMarkValue(i) - v) < std::fabs(best - v)) best = tickMarkValue(i);
  return best;
}

double Slider::valueForX(double x) const {
  double inset = knobThickness() / 2;
  double span = bounds().width() - 2 * inset;
  double f = span > 0 ? std::clamp((x - bounds().minX() - inset) / span, 0.0, 1.0) : 0;
  return min_ + f * (max_ - min_);
}

void Slider::trackTo(Point p, bool) {
  double before = value_;
  setDoubleValue(valueForX(p.x));
  if (isContinuous() && value_ != before) sendAction();
}

void Slider::startTracking(Point at) { trackTo(at, false); }
void Slider::continueTracking(Point, Point now) { trackTo(now, true); }
void Slider::stopTracking(Point, Point now, bool) { setDoubleValue(valueForX(now.x)); }

}  // namespace ui
