#include "platform/ui/view.hpp"

#include "platform/ui/test_support.hpp"

namespace ui {
namespace {

using testing::Flipped;
using testing::UiTest;

struct ViewTest : UiTest {};

// A 200 × 100 window; content unflipped. Inside it, at (10, 20) size 100 × 50:
// an unflipped box and a flipped box; inside each, a child at (5, 5) size 20 × 10
// of the other orientation too.
TEST_F(ViewTest, ConvertsPointsBetweenFlippedAndUnflippedViews) {
  auto window = Window::make({0, 0, 200, 100});
  auto content = window->contentView();
  auto plain = std::make_shared<View>(Rect{10, 20, 100, 50});
  auto flipped = std::make_shared<Flipped>(Rect{10, 20, 100, 50});
  auto plainInFlipped = std::make_shared<View>(Rect{5, 5, 20, 10});
  auto flippedInFlipped = std::make_shared<Flipped>(Rect{5, 5, 20, 10});
  auto flippedInPlain = std::make_shared<Flipped>(Rect{5, 5, 20, 10});
  content->addSubview(plain);
  content->addSubview(flipped);
  flipped->addSubview(plainInFlipped);
  flipped->addSubview(flippedInFlipped);
  plain->addSubview(flippedInPlain);

  struct Case {
    const char* name;
    View* view;
    Point local;
    Point window;
  } cases[] = {
      {"unflipped origin", plain.get(), {0, 0}, {10, 20}},
      {"unflipped top left", plain.get(), {0, 50}, {10, 70}},
      {"flipped origin is its top left", flipped.get(), {0, 0}, {10, 70}},
      {"flipped bottom left", flipped.get(), {0, 50}, {10, 20}},
      {"flipped interior", flipped.get(), {30, 10}, {40, 60}},
      // child frame (5,5) in a flipped parent lies 5 below the parent's top
      {"flipped in flipped", flippedInFlipped.get(), {0, 0}, {15, 65}},
      {"unflipped in flipped: origin is its bottom left", plainInFlipped.get(), {0, 0}, {15, 55}},
      {"unflipped in flipped: top", plainInFlipped.get(), {0, 10}, {15, 65}},
      {"flipped in unflipped: origin is its top left", flippedInPlain.get(), {0, 0}, {15, 35}},
      {"flipped in unflipped: bottom", flippedInPlain.get(), {0, 10}, {15, 25}},
  };
  for (auto& c : cases) {
    Point w = c.view->convertPointTo(c.local, nullptr);
    EXPECT_NEAR(w.x, c.window.x, 1e-9) << c.name;
    EXPECT_NEAR(w.y, c.window.y, 1e-9) << c.name;
    Point back = c.view->convertPointFrom(c.window, nullptr);
    EXPECT_NEAR(back.x, c.local.x, 1e-9) << c.name;
    EXPECT_NEAR(back.y, c.local.y, 1e-9) << c.name;
  }
  // View to view, across orientations.
  Point p = flippedInPlain->convertPointTo({0, 0}, flipped.get());
  EXPECT_NEAR(p.x, 5, 1e-9);
  EXPECT_NEAR(p.y, 35, 1e-9);  // window y 35 is 35 below the flipped box's top at 70
  // Rectangles come back standardised.
  Rect r = flipped->convertRectTo({0, 0, 10, 10}, nullptr);
  EXPECT_EQ(r, Rect(10, 60, 10, 10));
}

TEST_F(ViewTest, BoundsOriginAndScaleShiftTheContent) {
  auto window = Window::make({0, 0, 200, 100});
  auto box = std::make_shared<Flipped>(Rect{0, 0, 100, 100});
  window->contentView()->addSubview(box);
  box->setBoundsOrigin({-100, 0});  // content pinned to the right, as an anchored surface does
  EXPECT_EQ(box->convertPointTo({-100, 0}, nullptr), (Point{0, 100}));
  box->setBoundsSize({50, 50});  // zoomed in two times
  Point p = box->convertPointTo({-75, 25}, nullptr);
  EXPECT_NEAR(p.x, 50, 1e-9);
  EXPECT_NEAR(p.y, 50, 1e-9);
}

struct HideRecorder : View {
  using View::View;
  std::vector<std::string>* log;
  std::string name;
  void viewDidHide() override { log->push_back(name + " hid"); }
  void viewDidUnhide() override { log->push_back(name + " unhid"); }
};

TEST_F(ViewTest, HiddenAncestorsHideDescendantsAndTellThemOnce) {
  std::vector<std::string> log;
  auto make = [&](std::string name) {
    auto v = std::make_shared<HideRecorder>(Rect{0, 0, 10, 10});
    v->log = &log;
    v->name = std::move(name);
    return v;
  };
  auto root = make("root"), child = make("child"), grandchild = make("grandchild"), own = make("own");
  root->addSubview(child);
  child->addSubview(grandchild);
  child->addSubview(own);
  own->setHidden(true);
  log.clear();

  root->setHidden(true);
  EXPECT_TRUE(grandchild->isHiddenOrHasHiddenAncestor());
  EXPECT_FALSE(grandchild->isHidden());
  EXPECT_EQ(log, (std::vector<std::string>{"root hid", "child hid", "grandchild hid"}));  // "own" was hidden already
  log.clear();
  child->setHidden(true);  // already hidden through root: nothing to tell
  EXPECT_TRUE(log.empty());
  root->setHidden(false);
  EXPECT_EQ(log, (std::vector<std::string>{"root unhid"}));
  EXPECT_TRUE(grandchild->isHiddenOrHasHiddenAncestor());
  log.clear();
  child->setHidden(false);
  EXPECT_EQ(log, (std::vector<std::string>{"child unhid", "grandchild unhid"}));
  EXPECT_TRUE(own->isHiddenOrHasHiddenAncestor());
}

TEST_F(ViewTest, SubviewsReorderAndMove) {
  auto parent = std::make_shared<View>(Rect{0, 0, 100, 100});
  auto a = std::make_shared<View>(), b = std::make_shared<View>(), c = std::make_shared<View>();
  parent->addSubview(a);
  parent->addSubview(b);
  parent->addSubview(c);
  using List = std::vector<std::shared_ptr<View>>;
  EXPECT_EQ(parent->subviews(), (List{a, b, c}));
  parent->addSubview(a);  // adding again brings it to the top
  EXPECT_EQ(parent->subviews(), (List{b, c, a}));
  parent->addSubview(a, WindowOrdering::below, b);
  EXPECT_EQ(parent->subviews(), (List{a, b, c}));
  parent->addSubview(c, WindowOrdering::above, a);
  EXPECT_EQ(parent->subviews(), (List{a, c, b}));
  parent->addSubview(b, WindowOrdering::below, nullptr);
  EXPECT_EQ(parent->subviews(), (List{b, a, c}));

  auto d = std::make_shared<View>();
  parent->setSubviews({c, d, a});
  EXPECT_EQ(parent->subviews(), (List{c, d, a}));
  EXPECT_EQ(b->superview(), nullptr);
  EXPECT_EQ(d->superview(), parent);

  auto other = std::make_shared<View>();
  other->addSubview(c);  // moves, leaving the old parent
  EXPECT_EQ(parent->subviews(), (List{d, a}));
  parent->addSubview(parent);  // never into itself
  other->addSubview(parent);
  parent->addSubview(other);  // nor into its own descendant
  EXPECT_EQ(other->superview(), nullptr);
}

TEST_F(ViewTest, HitTestingHonoursHiddenViewsOrderAndFlipping) {
  auto window = Window::make({0, 0, 200, 100});
  auto content = window->contentView();
  auto panel = std::make_shared<Flipped>(Rect{0, 0, 100, 100});
  auto back = std::make_shared<View>(Rect{0, 0, 50, 50});
  auto front = std::make_shared<View>(Rect{25, 0, 50, 50});
  content->addSubview(panel);
  panel->addSubview(back);
  panel->addSubview(front);
  // Window y 90 is 10 below the flipped panel's top.
  EXPECT_EQ(content->hitTest({30, 90}), front);
  EXPECT_EQ(content->hitTest({10, 90}), back);
  EXPECT_EQ(content->hitTest({10, 20}), panel);  // below both boxes
  front->setHidden(true);
  EXPECT_EQ(content->hitTest({30, 90}), back);
  panel->setHidden(true);
  EXPECT_EQ(content->hitTest({30, 90}), content);
  EXPECT_EQ(content->hitTest({300, 90}), nullptr);
}

struct AppearanceRecorder : View {
  using View::View;
  int changes = 0;
  void viewDidChangeEffectiveAppearance() override { ++changes; }
};

TEST_F(ViewTest, AppearanceIsInheritedAndChangesAreAnnounced) {
  auto window = Window::make({0, 0, 100, 100});
  auto outer = std::make_shared<AppearanceRecorder>();
  auto inner = std::make_shared<AppearanceRecorder>();
  outer->addSubview(inner);
  window->contentView()->addSubview(outer);
  EXPECT_FALSE(inner->effectiveAppearance().isDark());
  window->setAppearance(Appearance::darkAqua());
  EXPECT_TRUE(inner->effectiveAppearance().isDark());
  EXPECT_EQ(inner->changes, 1);
  inner->setAppearance(Appearance::darkAqua());  // same look: no change
  EXPECT_EQ(inner->changes, 1);
  outer->setAppearance(Appearance::aqua());
  EXPECT_EQ(outer->changes, 2);
  EXPECT_EQ(inner->changes, 1);  // keeps its own dark appearance
  EXPECT_TRUE(Appearance(AppearanceName::accessibilityHighContrastDarkAqua).isDark());
  EXPECT_FALSE(Appearance(AppearanceName::vibrantLight).isDark());
  Color dynamic = Color::dynamic([](const Appearance& a) { return a.isDark() ? Rgba{0, 0, 0, 1} : Rgba{1, 1, 1, 1}; });
  Rgba seen;
  inner->performWithEffectiveAppearance([&] { seen = dynamic.cgColor(); });
  EXPECT_EQ(seen, (Rgba{0, 0, 0, 1}));
  EXPECT_EQ(dynamic.cgColor(), (Rgba{1, 1, 1, 1}));  // outside, the default light
}

TEST_F(ViewTest, VisibleRectIsClippedByAncestors) {
  auto window = Window::make({0, 0, 100, 100});
  auto clip = std::make_shared<Flipped>(Rect{0, 0, 50, 50});
  auto big = std::make_shared<Flipped>(Rect{-10, 20, 100, 100});
  window->contentView()->addSubview(clip);
  clip->addSubview(big);
  EXPECT_EQ(big->visibleRect(), Rect(10, 0, 50, 30));
  big->setFrameOrigin({60, 0});
  EXPECT_TRUE(big->visibleRect().isEmpty());
}

TEST_F(ViewTest, LayerBackedViewsKeepTheirLayerInStep) {
  auto v = std::make_shared<View>(Rect{10, 20, 30, 40});
  v->setWantsLayer(true);
  ASSERT_TRUE(v->layer());
  EXPECT_EQ(v->layer()->frame(), Rect(10, 20, 30, 40));
  v->setFrameSize({60, 40});
  EXPECT_EQ(v->layer()->bounds(), Rect(0, 0, 60, 40));
  EXPECT_EQ(v->layer()->hostView(), v.get());
  EXPECT_FALSE(v->layer()->implicitAnimationsEnabled());
}

}  // namespace
}  // namespace ui
