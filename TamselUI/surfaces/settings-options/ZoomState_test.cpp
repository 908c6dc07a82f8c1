#include "TamselUI/surfaces/settings-options/ZoomState.hpp"

#include <gtest/gtest.h>

#include "TamselUI/bridge/NativeFakeHost_test_support.hpp"

namespace tamsel_ui {
namespace {

struct Zoom : ::testing::Test, testing::FakeHost {
  void SetUp() override { start(); }
  void TearDown() override {
    bridge->close();
    queue.runUntilIdle();
  }
};

TEST_F(Zoom, AStepIsSentThenTheZoomIsAskedForAgain) {
  auto zoom = ZoomState::make(bridge);
  zoom->change("zoom-in-button");
  queue.runUntilIdle();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["command"], testing::json(R"({"domain":"tabs","action":"zoomActivePage",
                                                  "payload":{"direction":"zoom-in-button"}})"));
  EXPECT_EQ(sent[1]["query"]["action"], NativeValue("getZoom"));

  // During a fetch the step's fetch is owed, and follows the answer.
  zoom->change("out");
  queue.runUntilIdle();
  EXPECT_EQ(requests("query").size(), 1u);
  answer(queryId("tabs", "getZoom"), R"({"factor":0.9,"canZoomIn":true,"canZoomOut":true})");
  queue.runUntilIdle();
  EXPECT_EQ(requests("command"), (std::vector<std::string>{"tabs.zoomActivePage", "tabs.zoomActivePage"}));
  EXPECT_EQ(requests("query"), (std::vector<std::string>{"tabs.getZoom", "tabs.getZoom"}));
}

TEST_F(Zoom, AccountChangesLeaveTheZoomAlone) {
  auto zoom = ZoomState::make(bridge);
  EXPECT_TRUE(take().empty());
  zoom->connect();
  respond("tabs", "getZoom", R"({"factor":2,"canZoomIn":false,"canZoomOut":true})");
  signal("profile.accountsChanged");
  queue.runUntilIdle();
  EXPECT_EQ(zoom->snapshot.get()->factor, 2.0);
  EXPECT_EQ(requests("query").size(), 1u);
}

}  // namespace
}  // namespace tamsel_ui
