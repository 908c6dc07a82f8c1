#include "TamselUI/surfaces/tooltip/NativeRoute_ui_tooltip.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "TamselUI/kit/NativeSurface_test_support.hpp"
#include "common/testing/cpu_time.hpp"
#include "platform/ui/text_layout.hpp"

namespace tamsel_ui {
namespace {

using testing::json;

std::string tooltip(const std::string& requestId, const std::string& text, const std::string& keys, double maxWidth,
                    double maxHeight) {
  nlohmann::json body = {{"tooltip",
                          {{"requestId", requestId},
                           {"text", text},
                           {"shortcut", ""},
                           {"platform", "mac"},
                           {"shortcutKeys", nlohmann::json::parse(keys)},
                           {"maxWidth", maxWidth},
                           {"maxHeight", maxHeight}}}};
  return body.dump();
}

struct Tooltip : testing::SurfaceTest {
  std::shared_ptr<NativeRoute_ui_tooltip> bubble;

  void SetUp() override {
    SurfaceTest::SetUp();
    bubble = open<NativeRoute_ui_tooltip>("/ui/tooltip", {320, 120});
    ASSERT_TRUE(bubble);
    present();
    takeCommands();
  }
  void show(const std::string& body) { state("ui.tooltip", "l1", body); }
  // The size reports sent since the last take.
  std::vector<NativeValue> reports() {
    std::vector<NativeValue> out;
    for (const auto& c : takeCommands())
      if (c["action"].string() == "tooltipMeasured") out.push_back(c["payload"]);
    return out;
  }
};

TEST_F(Tooltip, ThreeLinesBesideKeysMakeASixtyPointBubbleWithCentredCaps) {
  show(tooltip("r1", "one\ntwo\nthree", R"(["⌘","⇧","K"])", 300, 200));
  EXPECT_EQ(bubble->textRect().height(), 48);
  EXPECT_EQ(bubble->body().height(), 60);
  ASSERT_EQ(bubble->keyRects().size(), 3u);
  for (const auto& cap : bubble->keyRects()) {
    EXPECT_EQ(cap.midY(), bubble->body().midY());
    EXPECT_EQ(cap.height(), 18);
  }
  // One-letter caps are the minimum width; three caps have two gaps of 3.
  EXPECT_EQ(bubble->keyRects()[2].width(), 18);
  EXPECT_EQ(bubble->keyRects()[1].minX(), bubble->keyRects()[0].maxX() + 3);
  EXPECT_EQ(bubble->keyRects()[2].maxX(), bubble->body().maxX() - 8);
  EXPECT_EQ(reports(), std::vector<NativeValue>{json(R"({"requestId":"r1","width":)" +
                                                     std::to_string(static_cast<int>(bubble->body().width() + 20)) +
                                                     R"(,"height":80})")});
  expectGoldens("tooltip-keys");
}

TEST_F(Tooltip, KeyCapsAreTheirTextPlusSixOrEighteen) {
  show(tooltip("r1", "Go", R"(["Return","A"])", 300, 200));
  double returnWidth = std::ceil(ui::measureText("Return", ui::Font::systemFont(12, ui::FontWeight::medium)).width);
  ASSERT_GT(returnWidth + 6, 18);
  EXPECT_EQ(bubble->keyRects()[0].width(), returnWidth + 6);
  EXPECT_EQ(bubble->keyRects()[1].width(), 18);
  EXPECT_EQ(bubble->body().height(), 30);  // one line beside keys
}

// A key cap wider than the bubble shows no more of its key: a key of
// 50,000 tabs lays out and draws in about the time of 50,000 spaces, and
// four times the tabs in about four times the time (once 78 s).
TEST_F(Tooltip, AKeyOfManyTabsCostsAboutWhatSpacesCost) {
  int shown = 0;
  auto drawing = [&](const char* unit, int count) {
    return [&, unit, count] {
      nlohmann::json keys = nlohmann::json::array({"x" + std::string(static_cast<std::size_t>(count), *unit), "K"});
      show(tooltip("r" + std::to_string(++shown), "Open", keys.dump(), 300, 200));
      render(false);
      EXPECT_LE(bubble->body().width(), 300);
    };
  };
  const auto againstSpaces = testing_support::fastest_in_turns(drawing(" ", 50'000), drawing("\t", 50'000), 5);
  // Tabs cost about what spaces cost idle, up to four times under a full
  // suite's load; the fault cost 25 times and more.
  EXPECT_LT(againstSpaces.ratio(), 8) << againstSpaces.small_ms << " ms for spaces, " << againstSpaces.large_ms
                                      << " ms for tabs";
  const auto overSizes = testing_support::fastest_in_turns(drawing("\t", 12'500), drawing("\t", 50'000), 3);
  EXPECT_LT(overSizes.ratio(), 8) << overSizes.small_ms << " ms, then " << overSizes.large_ms << " ms";
}

TEST_F(Tooltip, ALongTextWrapsByCharacterWithinTheMaximum) {
  const std::string text = "Supercalifragilisticexpialidocious-and-then-some-more-words";
  show(tooltip("r1", text, "[]", 200, 200));
  EXPECT_EQ(bubble->body().width(), 180);
  EXPECT_EQ(bubble->textRect().width(), 162);
  EXPECT_GT(bubble->textLineCount(), 1);
  // Character wrapping fills each line: a word wrap would leave one long line.
  EXPECT_EQ(bubble->textRect().height(), 16.0 * bubble->textLineCount());
  EXPECT_EQ(reports(),
            std::vector<NativeValue>{json(R"({"requestId":"r1","width":200,"height":)" +
                                          std::to_string(static_cast<int>(bubble->body().height() + 20)) + "}")});
}

TEST_F(Tooltip, NoPointTakesAClick) {
  show(tooltip("r1", "Back", "[]", 300, 200));
  for (double x = 0; x < 320; x += 7)
    for (double y = 0; y < 120; y += 7) EXPECT_FALSE(bubble->hitTest({x, y})) << x << "," << y;
}

TEST_F(Tooltip, AMaximumBelowTheMarginsDrawsNothingAndReportsNoNegativeSize) {
  struct Case {
    double max;
    const char* report;
  };
  for (const auto& [max, report] : {Case{10, R"({"requestId":"r1","width":10,"height":10})"},
                                    Case{-5, R"({"requestId":"r1","width":0,"height":0})"}}) {
    SCOPED_TRACE(max);
    show(tooltip("r1", "Back", R"(["K"])", max, max));
    EXPECT_EQ(reports(), std::vector<NativeValue>{json(report)});
    auto picture = render(false);
    for (int y = 0; y < picture->height(); ++y)
      for (int x = 0; x < picture->width(); ++x) ASSERT_EQ(picture->pixel(x, y), 0xFFFFFFFFu) << x << "," << y;
  }
}

TEST_F(Tooltip, OnlyTheCurrentRequestIsReportedAndDismissalForgetsIt) {
  host.state("ui.tooltip", "l1", tooltip("r1", "Back", "[]", 300, 200));
  host.state("ui.tooltip", "l1", tooltip("r2", "Forward", "[]", 300, 200));
  serve();
  auto sent = reports();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["requestId"], json(R"("r2")"));
  EXPECT_EQ(sent[0]["height"], json("48"));
  show(R"({"tooltip":null})");
  EXPECT_FALSE(bubble->presentation());
  EXPECT_TRUE(reports().empty());
  // Dismissed before its report went out: the report is dropped.
  host.state("ui.tooltip", "l1", tooltip("r3", "Back", "[]", 300, 200));
  EXPECT_TRUE(bubble->presentation());
  controller->setPresented(false);
  serve();
  EXPECT_FALSE(bubble->presentation());
  EXPECT_TRUE(reports().empty());
}

}  // namespace
}  // namespace tamsel_ui
