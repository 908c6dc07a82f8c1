// Spring animations: the closed form of a damped harmonic oscillator.

#include <cmath>

#include "platform/ui/animation.hpp"
#include "platform/ui/layer.hpp"

namespace ui {

double SpringAnimation::springProgress(double t) const {
  const double m = mass > 0 ? mass : 1;
  const double w0 = std::sqrt(std::max(stiffness, 1e-9) / m);
  const double zeta = damping / (2 * std::sqrt(std::max(stiffness, 1e-9) * m));
  // x is the distance left to the end: 1 at the start, moving at -v0.
  const double x0 = 1, v0 = -initialVelocity;
  double x;
  if (zeta < 1) {
    const double wd = w0 * std::sqrt(1 - zeta * zeta);
    x = std::exp(-zeta * w0 * t) * (x0 * std::cos(wd * t) + (v0 + zeta * w0 * x0) / wd * std::sin(wd * t));
  } else if (zeta == 1) {
    x = std::exp(-w0 * t) * (x0 + (v0 + w0 * x0) * t);
  } else {
    const double r = w0 * std::sqrt(zeta * zeta - 1);
    const double r1 = -zeta * w0 + r, r2 = -zeta * w0 - r;
    const double c2 = (v0 - r1 * x0) / (r2 - r1), c1 = x0 - c2;
    x = c1 * std::exp(r1 * t) + c2 * std::exp(r2 * t);
  }
  return 1 - x;
}

double SpringAnimation::settlingDuration() const {
  // The last moment the spring is farther than 0.1 % from its end, found by
  // stepping a millisecond at a time over a generous window.
  constexpr double kStep = 0.001, kLimit = 60, kTolerance = 0.001;
  double last = 0;
  for (double t = 0; t <= kLimit; t += kStep)
    if (std::abs(1 - springProgress(t)) > kTolerance) last = t + kStep;
  return last;
}

void SpringAnimation::apply(Layer& presentation, const Layer& model, double localTime, double inherited,
                            bool fillsInside) const {
  // The linear fraction gives the time into the spring; the spring itself
  // replaces the timing curve.
  SpringAnimation linear = *this;
  linear.timingFunction.reset();
  auto fraction = linear.progressAt(localTime, inherited, fillsInside);
  if (!fraction) return;
  auto base = presentation.valueForKeyPath(keyPath);
  if (!base) return;
  auto modelValue = model.valueForKeyPath(keyPath).value_or(*base);
  const double p = springProgress(*fraction * effectiveDuration(inherited));
  Value v = valueAt(p, additive ? Value{} : modelValue);
  if (additive) v = addValues(*base, v);
  presentation.setValueForKeyPath(keyPath, v);
}

}  // namespace ui
