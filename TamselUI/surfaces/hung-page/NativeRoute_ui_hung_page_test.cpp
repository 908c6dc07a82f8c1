#include "TamselUI/surfaces/hung-page/NativeRoute_ui_hung_page.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "TamselUI/kit/NativePalette.hpp"
#include "TamselUI/kit/NativeSurface_test_support.hpp"
#include "platform/ui/layer.hpp"
#include "platform/ui/text_layout.hpp"

namespace tamsel_ui {
namespace {

using testing::json;

struct HungPage : testing::SurfaceTest {
  std::shared_ptr<NativeRoute_ui_hung_page> prompt;

  void SetUp() override {
    SurfaceTest::SetUp();
    prompt = open<NativeRoute_ui_hung_page>("/ui/hung-page", {400, 60});
    ASSERT_TRUE(prompt);
    present();
    ASSERT_TRUE(controller->focus());
    host.sent.clear();
  }
};

const NativeValue kWait = json(R"({"domain":"tabs","action":"answerHungPage","payload":{"choice":"wait"}})");
const NativeValue kReload = json(R"({"domain":"tabs","action":"answerHungPage","payload":{"choice":"reload"}})");

TEST_F(HungPage, KeysAnswerTheHostAndNeverDismiss) {
  key(ui::keys::escape);
  EXPECT_EQ(takeCommands(), std::vector<NativeValue>{kWait});
  key(ui::keys::downArrow);
  key(ui::keys::downArrow);
  key(ui::keys::returnKey);
  EXPECT_EQ(takeCommands(), std::vector<NativeValue>{kReload});
  // The prompt stays as it is: each activation answers again.
  key(ui::keys::space);
  key(ui::keys::upArrow);
  key(ui::keys::returnKey);
  EXPECT_EQ(takeCommands(), (std::vector<NativeValue>{kReload, kWait}));
}

TEST_F(HungPage, ClicksAnswerAndNoSizeIsEverReported) {
  prompt->reload()->performClick();
  prompt->wait()->performClick();
  controller->setPresented(false);
  controller->setPresented(true);
  serve();
  window->setFrame({{0, 0}, {300, 60}});
  prompt->setFrameSize({300, 60});
  serve();
  for (const auto& c : commands()) EXPECT_NE(c["action"].string(), "setComponentSize");
  EXPECT_EQ(takeCommands(), (std::vector<NativeValue>{kReload, kWait}));
}

TEST_F(HungPage, ThePanelIsCentredAndOnlyAsWideAsItsContent) {
  const ui::Font font = ui::Font::systemFont(12);
  double ww = std::ceil(ui::measureText("Wait", font).width) + 24;
  double wr = std::ceil(ui::measureText("Reload page", font).width) + 24;
  double lw = std::ceil(prompt->label()->cellSize().width);
  double pw = lw + 16 + 12 + ww + 12 + wr + 8;
  ASSERT_LT(pw, 384);
  EXPECT_EQ(prompt->panel()->frame(), (ui::Rect{(400 - pw) / 2, 8, pw, 44}));
  EXPECT_EQ(prompt->reload()->frame(), (ui::Rect{pw - 8 - wr, 6, wr, 32}));
  EXPECT_EQ(prompt->wait()->frame(), (ui::Rect{pw - 8 - wr - 12 - ww, 6, ww, 32}));
  EXPECT_EQ(prompt->label()->frame().minX(), 16);
  EXPECT_EQ(prompt->label()->frame().width(), lw);

  // Narrower than the content: the label gives way, down to nothing.
  for (double width : {200.0, 100.0}) {
    prompt->setFrameSize({width, 60});
    prompt->layout();
    EXPECT_EQ(prompt->panel()->frame(), (ui::Rect{8, 8, width - 16, 44})) << width;
    EXPECT_EQ(prompt->reload()->frame().maxX(), width - 16 - 8) << width;
    EXPECT_EQ(prompt->label()->frame().width(), std::max(prompt->wait()->frame().minX() - 28, 0.0)) << width;
  }
  EXPECT_EQ(prompt->label()->frame().width(), 0);
  EXPECT_EQ(prompt->label()->lineBreakMode(), ui::LineBreakMode::truncatingTail);
}

TEST_F(HungPage, TheWaitBorderFollowsTheThemeAtTheNextLayout) {
  auto border = [&] { return *prompt->wait()->layer()->borderColor(); };
  EXPECT_EQ(border(), tamselBorder().resolved(ui::Appearance::aqua()));
  theme(true);
  EXPECT_EQ(border(), tamselBorder().resolved(ui::Appearance::darkAqua()));
  EXPECT_NE(tamselBorder().resolved(ui::Appearance::aqua()), tamselBorder().resolved(ui::Appearance::darkAqua()));
  auto d = dump();
  EXPECT_EQ(d["subviews"][0]["role"], "AXGroup");
  EXPECT_EQ(d["subviews"][0]["label"], "This page isn't responding");
}

TEST_F(HungPage, Renders) { expectGoldens("hung-page"); }

}  // namespace
}  // namespace tamsel_ui
