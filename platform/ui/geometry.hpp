#pragma once
// Points, sizes and rectangles with the platform's semantics (a rectangle is
// empty when either side is not positive; containment is half-open), the
// affine and 3-D transforms of the layer model, and cubic-Bézier timing.

#include <array>
#include <cmath>
#include <ostream>

namespace ui {

struct Point {
  double x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

struct Size {
  double width = 0, height = 0;
  bool operator==(const Size&) const = default;
};

struct EdgeInsets {
  double top = 0, left = 0, bottom = 0, right = 0;
  bool operator==(const EdgeInsets&) const = default;
};

struct Rect {
  Point origin;
  Size size;

  Rect() = default;
  Rect(Point o, Size s) : origin(o), size(s) {}
  Rect(double x, double y, double w, double h) : origin{x, y}, size{w, h} {}
  static Rect zero() { return {}; }

  double minX() const { return std::fmin(origin.x, origin.x + size.width); }
  double maxX() const { return std::fmax(origin.x, origin.x + size.width); }
  double minY() const { return std::fmin(origin.y, origin.y + size.height); }
  double maxY() const { return std::fmax(origin.y, origin.y + size.height); }
  double midX() const { return origin.x + size.width / 2; }
  double midY() const { return origin.y + size.height / 2; }
  double width() const { return std::fabs(size.width); }
  double height() const { return std::fabs(size.height); }
  Point center() const { return {midX(), midY()}; }

  bool isEmpty() const { return !(size.width > 0) || !(size.height > 0); }
  Rect standardized() const { return {minX(), minY(), width(), height()}; }
  // Grows by negative amounts, shrinks by positive ones.
  Rect insetBy(double dx, double dy) const;
  Rect offsetBy(double dx, double dy) const { return {origin.x + dx, origin.y + dy, size.width, size.height}; }
  Rect integral() const;
  // [minX, maxX) × [minY, maxY)
  bool contains(Point p) const;
  bool contains(const Rect& r) const;
  // The mouse rule: in a flipped view the top edge belongs to the rectangle,
  // in an unflipped one the bottom edge does, so the visible top row counts.
  bool containsMouse(Point p, bool flipped) const;
  bool intersects(const Rect& r) const;
  Rect intersection(const Rect& r) const;  // zero rect when disjoint
  Rect unionWith(const Rect& r) const;

  bool operator==(const Rect&) const = default;
};

// [ a  b  0 ]
// [ c  d  0 ]   applied to row vectors: (x, y) -> (a x + c y + tx, b x + d y + ty)
// [ tx ty 1 ]
struct AffineTransform {
  double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;

  static AffineTransform identity() { return {}; }
  static AffineTransform translation(double x, double y) { return {1, 0, 0, 1, x, y}; }
  static AffineTransform scale(double sx, double sy) { return {sx, 0, 0, sy, 0, 0}; }
  static AffineTransform rotation(double radians);

  bool isIdentity() const { return *this == AffineTransform{}; }
  // This transform, then `next`.
  AffineTransform then(const AffineTransform& next) const;
  AffineTransform translated(double x, double y) const { return translation(x, y).then(*this); }
  AffineTransform scaled(double sx, double sy) const { return scale(sx, sy).then(*this); }
  AffineTransform rotated(double radians) const { return rotation(radians).then(*this); }
  AffineTransform inverted() const;  // itself when not invertible
  Point apply(Point p) const { return {a * p.x + c * p.y + tx, b * p.x + d * p.y + ty}; }
  Size apply(Size s) const { return {a * s.width + c * s.height, b * s.width + d * s.height}; }
  Rect apply(const Rect& r) const;  // bounding box of the transformed corners

  bool operator==(const AffineTransform&) const = default;
};

// 4×4, row vectors, as the layer model uses: p' = p · M.
struct Transform3D {
  double m11 = 1, m12 = 0, m13 = 0, m14 = 0;
  double m21 = 0, m22 = 1, m23 = 0, m24 = 0;
  double m31 = 0, m32 = 0, m33 = 1, m34 = 0;
  double m41 = 0, m42 = 0, m43 = 0, m44 = 1;

  static Transform3D identity() { return {}; }
  static Transform3D translation(double x, double y, double z = 0);
  static Transform3D scale(double sx, double sy, double sz = 1);
  static Transform3D rotation(double radians, double x, double y, double z);
  static Transform3D fromAffine(const AffineTransform& t);

  bool isIdentity() const { return *this == Transform3D{}; }
  bool isAffine() const;
  AffineTransform affine() const { return {m11, m12, m21, m22, m41, m42}; }
  // This transform, then `next`.
  Transform3D then(const Transform3D& next) const;
  // The platform's helpers: the operation first, then this transform.
  Transform3D translated(double x, double y, double z = 0) const { return translation(x, y, z).then(*this); }
  Transform3D scaled(double sx, double sy, double sz = 1) const { return scale(sx, sy, sz).then(*this); }
  Transform3D rotated(double radians, double x, double y, double z) const {
    return rotation(radians, x, y, z).then(*this);
  }
  Point apply(Point p) const;  // z = 0, with the perspective divide

  bool operator==(const Transform3D&) const = default;
};

// Interpolation between transforms the way the layer model does it: 2-D
// transforms are split into translation, rotation, scale and shear so that a
// turn stays a turn; anything else is interpolated element by element.
Transform3D interpolate(const Transform3D& from, const Transform3D& to, double progress);

// A cubic Bézier from (0, 0) to (1, 1) through two control points.
class TimingFunction {
 public:
  TimingFunction(double x1, double y1, double x2, double y2) : c_{x1, y1, x2, y2} {}
  static TimingFunction linear() { return {0, 0, 1, 1}; }
  static TimingFunction easeIn() { return {0.42, 0, 1, 1}; }
  static TimingFunction easeOut() { return {0, 0, 0.58, 1}; }
  static TimingFunction easeInEaseOut() { return {0.42, 0, 0.58, 1}; }
  // The platform's default curve for implicit animations.
  static TimingFunction standard() { return {0.25, 0.1, 0.25, 1}; }

  // Progress for an elapsed fraction; exact at 0 and 1, monotone x assumed.
  double evaluate(double fraction) const;
  const std::array<double, 4>& controlPoints() const { return c_; }
  bool operator==(const TimingFunction&) const = default;

 private:
  std::array<double, 4> c_;
};

std::ostream& operator<<(std::ostream& os, const Point& p);
std::ostream& operator<<(std::ostream& os, const Size& s);
std::ostream& operator<<(std::ostream& os, const Rect& r);
std::ostream& operator<<(std::ostream& os, const Transform3D& t);

}  // namespace ui
