#pragma once
// The card's three stages and its progress curve: within a stage the bar
// rises from the value it had when the stage began towards the stage's cap,
// never reaching it, and moving to a later stage never sets it back.

#include <optional>

namespace update_progress {

enum class Stage : int { saving = 0, installing = 1, reopening = 2 };

// 0, 1 and 2 only.
std::optional<Stage> stageFromRaw(int raw);
double timeConstant(Stage stage);  // seconds
double cap(Stage stage);           // fraction of the bar

// Times are seconds on one clock.
class ProgressCurve {
 public:
  explicit ProgressCurve(double start) : stageStart_(start) {}

  double value(double t) const;
  // Forward only: true when the stage changed.
  bool advance(Stage target, double t);

  Stage stage() const { return stage_; }
  double stageStart() const { return stageStart_; }
  double stageFloor() const { return stageFloor_; }

 private:
  Stage stage_ = Stage::saving;
  double stageStart_;
  double stageFloor_ = 0;
};

}  // namespace update_progress
