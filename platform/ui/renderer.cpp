#include "platform/ui/renderer.hpp"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/dispatch/main_queue.hpp"
#include "platform/ui/content_layers.hpp"
#include "platform/ui/controls/clip_view.hpp"
#include "platform/ui/graphics_context.hpp"
#include "platform/ui/image_codec.hpp"
#include "platform/ui/text_layout.hpp"

namespace ui {
namespace {

// The half width of each of the three box passes that blur a shadow of
// standard deviation `sigma` pixels; 0 when the blur leaves it sharp.
int blurBoxRadius(double sigma) {
  if (sigma <= 0.3) return 0;
  // Three box passes of width w give a Gaussian with σ² = (w² − 1) / 4.
  int boxWidth = static_cast<int>(std::lround(std::sqrt(4 * sigma * sigma + 1)));
  return std::max(1, boxWidth / 2);
}

// An axis-aligned box in device pixels: how far something may paint.
struct Box {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;

  bool meets(const Box& o) const { return x0 < o.x1 && o.x0 < x1 && y0 < o.y1 && o.y0 < y1; }
  bool isEmpty() const { return !(x0 < x1) || !(y0 < y1); }
  Box outset(double d) const { return {x0 - d, y0 - d, x1 + d, y1 + d}; }
  Box intersection(const Box& o) const {
    return {std::max(x0, o.x0), std::max(y0, o.y0), std::min(x1, o.x1), std::min(y1, o.y1)};
  }
};

// The device box of `r` drawn under `m`, one pixel wider on each side for
// anti-aliasing; an empty rectangle still counts as its corner point.
Box deviceBox(const cairo_matrix_t& m, const Rect& r) {
  double xs[4] = {r.minX(), r.maxX(), r.minX(), r.maxX()}, ys[4] = {r.minY(), r.minY(), r.maxY(), r.maxY()};
  Box box{INFINITY, INFINITY, -INFINITY, -INFINITY};
  for (int i = 0; i < 4; ++i) {
    cairo_matrix_transform_point(&m, &xs[i], &ys[i]);
    box = {std::min(box.x0, xs[i]), std::min(box.y0, ys[i]), std::max(box.x1, xs[i]), std::max(box.y1, ys[i])};
  }
  return box.outset(1);
}

// The placements below are written once over these two, so that the drawing
// (on the context) and the reach test (on a matrix) can never disagree.
struct OnContext {
  cairo_t* cr;
  void translate(double x, double y) { cairo_translate(cr, x, y); }
  void scale(double x, double y) { cairo_scale(cr, x, y); }
  void transform(const cairo_matrix_t& m) { cairo_transform(cr, &m); }
};

struct OnMatrix {
  cairo_matrix_t m;
  void translate(double x, double y) { cairo_matrix_translate(&m, x, y); }
  void scale(double x, double y) { cairo_matrix_scale(&m, x, y); }
  void transform(const cairo_matrix_t& t) { cairo_matrix_multiply(&m, &t, &m); }
};

cairo_matrix_t cairoMatrix(const Transform3D& t) {
  auto a = t.affine();
  return {a.a, a.b, a.c, a.d, a.tx, a.ty};
}

// From a subview's coordinates to its superview's.
template <typename Ops>
void placeSubview(Ops& ops, const View& parent, const View& s) {
  Rect f = s.frame(), sb = s.bounds();
  double sx = sb.width() > 0 ? f.width() / sb.width() : 1;
  double sy = sb.height() > 0 ? f.height() / sb.height() : 1;
  bool same = s.isFlipped() == parent.isFlipped();
  ops.translate(f.origin.x, same ? f.origin.y : f.origin.y + f.size.height);
  ops.scale(sx, same ? sy : -sy);
  ops.translate(-sb.origin.x, -sb.origin.y);
}

// A view's layer transform, about the anchor point of the view's bounds.
template <typename Ops>
void placeViewTransform(Ops& ops, const Rect& b, const Layer& p) {
  if (p.transform().isIdentity()) return;
  Point pivot{b.minX() + p.anchorPoint().x * b.width(), b.minY() + p.anchorPoint().y * b.height()};
  ops.translate(pivot.x, pivot.y);
  ops.transform(cairoMatrix(p.transform()));
  ops.translate(-pivot.x, -pivot.y);
}

// From a standalone layer's coordinates to its superlayer's.
template <typename Ops>
void placeLayer(Ops& ops, const Layer& p) {
  Rect b = p.bounds();
  Point pos = p.position(), a = p.anchorPoint();
  ops.translate(pos.x, pos.y);
  if (!p.transform().isIdentity()) ops.transform(cairoMatrix(p.transform()));
  ops.translate(-a.x * b.width(), -a.y * b.height());
  if (p.isGeometryFlipped()) {
    ops.translate(0, b.height());
    ops.scale(1, -1);
  }
  ops.translate(-b.minX(), -b.minY());
}

// What a layer shows at the render time: the model itself while nothing
// animates it (a copy would hold the same values), else its presentation.
struct Shown {
  std::shared_ptr<Layer> copy;
  const Layer* layer = nullptr;
  Shown(const Layer& model, double time) {
    if (model.animationKeys().empty()) {
      layer = &model;
    } else {
      copy = model.presentation(time);
      layer = copy.get();
    }
  }
  const Layer* operator->() const { return layer; }
  const Layer& operator*() const { return *layer; }
};

Path roundedBounds(const Rect& r, double radius, unsigned corners) {
  return radius > 0 ? Path::roundedCorners(r, radius, corners) : Path::rect(r);
}

// The shape a layer's shadow is cast from, if it casts one.
std::optional<Path> shadowShape(const Layer& p) {
  if (!(p.shadowOpacity() > 0) || !p.shadowColor()) return std::nullopt;
  if (p.shadowPath()) return p.shadowPath();
  if (p.backgroundColor() || p.borderWidth() > 0) return roundedBounds(p.bounds(), p.cornerRadius(), p.maskedCorners());
  return std::nullopt;
}

// Where a layer's contents image is drawn within its bounds.
Rect contentsRect(const Layer& l, Size s) {
  Rect b = l.bounds();
  const std::string& g = l.contentsGravity();
  if (g == "resizeAspect" || g == "resizeAspectFill") {
    double k = g == "resizeAspect" ? std::min(b.width() / s.width, b.height() / s.height)
                                   : std::max(b.width() / s.width, b.height() / s.height);
    return {b.midX() - s.width * k / 2, b.midY() - s.height * k / 2, s.width * k, s.height * k};
  }
  if (g == "center") return {b.midX() - s.width / 2, b.midY() - s.height / 2, s.width, s.height};
  return b;
}

// A blurred copy of `shape`, moved by `offset`, painted in `color`; `sigma`
// is in device pixels.
void drawBlurredShape(cairo_t* cr, const Path& shape, Size offset, double sigma, const Rgba& color) {
  cairo_save(cr);
  // The blur only ever spreads the shape by its reach, and outside the
  // shape it reads zeros either way: so the mask needs only that area, not
  // the whole clip, and the pixels come out the same.
  cairo_matrix_t ctm;
  cairo_get_matrix(cr, &ctm);
  OnMatrix moved{ctm};
  moved.translate(offset.width, offset.height);
  Box area = deviceBox(moved.m, shape.boundingBox()).outset(3 * blurBoxRadius(sigma) + 1);
  double xs[4] = {area.x0, area.x1, area.x0, area.x1}, ys[4] = {area.y0, area.y0, area.y1, area.y1};
  Box user{INFINITY, INFINITY, -INFINITY, -INFINITY};
  for (int i = 0; i < 4; ++i) {
    cairo_device_to_user(cr, &xs[i], &ys[i]);
    user = {std::min(user.x0, xs[i]), std::min(user.y0, ys[i]), std::max(user.x1, xs[i]), std::max(user.y1, ys[i])};
  }
  if (std::isfinite(user.x0) && std::isfinite(user.y0) && std::isfinite(user.x1) && std::isfinite(user.y1)) {
    cairo_rectangle(cr, user.x0, user.y0, user.x1 - user.x0, user.y1 - user.y0);
    cairo_clip(cr);
  }
  cairo_push_group_with_content(cr, CAIRO_CONTENT_ALPHA);
  cairo_translate(cr, offset.width, offset.height);
  ui::appendPath(cr, shape);
  cairo_set_source_rgba(cr, 0, 0, 0, 1);
  cairo_fill(cr);
  cairo_pattern_t* group = cairo_pop_group(cr);
  cairo_surface_t* surface = nullptr;
  if (cairo_pattern_get_surface(group, &surface) == CAIRO_STATUS_SUCCESS && surface &&
      cairo_image_surface_get_format(surface) == CAIRO_FORMAT_A8) {
    cairo_surface_flush(surface);
    boxBlurAlpha(cairo_image_surface_get_data(surface), cairo_image_surface_get_width(surface),
                 cairo_image_surface_get_height(surface), cairo_image_surface_get_stride(surface), sigma);
    cairo_surface_mark_dirty(surface);
  }
  cairo_set_source_rgba(cr, color.red, color.green, color.blue, color.alpha);
  cairo_mask(cr, group);
  cairo_pattern_destroy(group);
  cairo_restore(cr);
}

struct Renderer {
  cairo_t* cr;
  double scale;
  double time;

  void setColor(const Rgba& c, double alpha = 1) { cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha * alpha); }

  void appendPath(const Path& p) { ui::appendPath(cr, p); }

  // How many pixels beyond its shape a shadow of `radius` points may reach:
  // each of the blur's six passes spreads it by the box's half width.
  int shadowReach(double radius) const { return 3 * blurBoxRadius(radius * scale) + 1; }

  void drawShadow(const Path& shape, Size offset, double radius, const Rgba& color) {
    drawBlurredShape(cr, shape, offset, radius * scale, color);
  }

  // The part of `path` between two fractions of its length.
  void appendTrimmed(const Path& path, double start, double end) {
    appendPath(path);
    if (start <= 0 && end >= 1) return;
    cairo_path_t* flat = cairo_copy_path_flat(cr);
    cairo_new_path(cr);
    std::vector<std::vector<Point>> subpaths;
    for (int i = 0; i < flat->num_data; i += flat->data[i].header.length) {
      auto& h = flat->data[i].header;
      Point p{flat->data[i + 1].point.x, flat->data[i + 1].point.y};
      if (h.type == CAIRO_PATH_MOVE_TO)
        subpaths.push_back({p});
      else if (h.type == CAIRO_PATH_LINE_TO && !subpaths.empty())
        subpaths.back().push_back(p);
      else if (h.type == CAIRO_PATH_CLOSE_PATH && !subpaths.empty() && !subpaths.back().empty())
        subpaths.back().push_back(subpaths.back().front());
    }
    cairo_path_destroy(flat);
    double total = 0;
    for (auto& sp : subpaths)
      for (size_t k = 1; k < sp.size(); ++k) total += std::hypot(sp[k].x - sp[k - 1].x, sp[k].y - sp[k - 1].y);
    double from = std::clamp(start, 0.0, 1.0) * total, to = std::clamp(end, 0.0, 1.0) * total;
    if (to <= from) return;
    double walked = 0;
    for (auto& sp : subpaths) {
      bool drawing = false;
      for (size_t k = 1; k < sp.size(); ++k) {
        Point a = sp[k - 1], b = sp[k];
        double len = std::hypot(b.x - a.x, b.y - a.y);
        double s0 = walked, s1 = walked + len;
        walked = s1;
        if (s1 < from || s0 > to || len == 0) continue;
        auto at = [&](double s) {
          double t = (s - s0) / len;
          return Point{a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t};
        };
        Point p0 = at(std::max(from, s0)), p1 = at(std::min(to, s1));
        if (!drawing) {
          cairo_move_to(cr, p0.x, p0.y);
          drawing = true;
        }
        cairo_line_to(cr, p1.x, p1.y);
      }
    }
  }

  void drawContents(const Layer& l) {
    auto image = l.contents();
    if (!image) return;
    Size s = image->size();
    if (s.width <= 0 || s.height <= 0 || l.bounds().isEmpty()) return;
    GraphicsContext ctx(cr, l.contentsAreFlipped());
    ctx.drawImage(*image, contentsRect(l, s));
  }

  // Background, contents, `inside` (the view's drawing and children), border,
  // with opacity, shadow, masking and the mask layer applied around them.
  template <typename Inside>
  void composite(const Layer& p, double extraAlpha, Inside&& inside) {
    Rect b = p.bounds();
    double alpha = p.opacity() * extraAlpha;
    if (alpha <= 0) return;
    if (std::optional<Path> shape = shadowShape(p))
      drawShadow(*shape, p.shadowOffset(), p.shadowRadius(),
                 p.shadowColor()->withAlpha(p.shadowColor()->alpha * p.shadowOpacity() * alpha));
    bool group = alpha < 1 || p.mask();
    if (group) cairo_push_group(cr);
    cairo_save(cr);
    if (p.backgroundColor()) {
      appendPath(roundedBounds(b, p.cornerRadius(), p.maskedCorners()));
      setColor(*p.backgroundColor());
      cairo_fill(cr);
    }
    if (p.masksToBounds()) {
      appendPath(roundedBounds(b, p.cornerRadius(), p.maskedCorners()));
      cairo_clip(cr);
    }
    drawContents(p);
    inside();
    cairo_restore(cr);
    if (p.borderWidth() > 0 && p.borderColor()) {
      double w = p.borderWidth();
      Rect inner = b.insetBy(w / 2, w / 2);
      appendPath(roundedBounds(inner, std::max(0.0, p.cornerRadius() - w / 2), p.maskedCorners()));
      cairo_set_line_width(cr, w);
      setColor(*p.borderColor());
      cairo_stroke(cr);
    }
    if (!group) return;
    cairo_pattern_t* content = cairo_pop_group(cr);
    if (auto mask = p.mask()) {
      cairo_push_group(cr);
      drawLayer(*mask);
      cairo_pattern_t* maskPattern = cairo_pop_group(cr);
      cairo_push_group(cr);
      cairo_set_source(cr, content);
      cairo_mask(cr, maskPattern);
      cairo_pattern_destroy(maskPattern);
      cairo_pattern_destroy(content);
      content = cairo_pop_group(cr);
    }
    cairo_set_source(cr, content);
    cairo_paint_with_alpha(cr, alpha);
    cairo_pattern_destroy(content);
  }

  void drawShape(const ShapeLayer& s) {
    if (!s.path()) return;
    if (s.fillColor()) {
      appendPath(*s.path());
      cairo_set_fill_rule(cr, s.fillRule() == FillRule::evenOdd ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
      setColor(*s.fillColor());
      cairo_fill(cr);
    }
    if (s.strokeColor() && s.lineWidth() > 0 && s.strokeEnd() > s.strokeStart()) {
      appendTrimmed(*s.path(), s.strokeStart(), s.strokeEnd());
      cairo_set_line_width(cr, s.lineWidth());
      cairo_set_line_cap(cr, s.lineCap() == LineCap::round    ? CAIRO_LINE_CAP_ROUND
                             : s.lineCap() == LineCap::square ? CAIRO_LINE_CAP_SQUARE
                                                              : CAIRO_LINE_CAP_BUTT);
      cairo_set_line_join(cr, s.lineJoin() == LineJoin::round   ? CAIRO_LINE_JOIN_ROUND
                              : s.lineJoin() == LineJoin::bevel ? CAIRO_LINE_JOIN_BEVEL
                                                                : CAIRO_LINE_JOIN_MITER);
      if (!s.lineDashPattern().empty())
        cairo_set_dash(cr, s.lineDashPattern().data(), static_cast<int>(s.lineDashPattern().size()), 0);
      setColor(*s.strokeColor());
      cairo_stroke(cr);
    }
  }

  // One line or more of the layer's string from the top of its bounds,
  // wrapped to their width and aligned in it.
  void drawText(const TextLayer& t) {
    if (t.string().empty() || !t.foregroundColor()) return;
    Rect b = t.bounds();
    TextLayoutOptions options;
    options.width = b.width() > 0 ? b.width() : 0;
    options.alignment = t.alignmentMode();
    // Lines below a layer that masks to its bounds cannot show.
    if (t.masksToBounds() && b.height() > 0) options.maximumHeight = b.height();
    TextLayout layout(t.string(), t.effectiveFont(), Color(*t.foregroundColor()), options);
    GraphicsContext ctx(cr, t.contentsAreFlipped());
    ctx.drawText(layout, {b.minX(), t.contentsAreFlipped() ? b.minY() : b.maxY()});
  }

  // The gradient across the bounds; past its ends the end colours continue.
  void drawGradient(const GradientLayer& g) {
    const auto& colors = g.colors();
    Rect b = g.bounds();
    if (colors.empty() || b.isEmpty()) return;
    std::vector<GradientStop> stops;
    for (size_t i = 0; i < colors.size(); ++i) {
      double at = i < g.locations().size() ? g.locations()[i]
                  : colors.size() > 1      ? static_cast<double>(i) / static_cast<double>(colors.size() - 1)
                                           : 0;
      stops.push_back({at, colors[i]});
    }
    auto point = [&](Point unit) { return Point{b.minX() + unit.x * b.width(), b.minY() + unit.y * b.height()}; };
    GraphicsContext ctx(cr, g.contentsAreFlipped());
    ctx.saveGState();
    ctx.clip(b);
    ctx.drawLinearGradient(stops, point(g.startPoint()), point(g.endPoint()), true, true);
    ctx.restoreGState();
  }

  // Whether anything `composite` paints for `p` (shadow, background,
  // border, contents) can touch `clip`, with `m` mapping the layer's
  // coordinates to the device. `inner` becomes the part of `clip` its
  // content (drawing, sublayers, subviews) can still show in.
  bool compositeReaches(const Layer& p, const cairo_matrix_t& m, const Box& clip, Box& inner) const {
    if (std::optional<Path> shape = shadowShape(p)) {
      OnMatrix moved{m};
      moved.translate(p.shadowOffset().width, p.shadowOffset().height);
      if (deviceBox(moved.m, shape->boundingBox()).outset(shadowReach(p.shadowRadius())).meets(clip)) return true;
    }
    Box bounds = deviceBox(m, p.bounds());
    if ((p.backgroundColor() || p.borderWidth() > 0) && bounds.meets(clip)) return true;
    inner = p.masksToBounds() ? clip.intersection(bounds) : clip;
    if (inner.isEmpty()) return false;
    if (auto image = p.contents(); image && !p.bounds().isEmpty())
      if (deviceBox(m, contentsRect(p, image->size())).meets(inner)) return true;
    return false;
  }

  // Whether a standalone layer, placed by `m` (its superlayer's coordinates
  // to the device), can paint anything inside `clip`.
  bool reaches(const Layer& model, cairo_matrix_t m, const Box& clip) const {
    Shown p(model, time);
    if (p->isHidden() || p->opacity() <= 0) return false;
    OnMatrix ops{m};
    placeLayer(ops, *p);
    Box inner;
    if (compositeReaches(*p, ops.m, clip, inner)) return true;
    if (inner.isEmpty()) return false;
    bool drawsInBounds = dynamic_cast<const TextLayer*>(p.layer) || dynamic_cast<const GradientLayer*>(p.layer);
    if (drawsInBounds && deviceBox(ops.m, p->bounds()).meets(inner)) return true;
    if (auto* shape = dynamic_cast<const ShapeLayer*>(p.layer); shape && shape->path()) {
      // A miter may stick out up to the miter limit (10) times half the width.
      double stroke = shape->strokeColor() ? 5 * shape->lineWidth() : 0;
      if (deviceBox(ops.m, shape->path()->boundingBox().insetBy(-stroke, -stroke)).meets(inner)) return true;
    }
    return sublayersReach(model, ops.m, inner);
  }

  bool sublayersReach(const Layer& model, const cairo_matrix_t& m, const Box& clip) const {
    for (auto& sub : model.sublayers())
      if (reaches(*sub, m, clip)) return true;
    return false;
  }

  // Whether a view, placed by `m` (its own coordinates, before its layer's
  // transform, to the device), can paint anything inside `clip`: its own
  // drawing within its bounds, as the platform asks of draw(), and wherever
  // its layer, shadow, transform, sublayers and subviews take the rest.
  bool reaches(const View& v, cairo_matrix_t m, const Box& clip) const {
    if (v.isHidden()) return false;
    std::optional<Shown> p;
    if (v.layer()) p.emplace(*v.layer(), time);
    if (p && (*p)->isHidden()) return false;
    if (v.alphaValue() * (p ? (*p)->opacity() : 1) <= 0) return false;
    OnMatrix ops{m};
    Rect b = v.bounds();
    Box inner = clip;
    if (p) {
      placeViewTransform(ops, b, **p);
      if (compositeReaches(**p, ops.m, clip, inner)) return true;
      if (inner.isEmpty()) return false;
    }
    if (deviceBox(ops.m, b).meets(inner)) return true;
    if (v.layer() && sublayersReach(*v.layer(), ops.m, inner)) return true;
    if (dynamic_cast<const ClipView*>(&v)) inner = inner.intersection(deviceBox(ops.m, b));
    if (inner.isEmpty()) return false;
    for (auto& s : v.subviews()) {
      OnMatrix placed{ops.m};
      placeSubview(placed, v, *s);
      if (reaches(*s, placed.m, inner)) return true;
    }
    return false;
  }

  // The clip's extent in device pixels, and the current transformation.
  Box deviceClip() const {
    Box box;
    cairo_save(cr);
    cairo_identity_matrix(cr);
    cairo_clip_extents(cr, &box.x0, &box.y0, &box.x1, &box.y1);
    cairo_restore(cr);
    return box;
  }
  cairo_matrix_t currentMatrix() const {
    cairo_matrix_t m;
    cairo_get_matrix(cr, &m);
    return m;
  }

  // The sublayers of `model` that can show inside the clip, in order.
  void drawSublayers(const Layer& model) {
    if (model.sublayers().empty()) return;
    Box clip = deviceClip();
    cairo_matrix_t m = currentMatrix();
    for (auto& sub : model.sublayers())
      if (reaches(*sub, m, clip)) drawLayer(*sub);
  }

  // A standalone layer, in its superlayer's coordinates.
  void drawLayer(const Layer& model) {
    Shown p(model, time);
    if (p->isHidden()) return;
    cairo_save(cr);
    OnContext ops{cr};
    placeLayer(ops, *p);
    composite(*p, 1, [&] {
      if (auto* shape = dynamic_cast<const ShapeLayer*>(p.layer)) drawShape(*shape);
      if (auto* text = dynamic_cast<const TextLayer*>(p.layer)) drawText(*text);
      if (auto* gradient = dynamic_cast<const GradientLayer*>(p.layer)) drawGradient(*gradient);
      drawSublayers(model);
    });
    cairo_restore(cr);
  }

  // A view, with the current coordinates being its own.
  void drawView(View& v) {
    if (v.isHidden()) return;
    std::optional<Shown> p;
    if (v.layer()) p.emplace(*v.layer(), time);
    if (p && (*p)->isHidden()) return;
    Rect b = v.bounds();
    cairo_save(cr);
    if (p) {
      OnContext ops{cr};
      placeViewTransform(ops, b, **p);
    }
    auto inside = [&] {
      {
        GraphicsContext ctx(cr, v.isFlipped());
        CurrentContextScope scope(&ctx);
        cairo_save(cr);
        v.performWithEffectiveAppearance([&] { v.draw(ctx, b); });
        cairo_restore(cr);
      }
      v.noteDisplayed();
      if (v.layer()) drawSublayers(*v.layer());
      if (dynamic_cast<ClipView*>(&v)) {
        cairo_new_path(cr);
        cairo_rectangle(cr, b.minX(), b.minY(), b.width(), b.height());
        cairo_clip(cr);
      }
      drawSubviews(v);
    };
    if (p) {
      composite(**p, v.alphaValue(), inside);
    } else if (v.alphaValue() < 1) {
      cairo_push_group(cr);
      inside();
      cairo_pop_group_to_source(cr);
      cairo_paint_with_alpha(cr, v.alphaValue());
    } else {
      inside();
    }
    cairo_restore(cr);
  }

  // The subviews that can show inside the clip, back to front; the others
  // (rows scrolled far out of a clip view, say) are not asked to draw.
  void drawSubviews(const View& v) {
    if (v.subviews().empty()) return;
    Box clip = deviceClip();
    cairo_matrix_t m = currentMatrix();
    for (auto& s : std::vector(v.subviews())) {
      OnMatrix placed{m};
      placeSubview(placed, v, *s);
      if (!reaches(*s, placed.m, clip)) continue;
      cairo_save(cr);
      OnContext ops{cr};
      placeSubview(ops, v, *s);
      drawView(*s);
      cairo_restore(cr);
    }
  }
};

std::shared_ptr<Bitmap> render(View& view, Size size, const RenderOptions& options) {
  int w = std::max(0, static_cast<int>(std::ceil(size.width * options.scale - 1e-9)));
  int h = std::max(0, static_cast<int>(std::ceil(size.height * options.scale - 1e-9)));
  auto bitmap = std::make_shared<Bitmap>(w, h);
  if (w == 0 || h == 0) return bitmap;
  cairo_surface_t* surface = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(bitmap->data()),
                                                                 CAIRO_FORMAT_ARGB32, w, h, bitmap->stride());
  cairo_t* cr = cairo_create(surface);
  if (options.background) {
    cairo_set_source_rgba(cr, options.background->red, options.background->green, options.background->blue,
                          options.background->alpha);
    cairo_paint(cr);
  }
  cairo_scale(cr, options.scale, options.scale);
  Rect b = view.bounds();
  if (!view.isFlipped()) {
    cairo_translate(cr, 0, size.height);
    cairo_scale(cr, 1, -1);
  }
  cairo_translate(cr, -b.origin.x, -b.origin.y);
  Renderer r{cr, options.scale, options.time.value_or(dispatch::MainQueue::main().now())};
  r.drawView(view);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  cairo_surface_destroy(surface);
  return bitmap;
}

// One box pass along each row: every pixel becomes the rounded mean of the
// 2r + 1 pixels around it, zeros beyond the ends. A row equal to the one
// before it gets the same answer, which the rows through the middle of a
// shadow mostly are.
void blurRows(unsigned char* pixels, int width, int height, int stride, int radius, const std::vector<uint8_t>& mean) {
  std::vector<unsigned char> padded(static_cast<size_t>(width + 2 * radius + 1), 0), previous(width), out(width);
  bool havePrevious = false;
  for (int y = 0; y < height; ++y) {
    unsigned char* row = pixels + static_cast<ptrdiff_t>(y) * stride;
    if (havePrevious && std::equal(row, row + width, previous.begin())) {
      std::copy(out.begin(), out.end(), row);
      continue;
    }
    std::copy(row, row + width, previous.begin());
    havePrevious = true;
    std::copy(row, row + width, padded.begin() + radius);
    int sum = 0;
    for (int i = 0; i < 2 * radius + 1; ++i) sum += padded[i];
    for (int x = 0; x < width; ++x) {
      out[x] = mean[sum];
      sum += padded[x + 2 * radius + 1] - padded[x];
    }
    std::copy(out.begin(), out.end(), row);
  }
}

// The same along each column, all columns at once, a row at a time.
void blurColumns(unsigned char* pixels, int width, int height, int stride, int radius,
                 const std::vector<uint8_t>& mean) {
  std::vector<unsigned char> source(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y)
    std::copy(pixels + static_cast<ptrdiff_t>(y) * stride, pixels + static_cast<ptrdiff_t>(y) * stride + width,
              source.begin() + static_cast<ptrdiff_t>(y) * width);
  auto row = [&](int y) { return source.data() + static_cast<ptrdiff_t>(y) * width; };
  std::vector<int> sums(width, 0);
  for (int y = 0; y <= std::min(radius, height - 1); ++y)
    for (int x = 0; x < width; ++x) sums[x] += row(y)[x];
  for (int y = 0; y < height; ++y) {
    unsigned char* out = pixels + static_cast<ptrdiff_t>(y) * stride;
    for (int x = 0; x < width; ++x) out[x] = mean[sums[x]];
    if (int in = y + radius + 1; in < height)
      for (int x = 0; x < width; ++x) sums[x] += row(in)[x];
    if (int gone = y - radius; gone >= 0)
      for (int x = 0; x < width; ++x) sums[x] -= row(gone)[x];
  }
}

}  // namespace

void boxBlurAlpha(unsigned char* pixels, int width, int height, int stride, double sigma) {
  int radius = blurBoxRadius(sigma);
  if (radius == 0 || width <= 0 || height <= 0) return;
  // The rounded mean of every sum a window can hold, looked up rather than
  // divided for each pixel.
  int window = 2 * radius + 1;
  std::vector<uint8_t> mean(static_cast<size_t>(255 * window + 1));
  for (size_t sum = 0; sum < mean.size(); ++sum) mean[sum] = static_cast<uint8_t>((sum + window / 2) / window);
  for (int pass = 0; pass < 3; ++pass) {
    blurRows(pixels, width, height, stride, radius, mean);
    blurColumns(pixels, width, height, stride, radius, mean);
  }
}

std::shared_ptr<Bitmap> renderView(View& view, const RenderOptions& options) {
  return render(view, view.bounds().size, options);
}

std::shared_ptr<Bitmap> renderWindow(Window& window, const RenderOptions& options) {
  window.layoutIfNeeded();
  if (!window.contentView()) return std::make_shared<Bitmap>(0, 0);
  return render(*window.contentView(), window.contentSize(), options);
}

bool renderWindowToPng(Window& window, const std::string& path, const RenderOptions& options) {
  auto bitmap = renderWindow(window, options);
  return bitmap && writePng(*bitmap, path);
}

void drawShadow(GraphicsContext& context, const Path& shape, Size offset, double sigma, const Rgba& color) {
  double dx = 1, dy = 0;
  cairo_user_to_device_distance(context.cairo(), &dx, &dy);
  drawBlurredShape(context.cairo(), shape, offset, sigma * std::hypot(dx, dy), color);
}

}  // namespace ui
