#include "TamselUI/kit/NativeQueryState.hpp"

#include <gtest/gtest.h>

#include "TamselUI/bridge/NativeFakeHost_test_support.hpp"
#include "TamselUI/surfaces/settings-options/UsageState.hpp"
#include "TamselUI/surfaces/settings-options/ZoomState.hpp"

// The query-backed base, driven through two of its plainest models: zoom (not
// account-scoped) and usage credit (account-scoped).

namespace tamsel_ui {
namespace {

constexpr const char* kZoom = R"({"factor":1,"canZoomIn":true,"canZoomOut":true})";
constexpr const char* kZoomIn = R"({"factor":1.5,"canZoomIn":false,"canZoomOut":true})";
constexpr const char* kCredit = R"({"status":"ok"})";

struct QueryState : ::testing::Test, testing::FakeHost {
  void SetUp() override { start(); }
  void TearDown() override {
    bridge->close();
    queue.runUntilIdle();
  }
  int queries(const std::string& name) const {
    int n = 0;
    for (const auto& r : requests("query")) n += r == name;
    return n;
  }
};

TEST_F(QueryState, ThreeRefreshesDuringAFetchGiveOneMoreQueryAfterTheFirstAnswerIsApplied) {
  auto zoom = ZoomState::make(bridge);
  EXPECT_TRUE(take().empty());
  zoom->connect();
  EXPECT_TRUE(zoom->loading.get());
  EXPECT_EQ(queries("tabs.getZoom"), 0);  // the fetch starts on a later turn
  queue.runUntilIdle();
  ASSERT_EQ(queries("tabs.getZoom"), 1);
  EXPECT_EQ(lastRequest("query", "tabs", "getZoom")["query"]["payload"], testing::json("{}"));
  auto first = queryId("tabs", "getZoom");

  zoom->refresh();
  zoom->refresh();
  zoom->refresh();
  queue.runUntilIdle();
  EXPECT_EQ(queries("tabs.getZoom"), 1);

  // The follow-up goes out only once the first answer is in the model.
  std::optional<double> factorWhenAsked;
  auto watch = zoom->loading.sink([&](bool loading) {
    if (loading && zoom->snapshot.get()) factorWhenAsked = zoom->snapshot.get()->factor;
  });
  answer(first, kZoom);
  queue.runUntilIdle();
  ASSERT_EQ(queries("tabs.getZoom"), 2);
  EXPECT_EQ(factorWhenAsked, 1.0);
  EXPECT_TRUE(zoom->loading.get());

  answer(queryId("tabs", "getZoom"), kZoomIn);
  queue.runUntilIdle();
  EXPECT_EQ(queries("tabs.getZoom"), 2);
  EXPECT_FALSE(zoom->loading.get());
  EXPECT_EQ(zoom->snapshot.get()->factor, 1.5);

  // A null answer empties the snapshot and is no failure.
  zoom->refresh();
  respond("tabs", "getZoom", "null");
  EXPECT_FALSE(zoom->snapshot.get());
  EXPECT_FALSE(zoom->error.get());
}

TEST_F(QueryState, AFailedFetchKeepsTheSnapshotAndShowsTheFailuresText) {
  struct Case {
    const char* name;
    std::function<void(QueryState&, const std::string& id)> fail;
    std::string text;
  } cases[] = {
      {"host error", [](QueryState& h, const std::string& id) { h.answerWithError(id, "Not signed in"); },
       "Not signed in"},
      {"answer that does not decode", [](QueryState& h, const std::string& id) { h.answer(id, R"({"factor":1})"); },
       "Could not load this section."},
      {"closed bridge", [](QueryState& h, const std::string&) { h.bridge->close(); }, "This menu has closed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bridge = makeBridge();
    auto zoom = ZoomState::make(bridge);
    zoom->connect();
    respond("tabs", "getZoom", kZoom);
    zoom->refresh();
    queue.runUntilIdle();
    c.fail(*this, queryId("tabs", "getZoom"));
    queue.runUntilIdle();
    EXPECT_EQ(zoom->error.get(), c.text);
    ASSERT_TRUE(zoom->snapshot.get());
    EXPECT_EQ(zoom->snapshot.get()->factor, 1.0);
    EXPECT_FALSE(zoom->loading.get());

    // The next fetch clears the text when it starts, not when it succeeds.
    zoom->refresh();
    EXPECT_FALSE(zoom->error.get());
    EXPECT_TRUE(zoom->loading.get());
    queue.runUntilIdle();
    if (c.text == "This menu has closed.") {
      EXPECT_EQ(zoom->error.get(), c.text);  // a closed bridge fails at once
      EXPECT_FALSE(zoom->loading.get());
    }
    zoom->disconnect();
  }
}

TEST_F(QueryState, AnAnswerAfterDisconnectIsDroppedAndClearOnlyEmptiesWhenAsked) {
  auto zoom = ZoomState::make(bridge);
  zoom->connect();
  respond("tabs", "getZoom", kZoom);
  zoom->refresh();
  queue.runUntilIdle();
  auto late = queryId("tabs", "getZoom");
  zoom->disconnect();
  EXPECT_FALSE(zoom->loading.get());
  answer(late, kZoomIn);
  queue.runUntilIdle();
  EXPECT_EQ(zoom->snapshot.get()->factor, 1.0);
  EXPECT_FALSE(zoom->loading.get());

  // Kept by a plain disconnect, emptied by a clearing one.
  zoom->connect();
  queue.runUntilIdle();
  answerWithError(queryId("tabs", "getZoom"), "nope");
  queue.runUntilIdle();
  zoom->disconnect();
  EXPECT_TRUE(zoom->snapshot.get());
  EXPECT_EQ(zoom->error.get(), "nope");
  zoom->disconnect(true);
  EXPECT_FALSE(zoom->snapshot.get());
  EXPECT_FALSE(zoom->error.get());
}

TEST_F(QueryState, AccountsChangedCancelsTheFetchEmptiesAndQueriesAgainAtOnce) {
  auto usage = UsageState::make(bridge);
  auto zoom = ZoomState::make(bridge);
  usage->connect();
  zoom->connect();
  queue.runUntilIdle();
  answer(queryId("billingAccount", "getCreditOverview"), kCredit);
  answer(queryId("tabs", "getZoom"), kZoom);
  queue.runUntilIdle();
  usage->refresh();
  queue.runUntilIdle();
  auto stale = queryId("billingAccount", "getCreditOverview");
  ASSERT_EQ(queries("billingAccount.getCreditOverview"), 2);

  std::vector<std::string> changes;
  auto watch = usage->loading.sink([&](bool loading) { changes.push_back(loading ? "loading" : "idle"); });
  signal("profile.accountsChanged", R"({"whatever":1})");
  EXPECT_FALSE(usage->snapshot.get());
  EXPECT_FALSE(usage->error.get());
  EXPECT_TRUE(usage->loading.get());
  EXPECT_EQ(changes, (std::vector<std::string>{"loading", "idle", "loading"}));
  EXPECT_TRUE(zoom->snapshot.get());  // not account-scoped: untouched
  queue.runUntilIdle();
  EXPECT_EQ(queries("billingAccount.getCreditOverview"), 3);
  EXPECT_EQ(queries("tabs.getZoom"), 1);

  answer(stale, kCredit);  // the cancelled fetch's answer
  queue.runUntilIdle();
  EXPECT_FALSE(usage->snapshot.get());
  answer(queryId("billingAccount", "getCreditOverview"), kCredit);
  queue.runUntilIdle();
  EXPECT_TRUE(usage->snapshot.get());

  // Disconnected: only emptied, the failure's text too.
  usage->refresh();
  queue.runUntilIdle();
  answerWithError(queryId("billingAccount", "getCreditOverview"), "offline");
  queue.runUntilIdle();
  usage->disconnect();
  ASSERT_EQ(usage->error.get(), "offline");
  signal("profile.accountsChanged");
  queue.runUntilIdle();
  EXPECT_FALSE(usage->snapshot.get());
  EXPECT_FALSE(usage->error.get());
  EXPECT_FALSE(usage->loading.get());
  EXPECT_EQ(queries("billingAccount.getCreditOverview"), 4);
}

TEST_F(QueryState, ARestoredAnswerSeedsTheFirstConnectOnly) {
  bridge->restoreReloadState(testing::json(std::string(R"({"queries":{"tabs.getZoom":)") + kZoomIn + "}}"));
  auto zoom = ZoomState::make(bridge);
  EXPECT_FALSE(zoom->snapshot.get());
  zoom->connect();
  ASSERT_TRUE(zoom->snapshot.get());
  EXPECT_EQ(zoom->snapshot.get()->factor, 1.5);
  EXPECT_TRUE(zoom->loading.get());
  respond("tabs", "getZoom", kZoom);
  EXPECT_EQ(zoom->snapshot.get()->factor, 1.0);
  EXPECT_FALSE(zoom->loading.get());

  zoom->disconnect(true);
  zoom->connect();
  EXPECT_FALSE(zoom->snapshot.get());
  zoom->disconnect();
  queue.runUntilIdle();

  // A restored answer that does not decode seeds nothing; the fetch still runs.
  auto other = makeBridge();
  other->restoreReloadState(testing::json(R"({"queries":{"tabs.getZoom":{"factor":"big"}}})"));
  auto seeded = ZoomState::make(other);
  take();
  seeded->connect();
  EXPECT_FALSE(seeded->snapshot.get());
  queue.runUntilIdle();
  EXPECT_EQ(queries("tabs.getZoom"), 1);
  EXPECT_EQ(logLines(), std::vector<std::string>{
                            "tabs.getZoom does not match NativeZoomSnapshot: it has an unexpected value at factor"});
  other->close();
}

TEST_F(QueryState, AReleasedModelEndsItsFetchWithoutTouchingAnything) {
  int changes = 0;
  {
    auto zoom = ZoomState::make(bridge);
    zoom->connect();
    queue.runUntilIdle();
    auto id = queryId("tabs", "getZoom");
    auto watch = zoom->objectWillChange().subscribe([&] { ++changes; });
    zoom.reset();
    answer(id, kZoom);
    queue.runUntilIdle();
  }
  EXPECT_EQ(changes, 0);

  // Released before its fetch started: no query at all.
  take();
  auto zoom = ZoomState::make(bridge);
  zoom->connect();
  zoom.reset();
  queue.runUntilIdle();
  EXPECT_EQ(queries("tabs.getZoom"), 0);

  // Released while waiting, then the bridge closes.
  auto usage = UsageState::make(bridge);
  usage->connect();
  queue.runUntilIdle();
  usage.reset();
  bridge->close();
  queue.runUntilIdle();
}

}  // namespace
}  // namespace tamsel_ui
