#include "platform/ui/path.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

namespace ui {

bool Path::Element::operator==(const Element& o) const {
  if (op != o.op) return false;
  int n = op == Op::curve ? 3 : op == Op::close ? 0 : 1;
  for (int i = 0; i < n; ++i)
    if (!(points[i] == o.points[i])) return false;
  return true;
}

Path Path::rect(const Rect& r) {
  Path p;
  p.addRect(r);
  return p;
}

Path Path::roundedRect(const Rect& r, double rx, double ry) {
  Path p;
  p.addRoundedRect(r, rx, ry);
  return p;
}

Path Path::roundedCorners(const Rect& r, double radius, unsigned corners) {
  Path p;
  p.addRoundedCorners(r, radius, corners);
  return p;
}

Path Path::ellipse(const Rect& r) {
  Path p;
  p.addEllipse(r);
  return p;
}

void Path::moveTo(Point p) { elements_.push_back({Op::move, {p}}); }
void Path::lineTo(Point p) {
  if (!currentPoint()) return moveTo(p);
  elements_.push_back({Op::line, {p}});
}
void Path::curveTo(Point c1, Point c2, Point end) {
  if (!currentPoint()) moveTo(c1);
  elements_.push_back({Op::curve, {c1, c2, end}});
}
void Path::close() {
  if (!elements_.empty() && elements_.back().op != Op::close) elements_.push_back({Op::close, {}});
}

std::optional<Point> Path::currentPoint() const {
  // After a close the pen is back at the start of that subpath.
  for (auto it = elements_.rbegin(); it != elements_.rend(); ++it) {
    if (it->op == Op::close) {
      for (auto jt = it + 1; jt != elements_.rend(); ++jt)
        if (jt->op == Op::move) return jt->points[0];
      return std::nullopt;
    }
    return it->op == Op::curve ? it->points[2] : it->points[0];
  }
  return std::nullopt;
}

void Path::addRect(const Rect& r0) {
  Rect r = r0.standardized();
  moveTo({r.minX(), r.minY()});
  elements_.push_back({Op::line, {{r.maxX(), r.minY()}}});
  elements_.push_back({Op::line, {{r.maxX(), r.maxY()}}});
  elements_.push_back({Op::line, {{r.minX(), r.maxY()}}});
  close();
}

namespace {
constexpr double kCircle = 0.5522847498307936;  // 4/3 · (√2 − 1): a quarter circle as one cubic
}

void Path::addRoundedRect(const Rect& r0, double rx, double ry) {
  Rect r = r0.standardized();
  rx = std::clamp(rx, 0.0, r.width() / 2);
  ry = std::clamp(ry, 0.0, r.height() / 2);
  if (rx == 0 || ry == 0) return addRect(r);
  double x0 = r.minX(), x1 = r.maxX(), y0 = r.minY(), y1 = r.maxY();
  double kx = rx * kCircle, ky = ry * kCircle;
  moveTo({x0 + rx, y0});
  elements_.push_back({Op::line, {{x1 - rx, y0}}});
  elements_.push_back({Op::curve, {{x1 - rx + kx, y0}, {x1, y0 + ry - ky}, {x1, y0 + ry}}});
  elements_.push_back({Op::line, {{x1, y1 - ry}}});
  elements_.push_back({Op::curve, {{x1, y1 - ry + ky}, {x1 - rx + kx, y1}, {x1 - rx, y1}}});
  elements_.push_back({Op::line, {{x0 + rx, y1}}});
  elements_.push_back({Op::curve, {{x0 + rx - kx, y1}, {x0, y1 - ry + ky}, {x0, y1 - ry}}});
  elements_.push_back({Op::line, {{x0, y0 + ry}}});
  elements_.push_back({Op::curve, {{x0, y0 + ry - ky}, {x0 + rx - kx, y0}, {x0 + rx, y0}}});
  close();
}

void Path::addRoundedCorners(const Rect& r0, double radius, unsigned corners) {
  if ((corners & allCorners) == allCorners) return addRoundedRect(r0, radius, radius);
  Rect r = r0.standardized();
  radius = std::clamp(radius, 0.0, std::min(r.width(), r.height()) / 2);
  if (radius == 0 || (corners & allCorners) == 0) return addRect(r);
  double x0 = r.minX(), x1 = r.maxX(), y0 = r.minY(), y1 = r.maxY();
  auto rad = [&](Corner c) { return corners & c ? radius : 0.0; };
  double a = rad(minXMinYCorner), b = rad(maxXMinYCorner), c = rad(maxXMaxYCorner), d = rad(minXMaxYCorner);
  double ka = a * kCircle, kb = b * kCircle, kc = c * kCircle, kd = d * kCircle;
  // Clockwise in a flipped space from the top edge, as the all-corner form runs.
  moveTo({x0 + a, y0});
  elements_.push_back({Op::line, {{x1 - b, y0}}});
  if (b > 0) elements_.push_back({Op::curve, {{x1 - b + kb, y0}, {x1, y0 + b - kb}, {x1, y0 + b}}});
  elements_.push_back({Op::line, {{x1, y1 - c}}});
  if (c > 0) elements_.push_back({Op::curve, {{x1, y1 - c + kc}, {x1 - c + kc, y1}, {x1 - c, y1}}});
  elements_.push_back({Op::line, {{x0 + d, y1}}});
  if (d > 0) elements_.push_back({Op::curve, {{x0 + d - kd, y1}, {x0, y1 - d + kd}, {x0, y1 - d}}});
  elements_.push_back({Op::line, {{x0, y0 + a}}});
  if (a > 0) elements_.push_back({Op::curve, {{x0, y0 + a - ka}, {x0 + a - ka, y0}, {x0 + a, y0}}});
  close();
}

void Path::addEllipse(const Rect& r0) {
  Rect r = r0.standardized();
  double cx = r.midX(), cy = r.midY(), rx = r.width() / 2, ry = r.height() / 2;
  double kx = rx * kCircle, ky = ry * kCircle;
  moveTo({cx + rx, cy});
  elements_.push_back({Op::curve, {{cx + rx, cy + ky}, {cx + kx, cy + ry}, {cx, cy + ry}}});
  elements_.push_back({Op::curve, {{cx - kx, cy + ry}, {cx - rx, cy + ky}, {cx - rx, cy}}});
  elements_.push_back({Op::curve, {{cx - rx, cy - ky}, {cx - kx, cy - ry}, {cx, cy - ry}}});
  elements_.push_back({Op::curve, {{cx + kx, cy - ry}, {cx + rx, cy - ky}, {cx + rx, cy}}});
  close();
}

void Path::addArc(Point c, double radius, double start, double end, bool clockwise) {
  const double twoPi = 2 * M_PI;
  double sweep = end - start;
  if (clockwise) {
    while (sweep > 0) sweep -= twoPi;
    if (sweep < -twoPi) sweep = -twoPi;
  } else {
    while (sweep < 0) sweep += twoPi;
    if (sweep > twoPi) sweep = twoPi;
  }
  Point first{c.x + radius * std::cos(start), c.y + radius * std::sin(start)};
  if (currentPoint())
    elements_.push_back({Op::line, {first}});
  else
    moveTo(first);
  int segments = std::max(1, static_cast<int>(std::ceil(std::fabs(sweep) / (M_PI / 2) - 1e-9)));
  double step = sweep / segments;
  double k = 4.0 / 3.0 * std::tan(step / 4) * radius;
  double a = start;
  for (int i = 0; i < segments; ++i) {
    double b = a + step;
    Point p0{c.x + radius * std::cos(a), c.y + radius * std::sin(a)};
    Point p1{c.x + radius * std::cos(b), c.y + radius * std::sin(b)};
    Point c1{p0.x - k * std::sin(a), p0.y + k * std::cos(a)};
    Point c2{p1.x + k * std::sin(b), p1.y - k * std::cos(b)};
    elements_.push_back({Op::curve, {c1, c2, p1}});
    a = b;
  }
}

Rect Path::boundingBox() const {
  bool any = false;
  double x0 = 0, x1 = 0, y0 = 0, y1 = 0;
  for (const auto& e : elements_) {
    int n = e.op == Op::curve ? 3 : e.op == Op::close ? 0 : 1;
    for (int i = 0; i < n; ++i) {
      const Point& p = e.points[i];
      if (!any) {
        x0 = x1 = p.x;
        y0 = y1 = p.y;
        any = true;
      }
      x0 = std::min(x0, p.x);
      x1 = std::max(x1, p.x);
      y0 = std::min(y0, p.y);
      y1 = std::max(y1, p.y);
    }
  }
  return any ? Rect{x0, y0, x1 - x0, y1 - y0} : Rect{};
}

Path Path::transformed(const AffineTransform& t) const {
  Path p;
  p.elements_ = elements_;
  for (auto& e : p.elements_)
    for (auto& pt : e.points) pt = t.apply(pt);
  return p;
}

}  // namespace ui
