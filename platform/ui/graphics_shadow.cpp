// Shadows cast by fills in a graphics context, and line caps.

#include <cairo.h>

#include "platform/ui/graphics_context.hpp"
#include "platform/ui/renderer.hpp"

namespace ui {

void GraphicsContext::setShadow(Size offset, double blur, const Rgba& color) { shadow_ = Shadow{offset, blur, color}; }

void GraphicsContext::clearShadow() { shadow_.reset(); }

void GraphicsContext::castShadow(const Path& p) {
  if (!shadow_ || shadow_->color.alpha <= 0) return;
  // The platform's shadow offsets count y upward in every context.
  const Size offset{shadow_->offset.width, flipped_ ? -shadow_->offset.height : shadow_->offset.height};
  drawShadow(*this, p, offset, shadow_->blur / 2, shadow_->color.withAlpha(shadow_->color.alpha * alpha_));
}

void GraphicsContext::setLineCap(LineCap cap) {
  cairo_set_line_cap(cr_, cap == LineCap::round    ? CAIRO_LINE_CAP_ROUND
                          : cap == LineCap::square ? CAIRO_LINE_CAP_SQUARE
                                                   : CAIRO_LINE_CAP_BUTT);
}

}  // namespace ui
