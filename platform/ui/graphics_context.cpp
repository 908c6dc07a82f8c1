#include "platform/ui/graphics_context.hpp"

#include <cairo.h>

#include <algorithm>
#include <cmath>

#include "platform/ui/layer.hpp"
#include "platform/ui/text_layout.hpp"

namespace ui {
namespace {

thread_local GraphicsContext* current = nullptr;

cairo_operator_t op(BlendMode m) {
  switch (m) {
    case BlendMode::normal: return CAIRO_OPERATOR_OVER;
    case BlendMode::multiply: return CAIRO_OPERATOR_MULTIPLY;
    case BlendMode::screen: return CAIRO_OPERATOR_SCREEN;
    case BlendMode::overlay: return CAIRO_OPERATOR_OVERLAY;
    case BlendMode::darken: return CAIRO_OPERATOR_DARKEN;
    case BlendMode::lighten: return CAIRO_OPERATOR_LIGHTEN;
    case BlendMode::clear: return CAIRO_OPERATOR_CLEAR;
    case BlendMode::copy: return CAIRO_OPERATOR_SOURCE;
    case BlendMode::sourceIn: return CAIRO_OPERATOR_IN;
    case BlendMode::sourceOut: return CAIRO_OPERATOR_OUT;
    case BlendMode::sourceAtop: return CAIRO_OPERATOR_ATOP;
    case BlendMode::destinationOver: return CAIRO_OPERATOR_DEST_OVER;
    case BlendMode::destinationIn: return CAIRO_OPERATOR_DEST_IN;
    case BlendMode::destinationOut: return CAIRO_OPERATOR_DEST_OUT;
    case BlendMode::destinationAtop: return CAIRO_OPERATOR_DEST_ATOP;
    case BlendMode::xorMode: return CAIRO_OPERATOR_XOR;
    case BlendMode::plusLighter: return CAIRO_OPERATOR_ADD;
  }
  return CAIRO_OPERATOR_OVER;
}

// A Cairo surface over a bitmap's pixels (same layout); the bitmap must outlive it.
cairo_surface_t* surfaceFor(const Bitmap& b) {
  return cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(const_cast<uint32_t*>(b.data())),
                                             CAIRO_FORMAT_ARGB32, b.width(), b.height(), b.stride());
}

}  // namespace

void appendPath(cairo_t* cr, const Path& p) {
  cairo_new_path(cr);
  for (const auto& e : p.elements()) {
    switch (e.op) {
      case Path::Op::move: cairo_move_to(cr, e.points[0].x, e.points[0].y); break;
      case Path::Op::line: cairo_line_to(cr, e.points[0].x, e.points[0].y); break;
      case Path::Op::curve:
        cairo_curve_to(cr, e.points[0].x, e.points[0].y, e.points[1].x, e.points[1].y, e.points[2].x, e.points[2].y);
        break;
      case Path::Op::close: cairo_close_path(cr); break;
    }
  }
}

GraphicsContext::GraphicsContext(cairo_t* cr, bool flipped) : cr_(cr), flipped_(flipped) {}

void GraphicsContext::saveGState() {
  cairo_save(cr_);
  alphaStack_.push_back(alpha_);
  shadowStack_.push_back(shadow_);
}

void GraphicsContext::restoreGState() {
  cairo_restore(cr_);
  if (!alphaStack_.empty()) {
    alpha_ = alphaStack_.back();
    alphaStack_.pop_back();
  }
  if (!shadowStack_.empty()) {
    shadow_ = shadowStack_.back();
    shadowStack_.pop_back();
  }
}

void GraphicsContext::translate(double dx, double dy) { cairo_translate(cr_, dx, dy); }
void GraphicsContext::scale(double sx, double sy) { cairo_scale(cr_, sx, sy); }
void GraphicsContext::concat(const AffineTransform& t) {
  cairo_matrix_t m{t.a, t.b, t.c, t.d, t.tx, t.ty};
  cairo_transform(cr_, &m);
}

void GraphicsContext::clip(const Rect& r) {
  cairo_new_path(cr_);
  cairo_rectangle(cr_, r.minX(), r.minY(), r.width(), r.height());
  cairo_clip(cr_);
}

void GraphicsContext::clip(const Path& p) {
  appendPath(cr_, p);
  cairo_clip(cr_);
}

void GraphicsContext::setBlendMode(BlendMode mode) { cairo_set_operator(cr_, op(mode)); }
void GraphicsContext::setAlpha(double a) { alpha_ = std::clamp(a, 0.0, 1.0); }

void GraphicsContext::beginTransparencyLayer() {
  saveGState();
  cairo_push_group(cr_);
  cairo_set_operator(cr_, CAIRO_OPERATOR_OVER);
}

void GraphicsContext::endTransparencyLayer() {
  cairo_pop_group_to_source(cr_);
  double a = alphaStack_.empty() ? 1 : alphaStack_.back();
  cairo_paint_with_alpha(cr_, a);
  restoreGState();
}

void GraphicsContext::fill(const Rect& r, const Rgba& c) {
  cairo_new_path(cr_);
  cairo_rectangle(cr_, r.minX(), r.minY(), r.width(), r.height());
  cairo_set_source_rgba(cr_, c.red, c.green, c.blue, c.alpha * alpha_);
  cairo_fill(cr_);
}

void GraphicsContext::fill(const Path& p, const Rgba& c, bool evenOdd) {
  castShadow(p);
  appendPath(cr_, p);
  cairo_set_fill_rule(cr_, evenOdd ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
  cairo_set_source_rgba(cr_, c.red, c.green, c.blue, c.alpha * alpha_);
  cairo_fill(cr_);
}

void GraphicsContext::stroke(const Path& p, const Rgba& c, double lineWidth) {
  appendPath(cr_, p);
  cairo_set_line_width(cr_, lineWidth);
  cairo_set_source_rgba(cr_, c.red, c.green, c.blue, c.alpha * alpha_);
  cairo_stroke(cr_);
}

void GraphicsContext::stroke(const Path& p, const Rgba& c, double lineWidth, LineCap cap, LineJoin join) {
  cairo_save(cr_);
  cairo_set_line_cap(cr_, cap == LineCap::round    ? CAIRO_LINE_CAP_ROUND
                          : cap == LineCap::square ? CAIRO_LINE_CAP_SQUARE
                                                   : CAIRO_LINE_CAP_BUTT);
  cairo_set_line_join(cr_, join == LineJoin::round   ? CAIRO_LINE_JOIN_ROUND
                           : join == LineJoin::bevel ? CAIRO_LINE_JOIN_BEVEL
                                                     : CAIRO_LINE_JOIN_MITER);
  stroke(p, c, lineWidth);
  cairo_restore(cr_);
}

void GraphicsContext::drawLinearGradient(const std::vector<GradientStop>& stops, Point start, Point end,
                                         bool extendBefore, bool extendAfter) {
  if (stops.empty()) return;
  cairo_pattern_t* pat = cairo_pattern_create_linear(start.x, start.y, end.x, end.y);
  for (const auto& s : stops)
    cairo_pattern_add_color_stop_rgba(pat, s.location, s.color.red, s.color.green, s.color.blue,
                                      s.color.alpha * alpha_);
  // Cairo extends both ends or neither; a one-sided extension is clipped to
  // the half-plane past the other end.
  cairo_pattern_set_extend(pat, (extendBefore || extendAfter) ? CAIRO_EXTEND_PAD : CAIRO_EXTEND_NONE);
  cairo_save(cr_);
  if (extendBefore != extendAfter) {
    double dx = end.x - start.x, dy = end.y - start.y;
    double len = std::hypot(dx, dy);
    if (len > 0) {
      double ux = dx / len, uy = dy / len;
      const double far = 1e6;
      Point keep = extendAfter ? start : end;
      double sign = extendAfter ? 1 : -1;
      // A huge rectangle on the kept side of the line through `keep`.
      double px = -uy, py = ux;
      cairo_new_path(cr_);
      cairo_move_to(cr_, keep.x + px * far, keep.y + py * far);
      cairo_line_to(cr_, keep.x - px * far, keep.y - py * far);
      cairo_line_to(cr_, keep.x - px * far + sign * ux * far, keep.y - py * far + sign * uy * far);
      cairo_line_to(cr_, keep.x + px * far + sign * ux * far, keep.y + py * far + sign * uy * far);
      cairo_close_path(cr_);
      cairo_clip(cr_);
    }
  }
  cairo_set_source(cr_, pat);
  cairo_paint(cr_);
  cairo_restore(cr_);
  cairo_pattern_destroy(pat);
}

void GraphicsContext::drawBitmap(const Bitmap& bitmap, const Rect& rect, double fraction) {
  if (bitmap.width() == 0 || bitmap.height() == 0 || rect.isEmpty()) return;
  cairo_surface_t* s = surfaceFor(bitmap);
  cairo_save(cr_);
  cairo_translate(cr_, rect.minX(), flipped_ ? rect.minY() : rect.maxY());
  cairo_scale(cr_, rect.width() / bitmap.width(), (flipped_ ? 1 : -1) * rect.height() / bitmap.height());
  cairo_set_source_surface(cr_, s, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr_), CAIRO_FILTER_GOOD);
  cairo_new_path(cr_);
  cairo_rectangle(cr_, 0, 0, bitmap.width(), bitmap.height());
  cairo_clip(cr_);
  cairo_paint_with_alpha(cr_, fraction * alpha_);
  cairo_restore(cr_);
  cairo_surface_destroy(s);
}

void GraphicsContext::drawImage(const Image& image, const Rect& rect, std::optional<Rect> source, double fraction,
                                std::optional<Rgba> tint) {
  Size size = image.size();
  if (rect.isEmpty() || size.width <= 0 || size.height <= 0) return;
  // Pick the bitmap for the device scale this rectangle lands at.
  double xx = 1, yx = 0, xy = 0, yy = 1;
  cairo_user_to_device_distance(cr_, &xx, &yx);
  cairo_user_to_device_distance(cr_, &xy, &yy);
  double deviceScale = std::max(std::hypot(xx, yx), 1e-9) * rect.width() / size.width;
  if (const auto& handler = image.drawingHandler()) {
    // Drawn afresh for this destination: pixels at its scale, colours in the
    // appearance current now. A failed drawing shows nothing.
    bool drawn = false;
    auto picture = ui::drawImage(size, deviceScale, image.handlerIsFlipped(), [&](GraphicsContext&) {
      drawn = handler(Rect{{0, 0}, size});
    });
    picture->setTemplate(image.isTemplate());
    if (drawn) drawImage(*picture, rect, source, fraction, tint);
    return;
  }
  const ImageRep* rep = image.bestRepresentation(deviceScale);
  if (!rep || !rep->bitmap) return;
  const Bitmap& bmp = *rep->bitmap;
  Rect src = source.value_or(Rect{0, 0, size.width, size.height});
  double px = bmp.width() / size.width, py = bmp.height() / size.height;
  // Source rectangle in pixels, top-left origin.
  double sx = src.minX() * px, sw = src.width() * px;
  double sy = (size.height - src.maxY()) * py, sh = src.height() * py;
  if (sw <= 0 || sh <= 0) return;
  cairo_surface_t* s = surfaceFor(bmp);
  cairo_save(cr_);
  cairo_new_path(cr_);
  cairo_rectangle(cr_, rect.minX(), rect.minY(), rect.width(), rect.height());
  cairo_clip(cr_);
  cairo_translate(cr_, rect.minX(), flipped_ ? rect.minY() : rect.maxY());
  cairo_scale(cr_, rect.width() / sw, (flipped_ ? 1 : -1) * rect.height() / sh);
  cairo_translate(cr_, -sx, -sy);
  if (tint || image.isTemplate()) {
    Rgba c = tint.value_or(Rgba{0, 0, 0, 1});
    cairo_set_source_rgba(cr_, c.red, c.green, c.blue, c.alpha * fraction * alpha_);
    cairo_pattern_t* mask = cairo_pattern_create_for_surface(s);
    cairo_pattern_set_filter(mask, CAIRO_FILTER_GOOD);
    cairo_mask(cr_, mask);
    cairo_pattern_destroy(mask);
  } else {
    cairo_set_source_surface(cr_, s, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr_), CAIRO_FILTER_GOOD);
    cairo_paint_with_alpha(cr_, fraction * alpha_);
  }
  cairo_restore(cr_);
  cairo_surface_destroy(s);
}

void GraphicsContext::drawText(const TextLayout& layout, Point topLeft) {
  cairo_save(cr_);
  cairo_translate(cr_, topLeft.x, topLeft.y);
  if (!flipped_) cairo_scale(cr_, 1, -1);
  layout.drawAtOrigin(cr_, alpha_);
  cairo_restore(cr_);
}

ImagePtr drawImage(Size size, double scale, bool flipped, const std::function<void(GraphicsContext&)>& body) {
  int w = std::max(0, static_cast<int>(std::ceil(size.width * scale - 1e-9)));
  int h = std::max(0, static_cast<int>(std::ceil(size.height * scale - 1e-9)));
  auto bitmap = std::make_shared<Bitmap>(w, h);
  if (w > 0 && h > 0) {
    cairo_surface_t* s = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(bitmap->data()),
                                                             CAIRO_FORMAT_ARGB32, w, h, bitmap->stride());
    cairo_t* cr = cairo_create(s);
    cairo_scale(cr, scale, scale);
    if (!flipped) {
      cairo_translate(cr, 0, size.height);
      cairo_scale(cr, 1, -1);
    }
    {
      GraphicsContext ctx(cr, flipped);
      CurrentContextScope scope(&ctx);
      body(ctx);
    }
    cairo_destroy(cr);
    cairo_surface_flush(s);
    cairo_surface_destroy(s);
  }
  auto image = std::make_shared<Image>(size);
  image->addRepresentation({bitmap, size});
  return image;
}

GraphicsContext* currentContext() { return current; }

CurrentContextScope::CurrentContextScope(GraphicsContext* ctx) : saved_(current) { current = ctx; }
CurrentContextScope::~CurrentContextScope() { current = saved_; }

}  // namespace ui
