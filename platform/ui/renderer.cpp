#include "platform/ui/renderer.hpp"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/dispatch/main_queue.hpp"
#include "platform/ui/controls.hpp"
#include "platform/ui/graphics_context.hpp"
#include "platform/ui/image_codec.hpp"

namespace ui {
namespace {

struct Renderer {
  cairo_t* cr;
  double scale;
  double time;

  void setColor(const Rgba& c, double alpha = 1) { cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha * alpha); }

  void appendPath(const Path& p) { ui::appendPath(cr, p); }

  static Path roundedBounds(const Rect& r, double radius) {
    return radius > 0 ? Path::roundedRect(r, radius, radius) : Path::rect(r);
  }

  // A blurred copy of `shape`, moved by `offset`, painted in `color`.
  void drawShadow(const Path& shape, Size offset, double radius, const Rgba& color) {
    cairo_save(cr);
    cairo_push_group_with_content(cr, CAIRO_CONTENT_ALPHA);
    cairo_translate(cr, offset.width, offset.height);
    appendPath(shape);
    cairo_set_source_rgba(cr, 0, 0, 0, 1);
    cairo_fill(cr);
    cairo_pattern_t* group = cairo_pop_group(cr);
    cairo_surface_t* surface = nullptr;
    if (cairo_pattern_get_surface(group, &surface) == CAIRO_STATUS_SUCCESS && surface &&
        cairo_image_surface_get_format(surface) == CAIRO_FORMAT_A8) {
      cairo_surface_flush(surface);
      boxBlurAlpha(cairo_image_surface_get_data(surface), cairo_image_surface_get_width(surface),
                   cairo_image_surface_get_height(surface), cairo_image_surface_get_stride(surface), radius * scale);
      cairo_surface_mark_dirty(surface);
    }
    setColor(color);
    cairo_mask(cr, group);
    cairo_pattern_destroy(group);
    cairo_restore(cr);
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
    Rect b = l.bounds();
    Size s = image->size();
    if (s.width <= 0 || s.height <= 0 || b.isEmpty()) return;
    Rect target = b;
    const std::string& g = l.contentsGravity();
    if (g == "resizeAspect" || g == "resizeAspectFill") {
      double k = g == "resizeAspect" ? std::min(b.width() / s.width, b.height() / s.height)
                                     : std::max(b.width() / s.width, b.height() / s.height);
      target = {b.midX() - s.width * k / 2, b.midY() - s.height * k / 2, s.width * k, s.height * k};
    } else if (g == "center") {
      target = {b.midX() - s.width / 2, b.midY() - s.height / 2, s.width, s.height};
    }
    GraphicsContext ctx(cr, l.contentsAreFlipped());
    ctx.drawImage(*image, target);
  }

  // Background, contents, `inside` (the view's drawing and children), border,
  // with opacity, shadow, masking and the mask layer applied around them.
  template <typename Inside>
  void composite(const Layer& p, double extraAlpha, Inside&& inside) {
    Rect b = p.bounds();
    double alpha = p.opacity() * extraAlpha;
    if (alpha <= 0) return;
    if (p.shadowOpacity() > 0 && p.shadowColor()) {
      std::optional<Path> shape = p.shadowPath();
      if (!shape && (p.backgroundColor() || p.borderWidth() > 0)) shape = roundedBounds(b, p.cornerRadius());
      if (shape)
        drawShadow(*shape, p.shadowOffset(), p.shadowRadius(),
                   p.shadowColor()->withAlpha(p.shadowColor()->alpha * p.shadowOpacity() * alpha));
    }
    bool group = alpha < 1 || p.mask();
    if (group) cairo_push_group(cr);
    cairo_save(cr);
    if (p.backgroundColor()) {
      appendPath(roundedBounds(b, p.cornerRadius()));
      setColor(*p.backgroundColor());
      cairo_fill(cr);
    }
    if (p.masksToBounds()) {
      appendPath(roundedBounds(b, p.cornerRadius()));
      cairo_clip(cr);
    }
    drawContents(p);
    inside();
    cairo_restore(cr);
    if (p.borderWidth() > 0 && p.borderColor()) {
      double w = p.borderWidth();
      Rect inner = b.insetBy(w / 2, w / 2);
      appendPath(roundedBounds(inner, std::max(0.0, p.cornerRadius() - w / 2)));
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

  // A standalone layer, in its superlayer's coordinates.
  void drawLayer(const Layer& model) {
    auto p = model.presentation(time);
    if (p->isHidden()) return;
    Rect b = p->bounds();
    Point pos = p->position(), a = p->anchorPoint();
    cairo_save(cr);
    cairo_translate(cr, pos.x, pos.y);
    if (!p->transform().isIdentity()) {
      auto t = p->transform().affine();
      cairo_matrix_t m{t.a, t.b, t.c, t.d, t.tx, t.ty};
      cairo_transform(cr, &m);
    }
    cairo_translate(cr, -a.x * b.width(), -a.y * b.height());
    if (p->isGeometryFlipped()) {
      cairo_translate(cr, 0, b.height());
      cairo_scale(cr, 1, -1);
    }
    cairo_translate(cr, -b.minX(), -b.minY());
    composite(*p, 1, [&] {
      if (auto* shape = dynamic_cast<const ShapeLayer*>(p.get())) drawShape(*shape);
      for (auto& sub : model.sublayers()) drawLayer(*sub);
    });
    cairo_restore(cr);
  }

  // A view, with the current coordinates being its own.
  void drawView(View& v) {
    if (v.isHidden()) return;
    std::shared_ptr<Layer> p = v.layer() ? v.layer()->presentation(time) : nullptr;
    if (p && p->isHidden()) return;
    Rect b = v.bounds();
    cairo_save(cr);
    if (p && !p->transform().isIdentity()) {
      // About the anchor point of the bounds.
      Point pivot{b.minX() + p->anchorPoint().x * b.width(), b.minY() + p->anchorPoint().y * b.height()};
      auto t = p->transform().affine();
      cairo_translate(cr, pivot.x, pivot.y);
      cairo_matrix_t m{t.a, t.b, t.c, t.d, t.tx, t.ty};
      cairo_transform(cr, &m);
      cairo_translate(cr, -pivot.x, -pivot.y);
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
      if (v.layer())
        for (auto& sub : v.layer()->sublayers()) drawLayer(*sub);
      if (dynamic_cast<ClipView*>(&v)) {
        cairo_new_path(cr);
        cairo_rectangle(cr, b.minX(), b.minY(), b.width(), b.height());
        cairo_clip(cr);
      }
      for (auto& s : std::vector(v.subviews())) drawSubview(v, *s);
    };
    if (p) {
      composite(*p, v.alphaValue(), inside);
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

  void drawSubview(const View& parent, View& s) {
    Rect f = s.frame(), sb = s.bounds();
    double sx = sb.width() > 0 ? f.width() / sb.width() : 1;
    double sy = sb.height() > 0 ? f.height() / sb.height() : 1;
    bool same = s.isFlipped() == parent.isFlipped();
    cairo_save(cr);
    cairo_translate(cr, f.origin.x, same ? f.origin.y : f.origin.y + f.size.height);
    cairo_scale(cr, sx, same ? sy : -sy);
    cairo_translate(cr, -sb.origin.x, -sb.origin.y);
    drawView(s);
    cairo_restore(cr);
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

void blurLine(unsigned char* data, int count, int step, int radius, std::vector<unsigned char>& tmp) {
  tmp.resize(static_cast<size_t>(count));
  int window = 2 * radius + 1;
  int sum = 0;
  auto at = [&](int i) { return i < 0 || i >= count ? 0 : data[static_cast<ptrdiff_t>(i) * step]; };
  for (int i = -radius; i <= radius; ++i) sum += at(i);
  for (int i = 0; i < count; ++i) {
    tmp[static_cast<size_t>(i)] = static_cast<unsigned char>((sum + window / 2) / window);
    sum += at(i + radius + 1) - at(i - radius);
  }
  for (int i = 0; i < count; ++i) data[static_cast<ptrdiff_t>(i) * step] = tmp[static_cast<size_t>(i)];
}

}  // namespace

void boxBlurAlpha(unsigned char* pixels, int width, int height, int stride, double sigma) {
  if (sigma <= 0.3 || width <= 0 || height <= 0) return;
  // Three box passes of width w give a Gaussian with σ² = (w² − 1) / 4.
  int boxWidth = static_cast<int>(std::lround(std::sqrt(4 * sigma * sigma + 1)));
  int radius = std::max(1, boxWidth / 2);
  std::vector<unsigned char> tmp;
  for (int pass = 0; pass < 3; ++pass) {
    for (int y = 0; y < height; ++y) blurLine(pixels + static_cast<ptrdiff_t>(y) * stride, width, 1, radius, tmp);
    for (int x = 0; x < width; ++x) blurLine(pixels + x, height, stride, radius, tmp);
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

}  // namespace ui
