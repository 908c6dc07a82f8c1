#include "platform/ui/geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/ui/path.hpp"

namespace ui {
namespace {

TEST(Rect, EmptinessContainmentAndIntersection) {
  EXPECT_TRUE(Rect(0, 0, 0, 10).isEmpty());
  EXPECT_TRUE(Rect(0, 0, 10, -1).isEmpty());
  EXPECT_FALSE(Rect(0, 0, 1, 1).isEmpty());

  Rect r(10, 20, 30, 40);
  struct Case {
    Point p;
    bool contains, mouseFlipped, mouseUnflipped;
  } cases[] = {
      {{10, 20}, true, true, false},  // the min corner: in flipped, not in unflipped (bottom edge excluded)
      {{39.9, 59.9}, true, true, true},  {{40, 30}, false, false, false},  // right edge never
      {{20, 60}, false, false, true},                                      // top edge of an unflipped view counts
      {{9.99, 30}, false, false, false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(r.contains(c.p), c.contains) << c.p;
    EXPECT_EQ(r.containsMouse(c.p, true), c.mouseFlipped) << c.p;
    EXPECT_EQ(r.containsMouse(c.p, false), c.mouseUnflipped) << c.p;
  }
  EXPECT_EQ(r.intersection(Rect(30, 50, 100, 100)), Rect(30, 50, 10, 10));
  EXPECT_TRUE(r.intersection(Rect(40, 20, 5, 5)).isEmpty());  // touching edges do not intersect
  EXPECT_EQ(r.unionWith(Rect()), r);
  EXPECT_EQ(r.insetBy(5, 10), Rect(15, 30, 20, 20));
  EXPECT_EQ(r.insetBy(-1, -1), Rect(9, 19, 32, 42));
  EXPECT_EQ(Rect(0.5, 0.2, 1, 1).integral(), Rect(0, 0, 2, 2));
}

TEST(Transform, AffineAndThreeDimensionalAgree) {
  auto a = AffineTransform::translation(5, 0).then(AffineTransform::scale(2, 3));
  Point p = a.apply(Point{1, 1});
  EXPECT_DOUBLE_EQ(p.x, 12);
  EXPECT_DOUBLE_EQ(p.y, 3);
  auto t = Transform3D::translation(5, 0).then(Transform3D::scale(2, 3));
  Point q = t.apply(Point{1, 1});
  EXPECT_DOUBLE_EQ(q.x, 12);
  EXPECT_DOUBLE_EQ(q.y, 3);
  EXPECT_EQ(Transform3D::fromAffine(a), t);
  auto inv = a.inverted();
  Point back = inv.apply(p);
  EXPECT_NEAR(back.x, 1, 1e-12);
  EXPECT_NEAR(back.y, 1, 1e-12);
  // The platform helper applies its operation first.
  EXPECT_EQ(Transform3D::scale(2, 2).translated(1, 0), Transform3D::translation(1, 0).then(Transform3D::scale(2, 2)));
}

TEST(Transform, InterpolatingATurnKeepsItATurn) {
  auto from = Transform3D::identity();
  auto to = Transform3D::rotation(M_PI / 2, 0, 0, 1);
  auto mid = interpolate(from, to, 0.5);
  EXPECT_NEAR(mid.m11, std::cos(M_PI / 4), 1e-9);
  EXPECT_NEAR(mid.m12, std::sin(M_PI / 4), 1e-9);
  EXPECT_NEAR(std::hypot(mid.m11, mid.m12), 1, 1e-9);
  // Scale and lift: exact halfway values.
  auto lifted =
      Transform3D::translation(-10, -20).then(Transform3D::scale(0.96, 0.5)).then(Transform3D::translation(10, 23));
  auto half = interpolate(lifted, Transform3D::identity(), 0.5);
  EXPECT_NEAR(half.m11, 0.98, 1e-12);
  EXPECT_NEAR(half.m22, 0.75, 1e-12);
  EXPECT_NEAR(half.m41, lifted.m41 / 2, 1e-12);
}

TEST(TimingFunction, EndpointsAndKnownCurves) {
  auto linear = TimingFunction::linear();
  for (double x : {0.0, 0.1, 0.5, 0.93, 1.0}) EXPECT_NEAR(linear.evaluate(x), x, 1e-9);
  TimingFunction standard(0.4, 0, 0.2, 1);
  EXPECT_EQ(standard.evaluate(0), 0);
  EXPECT_EQ(standard.evaluate(1), 1);
  EXPECT_EQ(standard.evaluate(-3), 0);
  EXPECT_EQ(standard.evaluate(7), 1);
  // Symmetric ease-in-out passes through its middle.
  EXPECT_NEAR(TimingFunction::easeInEaseOut().evaluate(0.5), 0.5, 1e-9);
  // Monotone and ahead of linear for an ease-out curve.
  double last = 0;
  for (int i = 1; i < 100; ++i) {
    double v = standard.evaluate(i / 100.0);
    EXPECT_GE(v, last);
    last = v;
  }
  EXPECT_GT(standard.evaluate(0.5), 0.5);
  // A curve that overshoots x stays solvable.
  TimingFunction odd(0.25, 1.0, 0.5, 1.0);
  EXPECT_GT(odd.evaluate(0.3), 0.3);
  EXPECT_LE(odd.evaluate(0.999), 1.0 + 1e-9);
}

TEST(Path, ArcsFollowTheClockwiseFlag) {
  // Counter-clockwise from the top of a circle all the way round.
  Path ring;
  ring.addArc({12, 12}, 9, -M_PI / 2, 3 * M_PI / 2, false);
  auto box = ring.boundingBox();
  EXPECT_NEAR(box.minX(), 3, 0.6);
  EXPECT_NEAR(box.maxX(), 21, 0.6);
  ASSERT_TRUE(ring.currentPoint());
  EXPECT_NEAR(ring.currentPoint()->x, 12, 1e-9);
  EXPECT_NEAR(ring.currentPoint()->y, 3, 1e-9);
  // Three quarters, angle decreasing: ends at angle −2π, i.e. on the right.
  Path three;
  three.addArc({12, 12}, 9, -M_PI / 2, -2 * M_PI, true);
  EXPECT_NEAR(three.currentPoint()->x, 21, 1e-9);
  EXPECT_NEAR(three.currentPoint()->y, 12, 1e-9);
  EXPECT_EQ(three.elements().size(), 4u);                     // a move and three quarter curves
  auto rounded = Path::roundedRect(Rect(0, 0, 10, 4), 9, 9);  // radius clamped to half the side
  EXPECT_EQ(rounded.boundingBox(), Rect(0, 0, 10, 4));
  // Some corners only: a curve for each rounded one, a sharp turn elsewhere.
  EXPECT_EQ(Path::roundedCorners(Rect(0, 0, 10, 4), 2, Path::allCorners), Path::roundedRect(Rect(0, 0, 10, 4), 2, 2));
  auto one = Path::roundedCorners(Rect(0, 0, 10, 4), 2, Path::minXMinYCorner);
  EXPECT_EQ(one.boundingBox(), Rect(0, 0, 10, 4));
  std::vector<Point> corners;
  int curves = 0;
  for (const auto& e : one.elements()) {
    curves += e.op == Path::Op::curve;
    if (e.op == Path::Op::line) corners.push_back(e.points[0]);
  }
  EXPECT_EQ(curves, 1);
  EXPECT_EQ(corners, (std::vector<Point>{{10, 0}, {10, 4}, {0, 4}, {0, 2}}));
  EXPECT_EQ(one.elements().front().points[0], (Point{2, 0}));
  EXPECT_EQ(Path::roundedCorners(Rect(0, 0, 10, 4), 2, 0), Path::rect(Rect(0, 0, 10, 4)));
}

}  // namespace
}  // namespace ui
