#pragma once
// A vector path as data: moves, lines, cubic curves and closes. Arcs, ovals
// and rounded rectangles are turned into curves when they are added, so the
// drawing side only ever replays four kinds of element.

#include <optional>
#include <vector>

#include "platform/ui/geometry.hpp"

namespace ui {

class Path {
 public:
  enum class Op { move, line, curve, close };
  struct Element {
    Op op;
    Point points[3];  // move/line: [0]; curve: control 1, control 2, end
    bool operator==(const Element& o) const;
  };

  static Path rect(const Rect& r);
  static Path roundedRect(const Rect& r, double radiusX, double radiusY);
  // The corners of a rectangle, as bits, by its smaller or larger x and y.
  enum Corner : unsigned {
    minXMinYCorner = 1,
    maxXMinYCorner = 2,
    minXMaxYCorner = 4,
    maxXMaxYCorner = 8,
    allCorners = 15
  };
  // A rectangle whose listed corners are rounded with `radius`, the others square.
  static Path roundedCorners(const Rect& r, double radius, unsigned corners);
  static Path ellipse(const Rect& r);

  void moveTo(Point p);
  void lineTo(Point p);
  void curveTo(Point c1, Point c2, Point end);
  void close();
  void addRect(const Rect& r);
  void addRoundedRect(const Rect& r, double radiusX, double radiusY);
  void addRoundedCorners(const Rect& r, double radius, unsigned corners);
  void addEllipse(const Rect& r);
  // Angles in radians from the positive x axis; `clockwise` means the angle
  // decreases along the arc, as the platform's path calls define it. Starts
  // with a line from the current point, or a move when there is none.
  void addArc(Point center, double radius, double startAngle, double endAngle, bool clockwise);

  bool isEmpty() const { return elements_.empty(); }
  const std::vector<Element>& elements() const { return elements_; }
  std::optional<Point> currentPoint() const;
  // Bounds of every point, control points included.
  Rect boundingBox() const;
  Path transformed(const AffineTransform& t) const;

  bool operator==(const Path& o) const { return elements_ == o.elements_; }

 private:
  std::vector<Element> elements_;
};

}  // namespace ui
