#include "platform/ui/controls/progress_indicator.hpp"

#include "platform/ui/test_support.hpp"

namespace ui {
namespace {

using testing::UiTest;

struct ProgressIndicatorTest : UiTest {};

TEST_F(ProgressIndicatorTest, ProgressIndicatorsShowNothingWhenStoppedUnlessAsked) {
  ProgressIndicator spinner;
  spinner.setStyle(ProgressIndicatorStyle::spinning);
  spinner.setDisplayedWhenStopped(false);
  EXPECT_FALSE(spinner.isShowing());
  spinner.startAnimation();
  EXPECT_TRUE(spinner.isShowing());
  spinner.stopAnimation();
  EXPECT_FALSE(spinner.isAnimating());
}

}  // namespace
}  // namespace ui
