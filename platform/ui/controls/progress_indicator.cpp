#include "platform/ui/controls/progress_indicator.hpp"

namespace ui {

ProgressIndicator::ProgressIndicator(Rect frame) : View(frame) {
  setAccessibilityRole("progressIndicator");
  setAccessibilityElement(true);
}

}  // namespace ui
