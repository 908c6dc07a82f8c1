#include "TamselUI/surfaces/split-view-menu/NativeRoute_ui_split_view_menu.hpp"

#include <gtest/gtest.h>

#include "TamselUI/kit/NativeIcons.hpp"
#include "TamselUI/kit/NativeSurface_test_support.hpp"

namespace tamsel_ui {
namespace {

using testing::json;

std::string snapshot(bool even, const std::string& left = R"({"title":"A"})",
                     const std::string& right = R"({"title":"B","faviconUrl":"f.png"})") {
  return R"({"phase":"open","generation":4,"native":{"even":)" + std::string(even ? "true" : "false") + R"(,"left":)" +
         left + R"(,"right":)" + right + "}}";
}

struct SplitView : testing::SurfaceTest {
  std::shared_ptr<NativeRoute_ui_split_view_menu> menu;

  void SetUp() override {
    SurfaceTest::SetUp();
    images["f.png"] = testing::pngOf(32, 32, 0xFF2060C0);
    menu = open<NativeRoute_ui_split_view_menu>("/ui/split-view-menu", {240, 231});
    ASSERT_TRUE(menu);
    present();
    ASSERT_TRUE(controller->focus());
    takeCommands();
  }
  void show(const std::string& body) { state("ui.splitViewMenu", "w1", body); }
};

TEST_F(SplitView, ArrowsSkipTheDisabledResizeAndRowsSendTheirAction) {
  show(snapshot(true));
  takeCommands();
  EXPECT_FALSE(menu->row(1)->isEnabled());
  key(ui::keys::downArrow);
  EXPECT_EQ(menu->keyboardRow(), menu->row(0));
  key(ui::keys::downArrow);
  EXPECT_EQ(menu->keyboardRow(), menu->row(2));
  key(ui::keys::upArrow);
  key(ui::keys::upArrow);
  EXPECT_EQ(menu->keyboardRow(), menu->row(4));  // wraps, past the disabled row
  menu->row(1)->performClick();
  EXPECT_TRUE(commands().empty());
  key(ui::keys::upArrow);
  key(ui::keys::returnKey);
  EXPECT_EQ(takeCommands(), std::vector<NativeValue>{json(
                                R"({"domain":"ui","action":"actOnSplitViewMenu",
                                    "payload":{"generation":4,"action":"close-right"}})")});

  show(snapshot(false));
  menu->row(1)->performClick();
  EXPECT_EQ(takeCommands(),
            std::vector<NativeValue>{
                json(R"({"domain":"ui","action":"actOnSplitViewMenu","payload":{"generation":4,"action":"even"}})")});
  const NativeValue dismiss = json(R"({"domain":"ui","action":"dismissSplitViewMenu","payload":{"generation":4}})");
  key(ui::keys::escape);
  key(ui::keys::leftArrow);
  EXPECT_EQ(takeCommands(), (std::vector<NativeValue>{dismiss, dismiss}));
}

TEST_F(SplitView, AClosedBodyThatDoesNotDecodeSilencesTheMenu) {
  show(snapshot(false));
  host.sent.clear();
  show(R"({"phase":"closed"})");
  key(ui::keys::escape);
  menu->row(0)->performClick();
  EXPECT_TRUE(host.logLines().empty());
  EXPECT_TRUE(commands().empty());
  // The rows keep what they showed.
  EXPECT_EQ(menu->row(3)->detail(), "B");
  // Any other body that does not decode is logged, and silences the menu too.
  show(R"({"phase":"open"})");
  EXPECT_EQ(host.logLines().size(), 1u);
  key(ui::keys::escape);
  EXPECT_TRUE(commands().empty());
}

TEST_F(SplitView, PageRowsNameTheirPageWithItsFavicon) {
  EXPECT_FALSE(menu->row(2)->detail());  // before the first snapshot: an ordinary row
  const std::string longTitle = "A page whose title is far too long for the little space of the row";
  show(snapshot(false, R"({"title":")" + longTitle + "\"}"));
  auto left = menu->row(2), right = menu->row(3);
  EXPECT_EQ(left->detail(), longTitle);
  EXPECT_EQ(left->accessibilityHelp(), longTitle);
  EXPECT_EQ(left->detailRect(), (ui::Rect{100, 8, 84, 16}));
  EXPECT_EQ(left->detailRect().maxX(), left->bounds().width() - 28);
  EXPECT_EQ(left->favicon()->image(), NativeIcons::image("world"));
  EXPECT_FALSE(left->favicon()->isHidden());
  EXPECT_EQ(left->favicon()->frame(), (ui::Rect{190, 9, 14, 14}));
  ASSERT_TRUE(right->favicon()->image());
  EXPECT_NE(right->favicon()->image(), NativeIcons::image("world"));
  EXPECT_EQ(right->favicon()->image()->size(), (ui::Size{32, 32}));
  EXPECT_TRUE(menu->row(0)->favicon()->isHidden());
  EXPECT_EQ(host.fetched(), std::vector<std::string>{"f.png"});
  EXPECT_EQ(menu->panel()->frame(), (ui::Rect{10, 8, 220, 211}));
  EXPECT_EQ(menu->row(4)->frame(), (ui::Rect{4, 172, 212, 32}));
  expectGoldens("split-view-menu");
}

TEST_F(SplitView, ASnapshotWithoutPagesChangesNothingAndReportsNoSize) {
  show(R"({"phase":"open","generation":2})");
  EXPECT_TRUE(commands().empty());
  EXPECT_EQ(menu->panel()->frame(), ui::Rect{});
  show(snapshot(true, R"({"title":"A"})", R"({"title":"B"})"));
  EXPECT_EQ(commands(), std::vector<NativeValue>{json(
                            R"({"domain":"ui","action":"setComponentSize","payload":{"width":240,"height":231}})")});
  EXPECT_TRUE(host.fetched().empty());
  EXPECT_EQ(menu->row(3)->favicon()->image(), NativeIcons::image("world"));
}

}  // namespace
}  // namespace tamsel_ui
