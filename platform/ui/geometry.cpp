#include "platform/ui/geometry.hpp"

#include <algorithm>

namespace ui {

Rect Rect::insetBy(double dx, double dy) const {
  Rect r = standardized();
  r.origin.x += dx;
  r.origin.y += dy;
  r.size.width -= 2 * dx;
  r.size.height -= 2 * dy;
  if (r.size.width < 0 || r.size.height < 0) return Rect{};
  return r;
}

Rect Rect::integral() const {
  if (isEmpty()) return {};
  double x0 = std::floor(minX()), y0 = std::floor(minY());
  return {x0, y0, std::ceil(maxX()) - x0, std::ceil(maxY()) - y0};
}

bool Rect::contains(Point p) const {
  return !isEmpty() && p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY();
}

bool Rect::contains(const Rect& r) const {
  return !isEmpty() && !r.isEmpty() && r.minX() >= minX() && r.maxX() <= maxX() && r.minY() >= minY() &&
         r.maxY() <= maxY();
}

bool Rect::containsMouse(Point p, bool flipped) const {
  if (isEmpty() || p.x < minX() || p.x >= maxX()) return false;
  return flipped ? (p.y >= minY() && p.y < maxY()) : (p.y > minY() && p.y <= maxY());
}

bool Rect::intersects(const Rect& r) const { return !intersection(r).isEmpty(); }

Rect Rect::intersection(const Rect& r) const {
  if (isEmpty() || r.isEmpty()) return {};
  double x0 = std::max(minX(), r.minX()), x1 = std::min(maxX(), r.maxX());
  double y0 = std::max(minY(), r.minY()), y1 = std::min(maxY(), r.maxY());
  if (x1 <= x0 || y1 <= y0) return {};
  return {x0, y0, x1 - x0, y1 - y0};
}

Rect Rect::unionWith(const Rect& r) const {
  if (isEmpty()) return r.standardized();
  if (r.isEmpty()) return standardized();
  double x0 = std::min(minX(), r.minX()), x1 = std::max(maxX(), r.maxX());
  double y0 = std::min(minY(), r.minY()), y1 = std::max(maxY(), r.maxY());
  return {x0, y0, x1 - x0, y1 - y0};
}

AffineTransform AffineTransform::rotation(double radians) {
  double c = std::cos(radians), s = std::sin(radians);
  return {c, s, -s, c, 0, 0};
}

AffineTransform AffineTransform::then(const AffineTransform& n) const {
  return {a * n.a + b * n.c, a * n.b + b * n.d,          c * n.a + d * n.c,
          c * n.b + d * n.d, tx * n.a + ty * n.c + n.tx, tx * n.b + ty * n.d + n.ty};
}

AffineTransform AffineTransform::inverted() const {
  double det = a * d - b * c;
  if (det == 0) return *this;
  return {d / det, -b / det, -c / det, a / det, (c * ty - d * tx) / det, (b * tx - a * ty) / det};
}

Rect AffineTransform::apply(const Rect& r) const {
  Point p[4] = {apply(Point{r.minX(), r.minY()}), apply(Point{r.maxX(), r.minY()}), apply(Point{r.minX(), r.maxY()}),
                apply(Point{r.maxX(), r.maxY()})};
  double x0 = p[0].x, x1 = p[0].x, y0 = p[0].y, y1 = p[0].y;
  for (auto& q : p) {
    x0 = std::min(x0, q.x);
    x1 = std::max(x1, q.x);
    y0 = std::min(y0, q.y);
    y1 = std::max(y1, q.y);
  }
  return {x0, y0, x1 - x0, y1 - y0};
}

Transform3D Transform3D::translation(double x, double y, double z) {
  Transform3D t;
  t.m41 = x;
  t.m42 = y;
  t.m43 = z;
  return t;
}

Transform3D Transform3D::scale(double sx, double sy, double sz) {
  Transform3D t;
  t.m11 = sx;
  t.m22 = sy;
  t.m33 = sz;
  return t;
}

Transform3D Transform3D::rotation(double radians, double x, double y, double z) {
  double len = std::sqrt(x * x + y * y + z * z);
  if (len == 0) return {};
  x /= len;
  y /= len;
  z /= len;
  double c = std::cos(radians), s = std::sin(radians), t = 1 - c;
  Transform3D r;
  r.m11 = t * x * x + c;
  r.m12 = t * x * y + z * s;
  r.m13 = t * x * z - y * s;
  r.m21 = t * x * y - z * s;
  r.m22 = t * y * y + c;
  r.m23 = t * y * z + x * s;
  r.m31 = t * x * z + y * s;
  r.m32 = t * y * z - x * s;
  r.m33 = t * z * z + c;
  return r;
}

Transform3D Transform3D::fromAffine(const AffineTransform& a) {
  Transform3D t;
  t.m11 = a.a;
  t.m12 = a.b;
  t.m21 = a.c;
  t.m22 = a.d;
  t.m41 = a.tx;
  t.m42 = a.ty;
  return t;
}

bool Transform3D::isAffine() const {
  return m13 == 0 && m14 == 0 && m23 == 0 && m24 == 0 && m31 == 0 && m32 == 0 && m33 == 1 && m34 == 0 && m43 == 0 &&
         m44 == 1;
}

Transform3D Transform3D::then(const Transform3D& n) const {
  const double A[4][4] = {{m11, m12, m13, m14}, {m21, m22, m23, m24}, {m31, m32, m33, m34}, {m41, m42, m43, m44}};
  const double B[4][4] = {{n.m11, n.m12, n.m13, n.m14},
                          {n.m21, n.m22, n.m23, n.m24},
                          {n.m31, n.m32, n.m33, n.m34},
                          {n.m41, n.m42, n.m43, n.m44}};
  double C[4][4];
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      C[i][j] = 0;
      for (int k = 0; k < 4; ++k) C[i][j] += A[i][k] * B[k][j];
    }
  return {C[0][0], C[0][1], C[0][2], C[0][3], C[1][0], C[1][1], C[1][2], C[1][3],
          C[2][0], C[2][1], C[2][2], C[2][3], C[3][0], C[3][1], C[3][2], C[3][3]};
}

Point Transform3D::apply(Point p) const {
  double x = p.x * m11 + p.y * m21 + m41;
  double y = p.x * m12 + p.y * m22 + m42;
  double w = p.x * m14 + p.y * m24 + m44;
  if (w != 0 && w != 1) {
    x /= w;
    y /= w;
  }
  return {x, y};
}

namespace {
struct Decomposed {
  double tx, ty, angle, sx, sy, shear;
};
Decomposed decompose(const AffineTransform& m) {
  Decomposed d{};
  d.tx = m.tx;
  d.ty = m.ty;
  d.sx = std::sqrt(m.a * m.a + m.b * m.b);
  d.angle = std::atan2(m.b, m.a);
  if (d.sx == 0) {
    d.sy = std::sqrt(m.c * m.c + m.d * m.d);
    return d;
  }
  d.shear = (m.a * m.c + m.b * m.d) / d.sx;
  d.sy = (m.a * m.d - m.b * m.c) / d.sx;
  return d;
}
AffineTransform compose(const Decomposed& d) {
  // scale and shear in the layer's own axes, then the turn, then the move
  AffineTransform local{d.sx, 0, d.shear, d.sy, 0, 0};
  return local.then(AffineTransform::rotation(d.angle)).then(AffineTransform::translation(d.tx, d.ty));
}
double lerp(double a, double b, double t) { return a + (b - a) * t; }
}  // namespace

Transform3D interpolate(const Transform3D& from, const Transform3D& to, double t) {
  if (from.isAffine() && to.isAffine()) {
    Decomposed a = decompose(from.affine()), b = decompose(to.affine());
    Decomposed m{lerp(a.tx, b.tx, t), lerp(a.ty, b.ty, t), lerp(a.angle, b.angle, t),
                 lerp(a.sx, b.sx, t), lerp(a.sy, b.sy, t), lerp(a.shear, b.shear, t)};
    return Transform3D::fromAffine(compose(m));
  }
  const double* f = &from.m11;
  const double* g = &to.m11;
  Transform3D r;
  double* o = &r.m11;
  for (int i = 0; i < 16; ++i) o[i] = lerp(f[i], g[i], t);
  return r;
}

double TimingFunction::evaluate(double x) const {
  if (x <= 0) return 0;
  if (x >= 1) return 1;
  const double x1 = c_[0], y1 = c_[1], x2 = c_[2], y2 = c_[3];
  auto bez = [](double p1, double p2, double s) {
    double u = 1 - s;
    return 3 * u * u * s * p1 + 3 * u * s * s * p2 + s * s * s;
  };
  auto dbez = [](double p1, double p2, double s) {
    double u = 1 - s;
    return 3 * u * u * p1 + 6 * u * s * (p2 - p1) + 3 * s * s * (1 - p2);
  };
  // Newton from a good start, then bisection if it wanders.
  double s = x;
  for (int i = 0; i < 8; ++i) {
    double err = bez(x1, x2, s) - x;
    if (std::fabs(err) < 1e-12) return bez(y1, y2, s);
    double slope = dbez(x1, x2, s);
    if (std::fabs(slope) < 1e-9) break;
    s -= err / slope;
  }
  double lo = 0, hi = 1;
  s = x;
  for (int i = 0; i < 100; ++i) {
    double v = bez(x1, x2, s);
    if (std::fabs(v - x) < 1e-12) break;
    if (v < x)
      lo = s;
    else
      hi = s;
    s = (lo + hi) / 2;
  }
  return bez(y1, y2, s);
}

std::ostream& operator<<(std::ostream& os, const Point& p) { return os << "(" << p.x << ", " << p.y << ")"; }
std::ostream& operator<<(std::ostream& os, const Size& s) { return os << "(" << s.width << " x " << s.height << ")"; }
std::ostream& operator<<(std::ostream& os, const Rect& r) {
  return os << "(" << r.origin.x << ", " << r.origin.y << ", " << r.size.width << ", " << r.size.height << ")";
}
std::ostream& operator<<(std::ostream& os, const Transform3D& t) {
  const double* m = &t.m11;
  os << "[";
  for (int i = 0; i < 16; ++i) os << (i ? (i % 4 ? ", " : "; ") : "") << m[i];
  return os << "]";
}

}  // namespace ui
