#include "platform/ui/controls/image_view.hpp"

#include "platform/ui/test_support.hpp"

namespace ui {
namespace {

using testing::UiTest;

struct ImageViewTest : UiTest {};

TEST_F(ImageViewTest, ImageViewScalingRules) {
  auto view = std::make_shared<ImageView>(Rect{0, 0, 20, 10});
  auto image = std::make_shared<Image>(Size{40, 40});
  view->setImage(image);
  struct Case {
    ImageScaling scaling;
    Rect expected;
  } cases[] = {
      {ImageScaling::proportionallyUpOrDown, {5, 0, 10, 10}},
      {ImageScaling::proportionallyDown, {5, 0, 10, 10}},
      {ImageScaling::axesIndependently, {0, 0, 20, 10}},
      {ImageScaling::none, {-10, -15, 40, 40}},
  };
  for (auto& c : cases) {
    view->setImageScaling(c.scaling);
    EXPECT_EQ(view->imageRect(), c.expected) << static_cast<int>(c.scaling);
  }
  view->setImage(std::make_shared<Image>(Size{4, 2}));
  view->setImageScaling(ImageScaling::proportionallyDown);
  EXPECT_EQ(view->imageRect(), Rect(8, 4, 4, 2));  // never scaled up
  view->setImageScaling(ImageScaling::proportionallyUpOrDown);
  EXPECT_EQ(view->imageRect(), Rect(0, 0, 20, 10));
}

}  // namespace
}  // namespace ui
