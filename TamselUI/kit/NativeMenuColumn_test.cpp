#include "TamselUI/kit/NativeMenuColumn.hpp"

#include <gtest/gtest.h>

#include "TamselUI/kit/NativeControls_test_support.hpp"

namespace tamsel_ui {
namespace {

struct MenuColumn : testing::KitTest {
  std::shared_ptr<NativeMenuColumn> column = NativeMenuColumn::make();
};

TEST_F(MenuColumn, AnEmptyPassKeepsSixPointsAboveAndBelow) {
  column->reset();
  column->finish(400);
  EXPECT_EQ(column->contentHeight(), 12);
  EXPECT_EQ(column->frame().size, (ui::Size{236, 14}));
  column->resize(10);
  EXPECT_EQ(column->frame().size.height, 10);
}

TEST_F(MenuColumn, ThePassLaysOutItsCallsTopToBottom) {
  column->reset(300);
  auto a = column->row("Open", "settings");
  column->label("Section");
  column->separator();
  column->gap(4);
  auto slider = column->control<NativeFlippedView>("slider", 20, [] { return std::make_shared<NativeFlippedView>(); });
  column->note("A note");
  column->finish(1000);
  EXPECT_EQ(a->frame(), (ui::Rect{6, 6, 286, 30}));
  auto label = std::dynamic_pointer_cast<NativeMenuLabel>(column->content()->subviews()[1]);
  ASSERT_TRUE(label);
  EXPECT_EQ(label->frame(), (ui::Rect{14, 36 + 6, 270, 14}));
  EXPECT_EQ(column->content()->subviews()[2]->frame(), (ui::Rect{0, 62 + 6, 298, 1}));
  EXPECT_EQ(slider->frame(), (ui::Rect{12, 75 + 4, 300 - 2 - 24, 20}));
  auto note = std::dynamic_pointer_cast<NativeMenuNote>(column->content()->subviews()[4]);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->frame().origin, (ui::Point{14, 99 + 6}));
  EXPECT_EQ(note->frame().size.height, note->height(270));
  EXPECT_EQ(column->contentHeight(), 99 + note->height(270) + 12 + 6);
  EXPECT_EQ(column->frame().size.width, 300);
  EXPECT_EQ(column->menuRows(), std::vector<std::shared_ptr<NativeMenuRow>>{a});
  EXPECT_FALSE(column->scroll()->hasVerticalScroller());
}

TEST_F(MenuColumn, TallContentScrollsWithinMaxHeight) {
  column->reset();
  for (int i = 0; i < 10; ++i) column->row("Row " + std::to_string(i));
  column->finish(100);
  EXPECT_EQ(column->frame().size.height, 100);
  EXPECT_EQ(column->content()->frame().size.height, 312);
  EXPECT_TRUE(column->scroll()->hasVerticalScroller());
}

TEST_F(MenuColumn, RepeatedTitlesAreTwoViewsAndPassesReuseThem) {
  column->reset();
  auto a = column->row("Work");
  auto b = column->row("Work");
  column->separator();
  column->separator();
  column->finish(400);
  EXPECT_NE(a, b);
  EXPECT_EQ(column->content()->subviews().size(), 4u);
  column->reset();
  auto again = column->row("Work");
  column->finish(400);
  EXPECT_EQ(again, a);
  EXPECT_EQ(column->content()->subviews(), std::vector<std::shared_ptr<ui::View>>{a});
  column->removeAll();
  EXPECT_TRUE(column->content()->subviews().empty());
  column->reset();
  EXPECT_NE(column->row("Work"), a);
  column->finish(400);
}

TEST_F(MenuColumn, RendersRowsLabelsNotesAndRules) {
  column->reset(180);
  column->label("RECENT");
  column->row("History", "history");
  column->separator();
  column->note("Syncing is paused for this profile until you sign in again.");
  column->finish(300);
  openWindow({200, column->frame().size.height + 20});
  column->setFrameOrigin({10, 10});
  root->addSubview(column);
  expectGolden(*render(), "menu-column.png");
}

}  // namespace
}  // namespace tamsel_ui
