#include "updater/update-progress/progress_curve.hpp"

#include <algorithm>
#include <cmath>

namespace update_progress {

namespace {

struct StageFacts {
  double timeConstant;
  double cap;
};
constexpr StageFacts kStages[] = {{1.5, 0.2}, {3.0, 0.8}, {1.0, 0.96}};

}  // namespace

std::optional<Stage> stageFromRaw(int raw) {
  if (raw < 0 || raw > 2) return std::nullopt;
  return static_cast<Stage>(raw);
}

double timeConstant(Stage stage) { return kStages[static_cast<int>(stage)].timeConstant; }
double cap(Stage stage) { return kStages[static_cast<int>(stage)].cap; }

double ProgressCurve::value(double t) const {
  double elapsed = std::max(0.0, t - stageStart_);
  return stageFloor_ + (cap(stage_) - stageFloor_) * (1 - std::exp(-elapsed / timeConstant(stage_)));
}

bool ProgressCurve::advance(Stage target, double t) {
  if (static_cast<int>(stage_) >= static_cast<int>(target)) return false;
  stageFloor_ = value(t);
  stage_ = target;
  stageStart_ = t;
  return true;
}

}  // namespace update_progress
