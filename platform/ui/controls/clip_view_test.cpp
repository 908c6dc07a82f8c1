#include "platform/ui/controls/clip_view.hpp"

#include <vector>

#include "platform/ui/controls/scroll_view.hpp"
#include "platform/ui/test_support.hpp"

namespace ui {
namespace {

using testing::Flipped;
using testing::UiTest;

struct ClipViewTest : UiTest {
  std::shared_ptr<Window> window = Window::make({0, 0, 300, 200});
};

TEST_F(ClipViewTest, ClipViewsReportEveryScrollAndAutoscrollTowardADragOutside) {
  auto scroll = std::make_shared<ScrollView>(Rect{0, 0, 100, 60});
  auto doc = std::make_shared<Flipped>(Rect{0, 0, 100, 200});
  window->contentView()->addSubview(scroll);
  scroll->setDocumentView(doc);
  scroll->setFrameSize({100, 60});
  std::vector<Point> seen;
  auto observation =
      scroll->contentView()->observeBoundsChange([&] { seen.push_back(scroll->contentView()->bounds().origin); });
  scroll->contentView()->scrollToPoint({0, 30});
  scroll->contentView()->scrollToPoint({0, 30});  // not moved: not reported
  scroll->scrollWheel(Event::scroll({10, 10}, 0, -10, window));
  EXPECT_EQ(seen, (std::vector<Point>{{0, 30}, {0, 40}}));

  // The window is not flipped: y 5 lies below the scroll view's visible part.
  Event drag = Event::mouse(EventType::leftMouseDragged, {50, -5}, window);
  EXPECT_TRUE(doc->autoscroll(drag));
  EXPECT_EQ(scroll->contentView()->bounds().origin, (Point{0, 46}));
  EXPECT_FALSE(doc->autoscroll(Event::mouse(EventType::leftMouseDragged, {50, 30}, window)));  // inside
  EXPECT_TRUE(doc->autoscroll(Event::mouse(EventType::leftMouseDragged, {50, 70}, window)));
  EXPECT_EQ(scroll->contentView()->bounds().origin, (Point{0, 36}));
  scroll->contentView()->scrollToPoint({0, 140});
  EXPECT_FALSE(doc->autoscroll(Event::mouse(EventType::leftMouseDragged, {50, -5}, window)));  // at the end
  observation.cancel();
  scroll->contentView()->scrollToPoint({0, 0});
  EXPECT_EQ(seen.size(), 5u);
}

}  // namespace
}  // namespace ui
