#include "TamselUI/kit/controls/NativeScale.hpp"

#include <gtest/gtest.h>

#include "TamselUI/kit/NativeControls_test_support.hpp"
#include "TamselUI/kit/NativePalette.hpp"
#include "TamselUI/kit/NativeSurface.hpp"
#include "platform/ui/graphics_context.hpp"

namespace tamsel_ui {
namespace {

using testing::KitTest;

struct NativeScaleTest : KitTest {
  std::shared_ptr<NativeFlippedView> view = std::make_shared<NativeFlippedView>(ui::Rect{10, 10, 100, 40});
  void SetUp() override {
    KitTest::SetUp();
    view->setWantsLayer(true);
    root->addSubview(view);
  }
  std::shared_ptr<const ui::BasicAnimation> scaleAnimation() {
    return std::dynamic_pointer_cast<const ui::BasicAnimation>(view->layer()->animation("nativeScale"));
  }
};

TEST_F(NativeScaleTest, ScalingANeverScaledViewToOneRecordsNothing) {
  NativeScale::set(*view, 1, 0.1, nativeStandardCurve());
  EXPECT_TRUE(view->layer()->animationKeys().empty());
  auto bare = std::make_shared<NativeFlippedView>();  // no layer: ignored
  NativeScale::set(*bare, 0.5, 0.1, nativeStandardCurve());
  EXPECT_FALSE(bare->layer());
}

TEST_F(NativeScaleTest, ASecondCallStartsFromThePresentationAndTheReturnToOneIsRemoved) {
  NativeScale::set(*view, 0.5, 1, ui::TimingFunction::linear());
  auto shrink = scaleAnimation();
  ASSERT_TRUE(shrink);
  EXPECT_EQ(shrink->fillMode, ui::FillMode::forwards);
  EXPECT_FALSE(shrink->removedOnCompletion);
  EXPECT_TRUE(view->layer()->transform().isIdentity());  // the model never changes
  advance(0.5);
  ui::Transform3D halfway = view->layer()->presentation()->transform();
  EXPECT_NEAR(halfway.m11, 0.75, 1e-9);
  NativeScale::set(*view, 1, 1, ui::TimingFunction::linear());
  auto back = scaleAnimation();
  ASSERT_TRUE(back && back->fromValue);
  EXPECT_EQ(ui::toJson(*back->fromValue), ui::toJson(halfway));
  // At its start, what shows is where the shrink had got to: no jump.
  auto dump = ui::dumpView(*view);
  EXPECT_EQ(dump["layer"]["animations"][0]["presentation"]["transform"], ui::toJson(halfway));
  EXPECT_TRUE(back->removedOnCompletion);
  advance(1.01);
  EXPECT_TRUE(view->layer()->animationKeys().empty());
}

TEST_F(NativeScaleTest, ReduceMotionRemovesTheAnimation) {
  NativeScale::set(*view, 0.5, 1, nativeStandardCurve());
  ASSERT_TRUE(scaleAnimation());
  ui::Application::shared().setAccessibilityDisplayShouldReduceMotion(true);
  NativeScale::set(*view, 0.5, 1, nativeStandardCurve());
  EXPECT_TRUE(view->layer()->animationKeys().empty());
  EXPECT_TRUE(view->layer()->presentation()->transform().isIdentity());
}

TEST_F(NativeScaleTest, AnOffCentreAnchorStillScalesAboutTheVisualCentre) {
  view->layer()->setAnchorPoint({0, 0});
  NativeScale::set(*view, 0.5, 1, nativeStandardCurve());
  auto to = std::get<ui::Transform3D>(*scaleAnimation()->toValue);
  // Relative to the anchor (the top left), the centre is (50, 20).
  EXPECT_EQ(to.apply({50, 20}), (ui::Point{50, 20}));
  EXPECT_EQ(to.apply({0, 0}), (ui::Point{25, 10}));
  view->layer()->setAnchorPoint({0.5, 0.5});
  NativeScale::set(*view, 0.5, 1, nativeStandardCurve());
  EXPECT_EQ(std::get<ui::Transform3D>(*scaleAnimation()->toValue), ui::Transform3D::scale(0.5, 0.5, 1));
}

// Text

}  // namespace
}  // namespace tamsel_ui
