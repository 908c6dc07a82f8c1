#pragma once
// Layer animations recorded as data and evaluated against the clock: basic
// (from/to/by), keyframe and grouped animations with the platform's media
// timing (begin time, duration, speed, repeat, autoreverse, fill mode).

#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/ui/color.hpp"
#include "platform/ui/geometry.hpp"
#include "platform/ui/image.hpp"
#include "platform/ui/path.hpp"

namespace ui {

class Layer;

// The value of an animatable property.
using Value = std::variant<std::monostate, bool, double, Point, Size, Rect, Rgba, Transform3D, Path, ImagePtr>;

Value interpolateValue(const Value& from, const Value& to, double progress);
Value addValues(const Value& a, const Value& b);       // a + b (transforms: b applied after a)
Value subtractValues(const Value& a, const Value& b);  // a − b
std::string describe(const Value& v);

enum class FillMode { removed, forwards, backwards, both };

class Animation {
 public:
  virtual ~Animation() = default;
  virtual std::shared_ptr<Animation> clone() const = 0;

  // Absolute clock time of the start; 0 when added means "now".
  double beginTime = 0;
  // 0 means the platform default of 0.25 s (inside a group: the group's duration).
  double duration = 0;
  double speed = 1;
  double timeOffset = 0;
  // 0 and 1 both mean once; infinity repeats for ever.
  double repeatCount = 0;
  bool autoreverses = false;
  FillMode fillMode = FillMode::removed;
  bool removedOnCompletion = true;
  std::optional<TimingFunction> timingFunction;  // none: linear
  // Delegate calls, on the main thread: when added, and when it ends or is
  // removed (finished is false when it was removed or replaced early).
  std::function<void()> onStart;
  std::function<void(bool finished)> onStop;

  static constexpr double infinity = std::numeric_limits<double>::infinity();

  double effectiveDuration(double inherited = 0.25) const { return duration > 0 ? duration : inherited; }
  // One pass through all repeats (and reverses), in the animation's own time.
  double activeDuration(double inherited = 0.25) const;
  // Absolute time at which it stops changing; infinity for endless ones.
  double endTime(double inherited = 0.25) const;

  // Progress (after the timing curve) at `time` seconds after its begin, or
  // none when the animation contributes nothing then.
  std::optional<double> progressAt(double localTime, double inherited = 0.25, bool fillsInside = false) const;

  // Applies the animated values to `presentation` (whose properties hold the
  // model values and earlier animations' results); `model` is the layer.
  virtual void apply(Layer& presentation, const Layer& model, double localTime, double inherited = 0.25,
                     bool fillsInside = false) const = 0;
  // Key paths this animation touches, for dumps and tests.
  virtual std::vector<std::string> keyPaths() const = 0;
  virtual std::string kind() const = 0;
};

class PropertyAnimation : public Animation {
 public:
  std::string keyPath;
  bool additive = false;
  std::vector<std::string> keyPaths() const override { return {keyPath}; }
};

class BasicAnimation : public PropertyAnimation {
 public:
  BasicAnimation() = default;
  explicit BasicAnimation(std::string key) { keyPath = std::move(key); }
  std::optional<Value> fromValue, toValue, byValue;

  std::shared_ptr<Animation> clone() const override { return std::make_shared<BasicAnimation>(*this); }
  void apply(Layer& presentation, const Layer& model, double localTime, double inherited,
             bool fillsInside) const override;
  std::string kind() const override { return "basic"; }
  // The value at a given progress, with missing ends taken from `base`.
  Value valueAt(double progress, const Value& base) const;
};

// A spring from `fromValue` to `toValue`: a damped mass on a spring (mass,
// stiffness, damping, initial velocity in units of the whole distance per
// second) instead of a timing curve. Its duration is usually set to
// settlingDuration(), the time after which it stays within 0.1 % of the end.
class SpringAnimation : public BasicAnimation {
 public:
  SpringAnimation() = default;
  explicit SpringAnimation(std::string key) : BasicAnimation(std::move(key)) {}
  double mass = 1;
  double stiffness = 100;
  double damping = 10;
  double initialVelocity = 0;

  std::shared_ptr<Animation> clone() const override { return std::make_shared<SpringAnimation>(*this); }
  void apply(Layer& presentation, const Layer& model, double localTime, double inherited,
             bool fillsInside) const override;
  std::string kind() const override { return "spring"; }
  // The fraction of the distance covered `t` seconds in (may pass 1).
  double springProgress(double t) const;
  double settlingDuration() const;
};

enum class CalculationMode { linear, discrete, paced };

class KeyframeAnimation : public PropertyAnimation {
 public:
  KeyframeAnimation() = default;
  explicit KeyframeAnimation(std::string key) { keyPath = std::move(key); }
  std::vector<Value> values;
  std::vector<double> keyTimes;                 // empty: evenly spaced
  std::vector<TimingFunction> timingFunctions;  // one per segment, or empty
  CalculationMode calculationMode = CalculationMode::linear;

  std::shared_ptr<Animation> clone() const override { return std::make_shared<KeyframeAnimation>(*this); }
  void apply(Layer& presentation, const Layer& model, double localTime, double inherited,
             bool fillsInside) const override;
  std::string kind() const override { return "keyframe"; }
  std::optional<Value> valueAt(double progress) const;
};

class AnimationGroup : public Animation {
 public:
  std::vector<std::shared_ptr<Animation>> animations;

  std::shared_ptr<Animation> clone() const override;
  void apply(Layer& presentation, const Layer& model, double localTime, double inherited,
             bool fillsInside) const override;
  std::vector<std::string> keyPaths() const override;
  std::string kind() const override { return "group"; }
};

// Transactions batch layer changes. Inside one whose actions are disabled a
// property change takes effect at once; otherwise a standalone layer that is
// on screen animates the change implicitly with the transaction's duration
// and curve. Settings of an outer transaction apply to inner ones that do not
// set their own. The completion block runs on the main queue once every
// animation added inside the transaction has ended (at once if none was).
class Transaction {
 public:
  static void begin();
  static void commit();
  static void flush() {}  // changes are applied when made; nothing is pending
  static void setDisableActions(bool disable);
  static bool disableActions();
  static void setAnimationDuration(double seconds);
  static double animationDuration();
  static void setAnimationTimingFunction(std::optional<TimingFunction> curve);
  static std::optional<TimingFunction> animationTimingFunction();
  static void setCompletionBlock(std::function<void()> block);

  // Internal: ties an added animation to the transactions open now.
  struct Tracker;
  static std::vector<std::shared_ptr<Tracker>> openTrackers();
  static void animationEnded(const std::vector<std::shared_ptr<Tracker>>& trackers);
};

// begin() … commit() as a scope.
class TransactionScope {
 public:
  explicit TransactionScope(bool disableActions = false);
  TransactionScope(double duration, std::optional<TimingFunction> curve);
  ~TransactionScope() { Transaction::commit(); }
  TransactionScope(const TransactionScope&) = delete;
  TransactionScope& operator=(const TransactionScope&) = delete;
};

}  // namespace ui
