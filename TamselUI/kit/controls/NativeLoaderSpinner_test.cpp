#include "TamselUI/kit/controls/NativeLoaderSpinner.hpp"

#include <gtest/gtest.h>

#include <numbers>

#include "TamselUI/kit/NativeControls_test_support.hpp"
#include "TamselUI/kit/NativePalette.hpp"
#include "platform/ui/graphics_context.hpp"

namespace tamsel_ui {
namespace {

using nlohmann::json;
using testing::KitTest;

json rgba(const ui::Rgba& c) { return ui::toJson(c); }
json rgba(const ui::Color& c, const ui::Appearance& a) { return ui::toJson(c.resolved(a)); }

struct NativeLoaderSpinnerTest : KitTest {
  std::shared_ptr<NativeLoaderSpinner> spinner = std::make_shared<NativeLoaderSpinner>(tamselForeground());
  void place(double width) {
    spinner->setFrame({10, 10, width, width});
    if (!spinner->superview()) root->addSubview(spinner);
    window->layoutIfNeeded();
  }
  int ringInk(std::optional<double> time = std::nullopt) { return ink(*render(time), {0, 0, 200, 100}); }
};

TEST_F(NativeLoaderSpinnerTest, TheRingScalesWithTheWidth) {
  struct Case {
    double width;
    ui::Point start, end;
    double line;
  } cases[] = {{24, {12, 3}, {21, 12}, 2}, {12, {6, 1.5}, {10.5, 6}, 1}};
  for (const auto& c : cases) {
    place(c.width);
    const auto& path = spinner->shape()->path();
    ASSERT_TRUE(path) << c.width;
    // From the top, anticlockwise on screen round to the right: radius 9 units.
    EXPECT_EQ(path->elements().front().points[0], c.start) << c.width;
    ui::Point end = path->elements().back().points[2];
    EXPECT_NEAR(end.x, c.end.x, 1e-9) << c.width;
    EXPECT_NEAR(end.y, c.end.y, 1e-9) << c.width;
    EXPECT_EQ(spinner->shape()->lineWidth(), c.line) << c.width;
    EXPECT_EQ(spinner->shape()->frame(), (ui::Rect{0, 0, c.width, c.width}));
  }
  EXPECT_EQ(spinner->shape()->lineCap(), ui::LineCap::round);
  EXPECT_FALSE(spinner->shape()->fillColor());
}

TEST_F(NativeLoaderSpinnerTest, AQuickShowAndHideNeverShowsTheRing) {
  place(24);
  double t0 = clock->now();
  EXPECT_EQ(spinner->shape()->animationKeys(), (std::vector<std::string>{"reveal", "turn"}));
  EXPECT_EQ(ringInk(t0), 0);
  EXPECT_EQ(ringInk(t0 + 0.1), 0);
  advance(0.1);
  spinner->setHidden(true);
  EXPECT_TRUE(spinner->shape()->animationKeys().empty());
  EXPECT_EQ(ringInk(), 0);
  advance(0.5);
  spinner->setHidden(false);  // a new start: the delay again
  double t1 = clock->now();
  EXPECT_EQ(ringInk(t1 + 0.1), 0);
  EXPECT_GT(ringInk(t1 + 0.2), 20);
  // Hidden through an ancestor, or out of the window, it stops as well.
  root->setHidden(true);
  EXPECT_TRUE(spinner->shape()->animationKeys().empty());
  root->setHidden(false);
  EXPECT_EQ(spinner->shape()->animationKeys().size(), 2u);
  spinner->removeFromSuperview();
  EXPECT_TRUE(spinner->shape()->animationKeys().empty());
}

TEST_F(NativeLoaderSpinnerTest, UnhidingARunningSpinnerDoesNotRestartIt) {
  place(24);
  double begun = spinner->shape()->animation("reveal")->beginTime;
  advance(0.5);
  spinner->setHidden(false);
  EXPECT_EQ(spinner->shape()->animation("reveal")->beginTime, begun);
  auto turn = std::dynamic_pointer_cast<const ui::BasicAnimation>(spinner->shape()->animation("turn"));
  ASSERT_TRUE(turn && turn->byValue);
  EXPECT_NEAR(std::get<double>(*turn->byValue), 2 * std::numbers::pi, 1e-12);  // clockwise in a flipped view
  EXPECT_EQ(turn->duration, 1);
  EXPECT_TRUE(std::isinf(turn->repeatCount));
}

TEST_F(NativeLoaderSpinnerTest, ReducedMotionRevealsWithoutTurningAndTintRecolours) {
  ui::Application::shared().setAccessibilityDisplayShouldReduceMotion(true);
  place(24);
  EXPECT_EQ(spinner->shape()->animationKeys(), (std::vector<std::string>{"reveal"}));
  EXPECT_GT(ringInk(clock->now() + 0.2), 20);
  EXPECT_EQ(rgba(*spinner->shape()->strokeColor()), rgba(tamselForeground(), ui::Appearance::aqua()));
  window->setAppearance(ui::Appearance::darkAqua());
  EXPECT_EQ(rgba(*spinner->shape()->strokeColor()), rgba(tamselForeground(), ui::Appearance::darkAqua()));
  spinner->setTint(ui::Color::systemBlue());
  EXPECT_EQ(rgba(*spinner->shape()->strokeColor()), rgba(ui::Color::systemBlue(), ui::Appearance::darkAqua()));
  EXPECT_EQ(spinner->shape()->animationKeys(), (std::vector<std::string>{"reveal"}));
}

}  // namespace
}  // namespace tamsel_ui
