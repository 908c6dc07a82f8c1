#include "TamselUI/surfaces/settings-options/UsageState.hpp"

#include <gtest/gtest.h>

#include "TamselUI/bridge/NativeFakeHost_test_support.hpp"

namespace tamsel_ui {
namespace {

struct Usage : ::testing::Test, testing::FakeHost {
  void SetUp() override { start(); }
  void TearDown() override {
    bridge->close();
    queue.runUntilIdle();
  }
};

TEST_F(Usage, ACreditSignalDuringAFetchGivesExactlyOneMoreQuery) {
  auto usage = UsageState::make(bridge);
  take();
  usage->connect();
  EXPECT_EQ(take(),
            (std::vector<NativeValue>{
                testing::json(R"({"kind":"observe","action":"subscribe","signal":"profile.creditStateUpdated"})"),
                testing::json(R"({"kind":"signal","action":"subscribe","key":"p1"})")}));
  queue.runUntilIdle();
  auto first = queryId("billingAccount", "getCreditOverview");
  signal("profile.creditStateUpdated", R"({"balance":3})");
  signal("profile.creditStateUpdated");
  queue.runUntilIdle();
  EXPECT_EQ(requests("query"), std::vector<std::string>{"billingAccount.getCreditOverview"});
  answer(first, R"({"status":"ok","balance":{"remaining":"3","total":"10","percentage":30}})");
  queue.runUntilIdle();
  EXPECT_EQ(requests("query"),
            (std::vector<std::string>{"billingAccount.getCreditOverview", "billingAccount.getCreditOverview"}));
  EXPECT_EQ(usage->snapshot.get()->balance->percentage, 30.0);

  // Disconnected, the signal is no longer heard.
  usage->disconnect();
  signal("profile.creditStateUpdated");
  queue.runUntilIdle();
  EXPECT_EQ(requests("query").size(), 2u);
}

}  // namespace
}  // namespace tamsel_ui
