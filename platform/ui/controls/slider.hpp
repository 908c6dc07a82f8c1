#pragma once

#include <string>

#include "platform/ui/controls/control.hpp"

namespace ui {

class Slider : public Control {
 public:
  explicit Slider(Rect frame = {});
  std::string className() const override { return "Slider"; }

  double minValue() const { return min_; }
  void setMinValue(double v);
  double maxValue() const { return max_; }
  void setMaxValue(double v);
  double doubleValue() const { return value_; }
  void setDoubleValue(double v);
  long integerValue() const;
  void setIntegerValue(long v) { setDoubleValue(static_cast<double>(v)); }
  int numberOfTickMarks() const { return ticks_; }
  void setNumberOfTickMarks(int n) { ticks_ = n < 0 ? 0 : n; }
  bool allowsTickMarkValuesOnly() const { return tickOnly_; }
  void setAllowsTickMarkValuesOnly(bool b) { tickOnly_ = b; }
  double tickMarkValue(int index) const;
  double closestTickMarkValue(double value) const;
  // The value a pointer at x (in the view's coordinates) selects.
  double valueForX(double x) const;
  double knobThickness() const { return 26; }
  void draw(GraphicsContext& context, const Rect& dirty) override;

 protected:
  void startTracking(Point at) override;
  void continueTracking(Point last, Point now) override;
  void stopTracking(Point last, Point now, bool inside) override;

 private:
  void trackTo(Point p, bool fromDrag);
  double min_ = 0, max_ = 1, value_ = 0;
  int ticks_ = 0;
  bool tickOnly_ = false;
};

}  // namespace ui
