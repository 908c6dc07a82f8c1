#pragma once

#include <string>

// For ControlSize.
#include "platform/ui/controls/control.hpp"
#include "platform/ui/view.hpp"

namespace ui {

enum class ProgressIndicatorStyle { bar, spinning };

class ProgressIndicator : public View {
 public:
  explicit ProgressIndicator(Rect frame = {});
  std::string className() const override { return "ProgressIndicator"; }

  ProgressIndicatorStyle style() const { return style_; }
  void setStyle(ProgressIndicatorStyle s) { style_ = s; }
  bool isIndeterminate() const { return indeterminate_; }
  void setIndeterminate(bool i) { indeterminate_ = i; }
  ControlSize controlSize() const { return size_; }
  void setControlSize(ControlSize s) { size_ = s; }
  bool isDisplayedWhenStopped() const { return displayedWhenStopped_; }
  void setDisplayedWhenStopped(bool d) { displayedWhenStopped_ = d; }
  double doubleValue() const { return value_; }
  void setDoubleValue(double v) { value_ = v; }
  double minValue() const { return min_; }
  double maxValue() const { return max_; }
  void setMinValue(double v) { min_ = v; }
  void setMaxValue(double v) { max_ = v; }
  void startAnimation() { animating_ = true; }
  void stopAnimation() { animating_ = false; }
  bool isAnimating() const { return animating_; }
  // Whether anything shows: a stopped indicator that is not displayed when stopped shows nothing.
  bool isShowing() const { return animating_ || displayedWhenStopped_; }
  void draw(GraphicsContext& context, const Rect& dirty) override;

 private:
  ProgressIndicatorStyle style_ = ProgressIndicatorStyle::bar;
  bool indeterminate_ = true;
  ControlSize size_ = ControlSize::regular;
  bool displayedWhenStopped_ = true;
  bool animating_ = false;
  double value_ = 0, min_ = 0, max_ = 100;
};

}  // namespace ui
