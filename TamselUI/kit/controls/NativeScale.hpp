#pragma once
// The kit's usual animation curve and the one way it animates a view's
// scale. Main thread only.

#include "platform/ui/layer.hpp"
#include "platform/ui/view.hpp"

namespace tamsel_ui {

// The kit's usual animation curve.
inline ui::TimingFunction nativeStandardCurve() { return {0.4, 0, 0.2, 1}; }

// The one way the kit animates a view's scale. The animation lives on the
// view's layer under "nativeScale"; the layer's model transform never changes.
struct NativeScale {
  static void set(ui::View& view, double scale, double duration, const ui::TimingFunction& curve);
};

}  // namespace tamsel_ui
