#include "platform/ui/controls/slider.hpp"

#include <vector>

#include "platform/ui/test_support.hpp"

namespace ui {
namespace {

using testing::UiTest;

struct SliderTest : UiTest {
  std::shared_ptr<Window> window = Window::make({0, 0, 300, 200});
};

TEST_F(SliderTest, SlidersSnapToTickMarksAndReportWhileDragging) {
  auto slider = std::make_shared<Slider>(Rect{0, 0, 126, 26});
  window->contentView()->addSubview(slider);
  slider->setMaxValue(4);
  slider->setNumberOfTickMarks(5);
  slider->setAllowsTickMarkValuesOnly(true);
  slider->setContinuous(true);
  std::vector<long> values;
  slider->setAction([&] { values.push_back(slider->integerValue()); });
  slider->setDoubleValue(2.6);
  EXPECT_EQ(slider->doubleValue(), 3);
  slider->setDoubleValue(-5);
  EXPECT_EQ(slider->doubleValue(), 0);
  // The track runs from 13 to 113; each tick is 25 points apart.
  window->sendEvent(Event::mouse(EventType::leftMouseDown, {13, 10}));
  window->sendEvent(Event::mouse(EventType::leftMouseDragged, {40, 10}));
  window->sendEvent(Event::mouse(EventType::leftMouseDragged, {89, 10}));
  window->sendEvent(Event::mouse(EventType::leftMouseUp, {89, 10}));
  EXPECT_EQ(values, (std::vector<long>{1, 3, 3}));
  EXPECT_EQ(slider->tickMarkValue(4), 4);
  slider->setNumberOfTickMarks(1);
  EXPECT_EQ(slider->tickMarkValue(0), 2);
}

}  // namespace
}  // namespace ui
