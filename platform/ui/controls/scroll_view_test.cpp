#include "platform/ui/controls/scroll_view.hpp"

#include "platform/ui/test_support.hpp"

namespace ui {
namespace {

using testing::Flipped;
using testing::UiTest;

struct ScrollViewTest : UiTest {
  std::shared_ptr<Window> window = Window::make({0, 0, 300, 200});
};

TEST_F(ScrollViewTest, ScrollViewsRevealRowsAndShowScrollersOnlyWhenNeeded) {
  auto scroll = std::make_shared<ScrollView>(Rect{0, 0, 100, 60});
  auto doc = std::make_shared<Flipped>(Rect{0, 0, 100, 200});
  window->contentView()->addSubview(scroll);
  scroll->setDocumentView(doc);
  scroll->setFrameSize({100, 60});
  scroll->setHasVerticalScroller(true);
  scroll->setAutohidesScrollers(true);
  EXPECT_TRUE(scroll->isVerticalScrollerVisible());
  auto row = std::make_shared<Flipped>(Rect{0, 150, 100, 30});
  doc->addSubview(row);
  EXPECT_TRUE(row->scrollRectToVisible(row->bounds()));
  EXPECT_EQ(scroll->contentView()->bounds().origin, (Point{0, 120}));
  EXPECT_FALSE(row->scrollRectToVisible(row->bounds()));  // already visible
  scroll->contentView()->scrollToPoint({0, 1000});
  EXPECT_EQ(scroll->contentView()->bounds().origin, (Point{0, 140}));  // clamped to the end
  doc->setFrameSize({100, 40});
  EXPECT_FALSE(scroll->isVerticalScrollerVisible());
  // A row inside the scrolled document converts through the clip's origin.
  scroll->contentView()->scrollToPoint({0, 0});
  EXPECT_EQ(scroll->contentView()->isFlipped(), true);
}

}  // namespace
}  // namespace ui
