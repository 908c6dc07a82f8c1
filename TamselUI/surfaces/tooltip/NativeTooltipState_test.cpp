#include "TamselUI/surfaces/tooltip/NativeTooltipState.hpp"

#include <gtest/gtest.h>

#include "TamselUI/bridge/NativeFakeHost_test_support.hpp"

namespace tamsel_ui {
namespace {

using testing::json;

struct Tooltip : ::testing::Test, testing::FakeHost {
  void SetUp() override { start(); }
};

std::string tooltipBody(const std::string& requestId) {
  return R"({"tooltip":{"requestId":")" + requestId +
         R"(","text":"Back","shortcut":"⌘[","platform":"mac","shortcutKeys":["⌘","["],"maxWidth":240,"maxHeight":80}})";
}

TEST_F(Tooltip, MeasuredReportsOnlyForThePresentedRequest) {
  auto tooltip = NativeTooltipState::make(bridge);
  tooltip->measured("r1", {10, 20});  // nothing presented
  tooltip->connect();
  EXPECT_EQ(take(),
            std::vector<NativeValue>{json(R"({"kind":"state","action":"subscribe","topic":"ui.tooltip","key":"l1"})")});
  tooltip->measured("r1", {10, 20});
  state("ui.tooltip", "l1", tooltipBody("r1"));
  ASSERT_TRUE(tooltip->presentation->has_value());
  EXPECT_EQ(tooltip->presentation.get()->text, "Back");
  tooltip->measured("r0", {10, 20});  // a tooltip the host has moved past
  EXPECT_TRUE(commands().empty());
  tooltip->measured("r1", {120.5, 22});
  EXPECT_EQ(commands(), std::vector<NativeValue>{json(
                            R"({"domain":"ui","action":"tooltipMeasured",
                                "payload":{"requestId":"r1","width":120.5,"height":22}})")});
  take();

  // After dismissal the model forgets the tooltip and reports nothing.
  tooltip->disconnect();
  EXPECT_FALSE(tooltip->presentation->has_value());
  tooltip->measured("r1", {1, 1});
  EXPECT_TRUE(commands().empty());
}

TEST_F(Tooltip, EveryBodyIsAssignedAndOneWithoutATooltipClearsIt) {
  auto tooltip = NativeTooltipState::make(bridge);
  tooltip->connect();
  int changes = 0;
  std::vector<bool> streamed;
  auto watch = tooltip->objectWillChange().subscribe([&] { ++changes; });
  auto stream = tooltip->presentation.sink([&](const auto& value) { streamed.push_back(value.has_value()); });
  state("ui.tooltip", "l1", tooltipBody("r1"));
  state("ui.tooltip", "l1", tooltipBody("r1") + " ");  // other bytes, an equal tooltip
  EXPECT_EQ(changes, 2);
  for (const char* body : {R"({})", R"({"tooltip":null})", R"({"tooltip":{"requestId":"r2"}})", "not json"}) {
    state("ui.tooltip", "l1", tooltipBody("r1"));
    state("ui.tooltip", "l1", body);
    EXPECT_FALSE(tooltip->presentation->has_value()) << body;
  }
  EXPECT_EQ(streamed.front(), false);
  EXPECT_EQ(streamed[1], true);
  EXPECT_TRUE(logLines().empty());
}

}  // namespace
}  // namespace tamsel_ui
