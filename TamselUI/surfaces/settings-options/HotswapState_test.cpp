#include "TamselUI/surfaces/settings-options/HotswapState.hpp"

#include <gtest/gtest.h>

#include "TamselUI/bridge/NativeFakeHost_test_support.hpp"

namespace tamsel_ui {
namespace {

using testing::json;

struct Tooltip : ::testing::Test, testing::FakeHost {
  void SetUp() override { start(); }
};

// (The suite keeps the name it had beside the tooltip's model.)
TEST_F(Tooltip, HotswapMirrorsTheBodyWholeAndSendsItsTwoCommands) {
  auto hotswap = HotswapState::make(bridge);
  EXPECT_TRUE(hotswap->presentation->isNull());
  hotswap->connect();
  EXPECT_EQ(take(), std::vector<NativeValue>{
                        json(R"({"kind":"state","action":"subscribe","topic":"hotswap.state","key":"global"})")});
  state("hotswap.state", "global", R"({"canSwap":true,"returnTo":"main"})");
  EXPECT_EQ(hotswap->presentation.get(), json(R"({"canSwap":true,"returnTo":"main"})"));
  state("hotswap.state", "global", "{broken");
  EXPECT_TRUE(hotswap->presentation->isNull());
  state("hotswap.state", "global", R"({"canSwap":false})");

  hotswap->openSelector();
  hotswap->returnToOrigin();
  EXPECT_EQ(commands(), (std::vector<NativeValue>{
                            json(R"({"domain":"hotswap","action":"openSelector","payload":{}})"),
                            json(R"({"domain":"hotswap","action":"return","payload":{}})"),
                        }));
  // Dismissal keeps the last state.
  hotswap->disconnect();
  EXPECT_EQ(hotswap->presentation.get(), json(R"({"canSwap":false})"));
  EXPECT_EQ(sent.back(), json(R"({"kind":"state","action":"unsubscribe","topic":"hotswap.state","key":"global"})"));
}

}  // namespace
}  // namespace tamsel_ui
