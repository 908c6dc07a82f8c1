#include "TamselUI/surfaces/tab-hover-popover/RoutinesState.hpp"
#include "TamselUI/bridge/NativeFakeHost_test_support.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tamsel_ui {
namespace {

using testing::json;

constexpr double kDay = 86'400'000;

TEST(RoutinesCountdown, FollowsTheTableAtEveryBoundary) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double d;
    const char* text;
  } cases[] = {
      {0, "Due now"},
      {-5'000, "Due now"},
      {-1e300, "Due now"},
      {1, "In 1 min"},
      {60'000, "In 1 min"},
      {60'001, "In 2 min"},
      {3'599'999, "In 60 min"},
      {3'600'000, "In 1 hour"},
      {3'600'001, "In 2 hours"},
      {kDay, "In 24 hours"},
      {kDay + 1, "In 1 day"},
      {1.5 * kDay, "In 2 days"},
      {13.4 * kDay, "In 13 days"},
      {13.5 * kDay, "In 2 weeks"},  // D = 14
      {17 * kDay, "In 2 weeks"},
      {18 * kDay, "In 3 weeks"},
      {59 * kDay, "In 8 weeks"},
      {60 * kDay, "In 2 months"},
      {344 * kDay, "In 11 months"},
      {345 * kDay, "In 1 year"},
      {548 * kDay, "In 2 years"},
      {365e12 * kDay, "In 1000000000000 years"},
      // Beyond a signed 64-bit count, or not a number at all: no text.
      {1e300, ""},
      {nan, ""},
      {inf, ""},
      {-inf, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RoutinesState::countdown(c.d, 0), c.text) << c.d;
  // The difference is what counts, not the clock's origin.
  EXPECT_EQ(RoutinesState::countdown(1'700'000'060'000, 1'700'000'000'000), "In 1 min");
  EXPECT_EQ(RoutinesState::countdown(inf, inf), "");
}

struct Routines : ::testing::Test, testing::FakeHost {
  void SetUp() override { start(); }
};

TEST_F(Routines, SendsItsTwoCommands) {
  RoutinesState routines(bridge);
  EXPECT_TRUE(sent.empty());
  routines.holdPreview(false);
  auto run = json(R"({"kind":"agent","id":"r1","name":"Digest","at":5,"schedule":{"kind":"once","at":"soon"}})")
                 .decode<NativeTabHoverPresentationRoutinesRunsItem>();
  ASSERT_TRUE(run.ok());
  routines.open(*run);
  EXPECT_EQ(commands(),
            (std::vector<NativeValue>{
                json(R"({"domain":"ui","action":"holdUpcomingRoutinesPreview","payload":{"hovered":false}})"),
                json(R"({"domain":"ui","action":"openUpcomingRoutine","payload":{"kind":"agent","id":"r1"}})"),
            }));
}

}  // namespace
}  // namespace tamsel_ui
