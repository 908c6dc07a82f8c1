#include "platform/ui/view_animation.hpp"

#include <gtest/gtest.h>

#include "platform/ui/test_support.hpp"
#include "platform/ui/tree_dump.hpp"
#include "platform/ui/view.hpp"

namespace ui {
namespace {

struct ViewAnimation : testing::UiTest {};

TEST_F(ViewAnimation, AFrameSetThroughTheAnimatorLandsAtOnceAndRecordsTheMotion) {
  auto view = std::make_shared<View>(Rect{{0, 0}, {100, 0}});
  int completions = 0;
  AnimationContext::runAnimationGroup(
      [&](AnimationContext& context) {
        context.duration = 0.2;
        context.timingFunction = TimingFunction(0, 0, 0.2, 1);
        view->animator().setFrame({{0, 10}, {100, 40}});
      },
      [&] { ++completions; });
  EXPECT_EQ(view->frame(), (Rect{{0, 10}, {100, 40}}));
  auto dump = dumpView(*view, 100.1);
  ASSERT_TRUE(dump.contains("frameAnimation")) << dump;
  EXPECT_EQ(dump["frameAnimation"]["from"], nlohmann::json::parse("[0,0,100,0]"));
  EXPECT_EQ(dump["frameAnimation"]["to"], nlohmann::json::parse("[0,10,100,40]"));
  EXPECT_EQ(dump["frameAnimation"]["duration"], 0.2);
  EXPECT_EQ(dump["frameAnimation"]["curve"], nlohmann::json::parse("[0,0,0.2,1]"));
  // Half way in time the curve is well past half way in value.
  double y = dump["frameAnimation"]["presentation"][1];
  EXPECT_GT(y, 5);
  EXPECT_LT(y, 10);
  EXPECT_FALSE(dumpView(*view, 100.2).contains("frameAnimation"));

  advance(0.15);
  EXPECT_EQ(completions, 0);
  advance(0.06);
  EXPECT_EQ(completions, 1);
}

TEST_F(ViewAnimation, WithoutAGroupOrAChangeNothingIsRecordedAndTheCompletionRunsNextTurn) {
  auto view = std::make_shared<View>(Rect{{0, 0}, {10, 10}});
  view->animator().setFrame({{5, 5}, {10, 10}});  // outside a group: plain
  EXPECT_EQ(view->frame(), (Rect{{5, 5}, {10, 10}}));
  EXPECT_FALSE(view->frameAnimation());
  int completions = 0;
  AnimationContext::runAnimationGroup(
      [&](AnimationContext& context) {
        context.duration = 1;
        view->animator().setFrame(view->frame());
      },
      [&] { ++completions; });
  EXPECT_FALSE(view->frameAnimation());
  EXPECT_EQ(completions, 0);
  queue.runTurn();
  EXPECT_EQ(completions, 1);
}

TEST_F(ViewAnimation, AFrameSetDirectlyToAnotherValueEndsTheRecord) {
  auto view = std::make_shared<View>(Rect{{0, 0}, {10, 10}});
  AnimationContext::runAnimationGroup([&](AnimationContext& context) {
    context.duration = 1;
    view->animator().setFrame({{0, 0}, {10, 50}});
  });
  ASSERT_TRUE(view->frameAnimation());
  view->setFrame({{0, 0}, {10, 50}});
  EXPECT_TRUE(view->frameAnimation());
  view->setFrame({{0, 0}, {10, 20}});
  EXPECT_FALSE(view->frameAnimation());
}

TEST(ViewDump, AccessibilityValueHelpAndExpandedFlag) {
  View view;
  EXPECT_FALSE(dumpView(view, 0).contains("value"));
  view.setAccessibilityValue(true);
  view.setAccessibilityHelp("More");
  view.setAccessibilityExpanded(true);
  auto dump = dumpView(view, 0);
  EXPECT_EQ(dump["value"], true);
  EXPECT_EQ(dump["help"], "More");
  EXPECT_EQ(dump["expanded"], true);
  view.setAccessibilityValue(std::string("x"));
  EXPECT_EQ(dumpView(view, 0)["value"], "x");
}

}  // namespace
}  // namespace ui
