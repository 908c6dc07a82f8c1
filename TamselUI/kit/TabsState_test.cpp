#include "TamselUI/kit/TabsState.hpp"

#include <gtest/gtest.h>

#include "TamselUI/bridge/NativeFakeHost_test_support.hpp"

namespace tamsel_ui {
namespace {

constexpr const char* kPage = R"({"url":"https://x/","title":"X","canSave":true})";

struct Tabs : ::testing::Test, testing::FakeHost {
  std::shared_ptr<TabsState> tabs;
  void SetUp() override {
    start();
    tabs = TabsState::make(bridge);
  }
  void TearDown() override {
    bridge->close();
    queue.runUntilIdle();
  }
  void fetch(std::function<void(const std::string& id)> outcome) {
    tabs->connect();
    queue.runUntilIdle();
    outcome(queryId("tabs", "getActivePage"));
    queue.runUntilIdle();
  }
};

TEST_F(Tabs, OpenURLNeedsNoConnect) {
  tabs->openURL("https://example.com/");
  EXPECT_EQ(take(), std::vector<NativeValue>{testing::json(
                        R"({"kind":"command","command":{"domain":"tabs","action":"openUrl",
                            "payload":{"url":"https://example.com/","source":"menu",
                                       "disposition":"foreground-new","userInitiated":true}}})")});
}

TEST_F(Tabs, TheActivePageFollowsEachFetchAndAFailureEmptiesIt) {
  fetch([&](const std::string& id) { answer(id, kPage); });
  ASSERT_TRUE(tabs->activePage.get());
  EXPECT_EQ(tabs->activePage.get()->title, "X");
  EXPECT_EQ(lastRequest("query", "tabs", "getActivePage")["query"]["payload"], testing::json("{}"));

  struct Case {
    const char* name;
    std::function<void(Tabs&, const std::string&)> outcome;
  } failures[] = {
      {"host error", [](Tabs& h, const std::string& id) { h.answerWithError(id, "no tab"); }},
      {"does not decode", [](Tabs& h, const std::string& id) { h.answer(id, R"({"url":1})"); }},
      {"null", [](Tabs& h, const std::string& id) { h.answer(id, "null"); }},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    fetch([&](const std::string& id) { answer(id, kPage); });
    ASSERT_TRUE(tabs->activePage.get());
    fetch([&](const std::string& id) { c.outcome(*this, id); });
    EXPECT_FALSE(tabs->activePage.get());
  }

  // A disconnect before the answer leaves the page as it was.
  fetch([&](const std::string& id) { answer(id, kPage); });
  tabs->connect();
  queue.runUntilIdle();
  auto late = queryId("tabs", "getActivePage");
  tabs->disconnect();
  answerWithError(late, "gone");
  queue.runUntilIdle();
  EXPECT_TRUE(tabs->activePage.get());
}

TEST_F(Tabs, ASecondConnectReplacesTheFetchThatDisconnectWouldCancel) {
  tabs->connect();
  tabs->connect();
  queue.runUntilIdle();
  EXPECT_EQ(requests("query"), std::vector<std::string>{"tabs.getActivePage"});
  tabs->connect();
  queue.runUntilIdle();
  tabs->disconnect();
  for (const auto& m : take()) {
    if (m["kind"].string() == "query") answer(*m["id"].string(), kPage);
  }
  queue.runUntilIdle();
  EXPECT_FALSE(tabs->activePage.get());
}

TEST_F(Tabs, AStartedFetchKeepsItsModelUntilItsQueryEnds) {
  std::weak_ptr<TabsState> weak = tabs;
  tabs->connect();
  queue.runUntilIdle();
  tabs.reset();
  ASSERT_FALSE(weak.expired());
  bridge->close();  // ends the query; the model goes with it
  queue.runUntilIdle();
  EXPECT_TRUE(weak.expired());

  // A fetch that starts after its model is gone sends nothing.
  bridge = makeBridge();
  take();
  tabs = TabsState::make(bridge);
  weak = tabs;
  tabs->connect();
  tabs.reset();
  EXPECT_TRUE(weak.expired());
  queue.runUntilIdle();
  EXPECT_TRUE(take().empty());
}

}  // namespace
}  // namespace tamsel_ui
