#include "TamselUI/bridge/NativeBridge.hpp"
#include "TamselUI/bridge/NativeFakeHost_test_support.hpp"

#include <system_error>
#include <thread>

#include <gtest/gtest.h>

namespace tamsel_ui {
namespace {

struct Host : ::testing::Test, testing::FakeHost {
  void SetUp() override { start(); }
  int readyCount() const { return countOf("ready"); }
};

using testing::json;

TEST_F(Host, TwoSubscribersOfOneKeySubscribeOnceAndShareTheCachedSnapshot) {
  std::vector<NativeValue> first, second;
  auto a = bridge->subscribe("ui.theme", "w1", [&](const NativeValue& v) { first.push_back(v); });
  EXPECT_EQ(take(),
            std::vector<NativeValue>{json(R"({"kind":"state","action":"subscribe","topic":"ui.theme","key":"w1"})")});

  state("ui.theme", "w1", "\"dark\"");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], json("\"dark\""));

  auto b = bridge->subscribe("ui.theme", "w1", [&](const NativeValue& v) { second.push_back(v); });
  EXPECT_TRUE(take().empty());
  ASSERT_EQ(second.size(), 1u);  // handed over inside subscribe
  EXPECT_EQ(second[0], json("\"dark\""));

  state("ui.theme", "w1", "\"dark\"");  // the same bytes call nobody
  EXPECT_EQ(first.size(), 1u);
  state("ui.theme", "w1", "not json");
  EXPECT_TRUE(first.back().isNull());

  a.cancel();
  EXPECT_TRUE(take().empty());
  b.cancel();
  EXPECT_EQ(take(),
            std::vector<NativeValue>{json(R"({"kind":"state","action":"unsubscribe","topic":"ui.theme","key":"w1"})")});

  // The cache went with the last subscriber: a new one subscribes again and waits.
  std::vector<NativeValue> third;
  auto c = bridge->subscribe("ui.theme", "w1", [&](const NativeValue& v) { third.push_back(v); });
  EXPECT_EQ(kinds(), std::vector<std::string>{"state"});
  EXPECT_TRUE(third.empty());
}

TEST_F(Host, DroppingAHandleCancelsItOnce) {
  {
    auto handle = bridge->subscribe("t", "k", [](const NativeValue&) {});
  }
  EXPECT_EQ(kinds(), (std::vector<std::string>{"state", "state"}));
  EXPECT_EQ(sent[1]["action"], NativeValue("unsubscribe"));
}

TEST_F(Host, TypedSubscribersDecodeOrLogAndReceiveNothing) {
  std::vector<std::optional<NativeSplitViewMenu>> menus;
  auto withPhase = bridge->subscribe<NativeSplitViewMenu>(
      "ui.splitViewMenu", "w1", "closed", [&](std::optional<NativeSplitViewMenu> m) { menus.push_back(m); });
  take();

  state("ui.splitViewMenu", "w1", R"({"phase":"open","generation":2})");
  ASSERT_EQ(menus.size(), 1u);
  ASSERT_TRUE(menus[0].has_value());
  EXPECT_EQ(menus[0]->generation, 2.0);

  struct Case {
    std::string body;
    std::vector<std::string> logs;
  } cases[] = {
      {"null", {}},
      {R"({"phase":"closed"})", {}},
      {R"({"phase":"opening"})", {"ui.splitViewMenu does not match NativeSplitViewMenu: it lacks generation"}},
      {R"({"phase":"open","generation":"2"})",
       {"ui.splitViewMenu does not match NativeSplitViewMenu: it has an unexpected value at generation"}},
      {R"({"phase":"open","generation":1,"native":{"even":true,"left":{"title":"l"},"right":{}}})",
       {"ui.splitViewMenu does not match NativeSplitViewMenu: it lacks native.right.title"}},
      {"not json at all", {"ui.splitViewMenu does not match NativeSplitViewMenu: it has an unexpected value at "}},
      {"[1]", {"ui.splitViewMenu does not match NativeSplitViewMenu: it has an unexpected value at "}},
  };
  for (const auto& c : cases) {
    menus.clear();
    take();
    state("ui.splitViewMenu", "w1", c.body);
    ASSERT_EQ(menus.size(), 1u) << c.body;
    EXPECT_FALSE(menus[0].has_value()) << c.body;
    EXPECT_EQ(logLines(), c.logs) << c.body;
  }

  // Without a closed phase the closed object is reported like any misfit.
  auto other = makeBridge();
  take();
  std::vector<std::optional<NativeSplitViewMenu>> plain;
  auto handle = other->subscribe<NativeSplitViewMenu>("ui.splitViewMenu", "w1", std::nullopt,
                                                      [&](auto m) { plain.push_back(m); });
  ASSERT_TRUE(
      other->receive(R"({"kind":"state","topic":"ui.splitViewMenu","key":"w1"})", R"({"phase":"closed"})").ok());
  EXPECT_EQ(logLines(),
            std::vector<std::string>{"ui.splitViewMenu does not match NativeSplitViewMenu: it lacks generation"});

  // A failed snapshot leaves the subscription live.
  menus.clear();
  state("ui.splitViewMenu", "w1", R"({"phase":"open","generation":3})");
  ASSERT_EQ(menus.size(), 1u);
  EXPECT_EQ(menus[0]->generation, 3.0);
}

TEST_F(Host, AWrongTypeDeepInAnArrayIsLoggedWithItsPath) {
  auto handle = bridge->subscribe<NativeDownloadsWidgetSnapshot>("downloads.widget", "w1", std::nullopt, [](auto) {});
  take();
  state("downloads.widget", "w1",
        R"({"downloads":[{"downloadId":"d","filename":"f","totalBytes":"12","savePath":"/p","status":"done"}]})");
  EXPECT_EQ(logLines(), std::vector<std::string>{
                            "downloads.widget does not match NativeDownloadsWidgetSnapshot: it has an unexpected "
                            "value at downloads.0.totalBytes"});
}

TEST_F(Host, SignalsAreCountedPerNameAndPerKey) {
  std::vector<NativeValue> got1, got2, got3;
  auto a = bridge->observeSignal("profile", "domainPermissionsUpdated", "p1",
                                 [&](const NativeValue& v) { got1.push_back(v); });
  auto b = bridge->observeSignal("profile", "domainPermissionsUpdated", "p1",
                                 [&](const NativeValue& v) { got2.push_back(v); });
  auto c = bridge->observeSignal("history", "cleared", "p1", [&](const NativeValue& v) { got3.push_back(v); });
  auto d = bridge->observeSignal("history", "cleared", std::nullopt, [](const NativeValue&) {});
  EXPECT_EQ(take(), (std::vector<NativeValue>{
                        json(R"({"kind":"observe","action":"subscribe","signal":"profile.domainPermissionsUpdated"})"),
                        json(R"({"kind":"signal","action":"subscribe","key":"p1"})"),
                        json(R"({"kind":"observe","action":"subscribe","signal":"history.cleared"})")}));

  receive(R"({"kind":"signal","signal":"profile.domainPermissionsUpdated"})", R"({"origin":"x"})");
  receive(R"({"kind":"signal","signal":"history.cleared"})");  // no body: null
  receive(R"({"kind":"signal","signal":"history.cleared"})", "{bad");
  ASSERT_EQ(got1.size(), 1u);
  EXPECT_EQ(got1[0]["origin"], NativeValue("x"));
  EXPECT_EQ(got2.size(), 1u);
  ASSERT_EQ(got3.size(), 2u);
  EXPECT_TRUE(got3[0].isNull());
  EXPECT_TRUE(got3[1].isNull());

  a.cancel();
  EXPECT_TRUE(take().empty());
  b.cancel();
  EXPECT_EQ(take(), std::vector<NativeValue>{json(
                        R"({"kind":"observe","action":"unsubscribe","signal":"profile.domainPermissionsUpdated"})")});
  c.cancel();  // the key's last user: "history.cleared" still has an observer
  EXPECT_EQ(take(), std::vector<NativeValue>{json(R"({"kind":"signal","action":"unsubscribe","key":"p1"})")});
  d.cancel();
  EXPECT_EQ(take(),
            std::vector<NativeValue>{json(R"({"kind":"observe","action":"unsubscribe","signal":"history.cleared"})")});
}

TEST_F(Host, CommandsAndLogLines) {
  bridge->command("ui", "nativeComponentInteraction");
  bridge->command("ui", "setComponentSize", {{"width", 200}, {"height", 10.5}});
  bridge->log("hello");
  EXPECT_EQ(
      take(),
      (std::vector<NativeValue>{
          json(R"({"kind":"command","command":{"domain":"ui","action":"nativeComponentInteraction","payload":{}}})"),
          json(
              R"({"kind":"command","command":{"domain":"ui","action":"setComponentSize","payload":{"width":200,"height":10.5}}})"),
          json(R"({"kind":"log","message":"hello"})")}));
}

TEST_F(Host, AMessageThatCannotBeWrittenIsReportedNotLostSilently) {
  bridge->command("ui", "setComponentSize", {{"width", std::nan("")}});
  bridge->command("ui", "bad\xff", {});
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(kinds(), (std::vector<std::string>{"log", "log"}));
  EXPECT_NE(lines[0].find("Dropped a \"command\" message that cannot be written as JSON"), std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[0],
            "Dropped a \"command\" message that cannot be written as JSON: cannot write \"command.payload.width\" "
            "as JSON: a number that JSON cannot express");
}

TEST_F(Host, ReadyAtOnceWhenEveryAwaitedStateIsCached) {
  receive(R"({"kind":"presentation","presentation":7})");
  state("ui.theme", "w1", "\"light\"", R"(,"ahead":true)");
  bridge->beginPresentation();
  auto handle = bridge->subscribe("ui.theme", "w1", [](const NativeValue&) {});
  EXPECT_EQ(kinds(), std::vector<std::string>{"state"});
  bridge->endPresentation();
  ASSERT_EQ(readyCount(), 1);
  EXPECT_EQ(sent.back(), json(R"({"kind":"ready","presentation":7,"answers":1})"));
  turns(4);
  EXPECT_EQ(readyCount(), 1);
}

TEST_F(Host, ReadyTwoTurnsAfterTheLastAwaitedState) {
  bridge->beginPresentation();
  auto a = bridge->subscribe("ui.theme", "w1", [](const NativeValue&) {});
  auto b = bridge->subscribe("downloads.widget", "w1", [](const NativeValue&) {});
  bridge->endPresentation();
  EXPECT_EQ(readyCount(), 0);
  state("ui.theme", "w1", "\"dark\"");
  turns(3);
  EXPECT_EQ(readyCount(), 0);  // one key still awaited

  state("downloads.widget", "w1", std::nullopt, R"(,"empty":true)");
  queue.runTurn();
  EXPECT_EQ(readyCount(), 0);
  queue.runTurn();
  ASSERT_EQ(readyCount(), 1);
  EXPECT_EQ(sent.back(), json(R"({"kind":"ready","presentation":0,"answers":2})"));
  turns(3);
  EXPECT_EQ(readyCount(), 1);
}

// A subscriber that refuses a state (its text, under a per-user process
// limit, throws std::system_error through `receive`): the key is answered, so
// the presentation still becomes ready, and the same state sent again reaches
// the subscriber, which never drew it.
TEST_F(Host, AStateASubscriberRefusedStillSettlesThePresentationAndIsDeliveredAgain) {
  std::vector<NativeValue> drawn;
  bool refuse = true;
  bridge->beginPresentation();
  auto handle = bridge->subscribe("ui.theme", "w1", [&](const NativeValue& v) {
    if (refuse) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    drawn.push_back(v);
  });
  bridge->endPresentation();
  take();
  for (const char* body : {"\"dark\"", "\"light\""}) {
    refuse = true;
    EXPECT_THROW(bridge->receive(R"({"kind":"state","topic":"ui.theme","key":"w1"})", std::string_view(body)),
                 std::system_error);
    refuse = false;
    state("ui.theme", "w1", body);
    ASSERT_FALSE(drawn.empty()) << body;
    EXPECT_EQ(drawn.back(), json(body));
  }
  EXPECT_EQ(drawn.size(), 2u);
  turns(3);
  EXPECT_EQ(readyCount(), 1);
  // The state drawn last is the one kept.
  EXPECT_EQ(bridge->reloadState()["states"]["ui.theme:w1"], json("\"light\""));

  // A subscriber that refuses the snapshot handed over inside `subscribe`
  // gets no handle, and is not left registered with none to end it: the
  // first subscriber's end is the subscription's.
  take();
  EXPECT_THROW(
      bridge->subscribe("ui.theme", "w1",
                        [](const NativeValue&) {
                          throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
                        }),
      std::system_error);
  EXPECT_TRUE(take().empty());
  handle.cancel();
  EXPECT_EQ(take(),
            std::vector<NativeValue>{json(R"({"kind":"state","action":"unsubscribe","topic":"ui.theme","key":"w1"})")});
}

TEST_F(Host, AnEmptyMarkReleasesTheKeyWithoutCallingSubscribers) {
  int calls = 0;
  bridge->beginPresentation();
  auto a = bridge->subscribe("t", "k", [&](const NativeValue&) { ++calls; });
  bridge->endPresentation();
  state("t", "k", "{}", R"(,"empty":true)");
  turns(2);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(readyCount(), 1);

  // Marked empty, the key is not awaited by the next presentation.
  take();
  auto b = bridge->subscribe("t", "k", [&](const NativeValue&) { ++calls; });
  bridge->beginPresentation();
  auto c = bridge->subscribe("t", "k", [&](const NativeValue&) { ++calls; });
  bridge->endPresentation();
  EXPECT_EQ(readyCount(), 1);
}

TEST_F(Host, AnIdenticalSnapshotStillReleasesTheKey) {
  int calls = 0;
  auto a = bridge->subscribe("t", "k", [&](const NativeValue&) { ++calls; });
  state("t", "k", "{\"v\":1}");
  auto b = bridge->subscribe("t", "x", [&](const NativeValue&) {});
  bridge->beginPresentation();
  auto c = bridge->subscribe("t", "x", [](const NativeValue&) {});  // x has no snapshot: awaited
  bridge->endPresentation();
  state("t", "k", "{\"v\":1}");
  EXPECT_EQ(calls, 1);
  state("t", "x", "{\"v\":1}");
  turns(2);
  EXPECT_EQ(readyCount(), 1);
}

TEST_F(Host, StatesSentAheadAreKeptForTheNextPresentationOrUnsubscribed) {
  state("ui.theme", "w1", "\"dark\"", R"(,"ahead":true)");
  state("ui.tooltip", "l1", R"({"tooltip":null})", R"(,"ahead":true)");
  state("nobody", "k", "1");  // not ahead, not subscribed: dropped, yet counted
  EXPECT_TRUE(take().empty());

  std::vector<NativeValue> theme;
  bridge->beginPresentation();
  auto handle = bridge->subscribe("ui.theme", "w1", [&](const NativeValue& v) { theme.push_back(v); });
  ASSERT_EQ(theme.size(), 1u);
  bridge->endPresentation();
  EXPECT_EQ(take(), (std::vector<NativeValue>{
                        json(R"({"kind":"state","action":"subscribe","topic":"ui.theme","key":"w1"})"),
                        json(R"({"kind":"state","action":"unsubscribe","topic":"ui.tooltip","key":"l1"})"),
                        json(R"({"kind":"ready","presentation":0,"answers":3})")}));

  // The tooltip snapshot went with the unsubscribe.
  std::vector<NativeValue> tooltip;
  auto later = bridge->subscribe("ui.tooltip", "l1", [&](const NativeValue& v) { tooltip.push_back(v); });
  EXPECT_TRUE(tooltip.empty());
}

TEST_F(Host, CancelledPresentationOwesNoReadyUntilTheHostAsksToSettle) {
  bridge->beginPresentation();
  auto a = bridge->subscribe("t", "k", [](const NativeValue&) {});
  bridge->endPresentation();
  bridge->cancelPresentation();
  state("t", "k", "1");
  turns(4);
  EXPECT_EQ(readyCount(), 0);

  receive(R"({"kind":"settle"})");
  turns(1);
  EXPECT_EQ(readyCount(), 0);
  turns(1);
  EXPECT_EQ(readyCount(), 1);
}

TEST_F(Host, TwoSettleChecksGiveOneReadyFromTheLater) {
  receive(R"({"kind":"settle"})");
  queue.runTurn();
  receive(R"({"kind":"settle"})");
  queue.runTurn();  // the first check's second task: superseded
  EXPECT_EQ(readyCount(), 0);
  queue.runTurn();
  EXPECT_EQ(readyCount(), 1);
  turns(3);
  EXPECT_EQ(readyCount(), 1);
}

TEST_F(Host, AQueryAnsweredWhileReadyIsOwedHoldsTheReadyUntilTakenThenTwoTurns) {
  std::vector<std::string> events;
  bridge->beginPresentation();
  auto handle = bridge->subscribe("t", "k", [](const NativeValue&) {});
  bridge->query("tabs", "getZoom", {}, [&](NativeQueryResult<NativeValue> r) {
    events.push_back("answer");
    EXPECT_EQ(readyCount(), 0);
  });
  bridge->endPresentation();
  receive(R"({"kind":"query","id":")" + lastId("query") + "\"}", R"({"factor":1})");
  state("t", "k", "1");         // nothing awaited any more, but the answer is unread
  EXPECT_TRUE(events.empty());  // the caller resumes later
  queue.runTurn();
  EXPECT_EQ(events, std::vector<std::string>{"answer"});
  queue.runTurn();
  EXPECT_EQ(readyCount(), 0);
  queue.runTurn();
  ASSERT_EQ(readyCount(), 1);
  EXPECT_EQ(sent.back()["answers"], NativeValue(2));
}

TEST_F(Host, AQueryStillInFlightDoesNotHoldTheReady) {
  bridge->beginPresentation();
  bridge->query("tabs", "getZoom", {}, [](NativeQueryResult<NativeValue>) {});
  bridge->endPresentation();
  EXPECT_EQ(readyCount(), 1);
}

TEST_F(Host, QueriesCompleteByIdInAnyOrder) {
  std::map<std::string, NativeQueryResult<NativeValue>> results;
  bridge->query("a", "one", {{"x", 1}}, [&](auto r) { results.emplace("one", std::move(r)); });
  auto first = lastId("query");
  bridge->query("a", "two", {}, [&](auto r) { results.emplace("two", std::move(r)); });
  auto second = lastId("query");
  EXPECT_NE(first, second);
  EXPECT_EQ(first.size(), 36u);
  EXPECT_EQ(sent[0]["query"], json(R"({"domain":"a","action":"one","payload":{"x":1}})"));

  receive(R"({"kind":"query","id":")" + second + R"(","error":"Not signed in"})", "ignored");
  receive(R"({"kind":"query","id":")" + first + "\"}");
  receive(R"({"kind":"query","id":")" + first + "\"}", "2");  // answered twice: dropped
  queue.runUntilIdle();
  ASSERT_EQ(results.size(), 2u);
  ASSERT_TRUE(results.at("one").ok());
  EXPECT_TRUE(results.at("one")->isNull());
  ASSERT_FALSE(results.at("two").ok());
  EXPECT_EQ(results.at("two").error().kind, NativeQueryError::Kind::failed);
  EXPECT_EQ(results.at("two").error().description(), "Not signed in");

  std::optional<NativeQueryResult<NativeValue>> bad;
  bridge->query("a", "three", {}, [&](auto r) { bad.emplace(std::move(r)); });
  receive(R"({"kind":"query","id":")" + lastId("query") + "\"}", "{nope");
  queue.runUntilIdle();
  ASSERT_TRUE(bad && !bad->ok());
  EXPECT_EQ(bad->error().kind, NativeQueryError::Kind::invalidJson);
}

TEST_F(Host, TypedQueriesDecodeOrFailWithOneLogLine) {
  using Result = NativeQueryResult<std::optional<NativeZoomSnapshot>>;
  struct Case {
    std::optional<std::string> body;
    bool ok;
    bool hasRecord;
    std::vector<std::string> logs;
  } cases[] = {
      {R"({"factor":1.5,"canZoomIn":true,"canZoomOut":false})", true, true, {}},
      {std::nullopt, true, false, {}},
      {"null", true, false, {}},
      {R"({"factor":1.5})", false, false, {"tabs.getZoom does not match NativeZoomSnapshot: it lacks canZoomIn"}},
      {"oops", false, false, {"tabs.getZoom does not match NativeZoomSnapshot: it has an unexpected value at "}},
  };
  for (const auto& c : cases) {
    take();
    std::optional<Result> result;
    bridge->query<NativeZoomSnapshot>("tabs", "getZoom", {}, [&](Result r) { result.emplace(std::move(r)); });
    receive(R"({"kind":"query","id":")" + lastId("query") + "\"}", c.body);
    queue.runUntilIdle();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->ok(), c.ok) << c.body.value_or("(none)");
    if (result->ok()) {
      EXPECT_EQ((*result)->has_value(), c.hasRecord);
    } else {
      EXPECT_EQ(result->error().description(), "Could not load this section.");
    }
    EXPECT_EQ(logLines(), c.logs);
  }
}

TEST_F(Host, CancellingAQueryFromAnotherThreadSendsNothingAndDropsTheLateAnswer) {
  auto task = NativeTask::make();
  std::optional<NativeQueryResult<NativeValue>> result;
  bridge->query(
      "history", "getRecent", {}, [&](auto r) { result.emplace(std::move(r)); }, task);
  auto id = lastId("query");
  take();
  std::thread([&] { task->cancel(); }).join();
  queue.runUntilIdle();
  ASSERT_TRUE(result && !result->ok());
  EXPECT_EQ(result->error().kind, NativeQueryError::Kind::cancelled);
  EXPECT_TRUE(take().empty());

  receive(R"({"kind":"query","id":")" + id + "\"}", "1");
  queue.runUntilIdle();
  EXPECT_EQ(result->error().kind, NativeQueryError::Kind::cancelled);

  // A task cancelled before the call: fails at once, nothing sent.
  std::optional<NativeQueryResult<NativeValue>> early;
  bridge->query(
      "history", "getRecent", {}, [&](auto r) { early.emplace(std::move(r)); }, task);
  ASSERT_TRUE(early && !early->ok());
  EXPECT_EQ(early->error().kind, NativeQueryError::Kind::cancelled);
  EXPECT_TRUE(take().empty());
}

TEST_F(Host, ImageFetchesCompleteWithBytesOrNothingAndACancelSendsOnce) {
  std::vector<std::optional<std::string>> got;
  bridge->image("https://x/a.png", [&](auto bytes) { got.push_back(bytes); });
  EXPECT_EQ(sent.back()["url"], NativeValue("https://x/a.png"));
  receive(R"({"kind":"image","id":")" + lastId("image") + "\"}", std::string("\x89PNG\0", 5));
  bridge->image("https://x/b.png", [&](auto bytes) { got.push_back(bytes); });
  receive(R"({"kind":"image","id":")" + lastId("image") + "\"}");
  queue.runUntilIdle();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], std::string("\x89PNG\0", 5));
  EXPECT_EQ(got[1], std::nullopt);

  take();
  auto task = NativeTask::make();
  bridge->image(
      "https://x/c.png", [&](auto bytes) { got.push_back(bytes); }, task);
  auto id = lastId("image");
  take();
  task->cancel();
  task->cancel();
  queue.runUntilIdle();
  EXPECT_EQ(take(), std::vector<NativeValue>{json(R"({"kind":"image","id":")" + id + "\"}")});
  EXPECT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2], std::nullopt);

  // Cancelled after its answer: nothing more is sent.
  auto answered = NativeTask::make();
  bridge->image(
      "https://x/d.png", [&](auto bytes) { got.push_back(bytes); }, answered);
  receive(R"({"kind":"image","id":")" + lastId("image") + "\"}", "x");
  take();
  answered->cancel();
  queue.runUntilIdle();
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(got.back(), "x");
}

TEST_F(Host, CloseFailsWaitingQueriesEndsFetchesAndSendsNothing) {
  std::optional<NativeQueryResult<NativeValue>> result;
  std::vector<std::optional<std::string>> images;
  bool imageDone = false;
  bridge->beginPresentation();
  auto handle = bridge->subscribe("t", "k", [](const NativeValue&) {});
  auto signal = bridge->observeSignal("a", "b", "key", [](const NativeValue&) {});
  bridge->query("a", "b", {}, [&](auto r) { result.emplace(std::move(r)); });
  auto queryId = lastId("query");
  bridge->image("u", [&](auto bytes) {
    imageDone = true;
    images.push_back(bytes);
  });
  auto imageId = lastId("image");
  take();

  bridge->close();
  bridge->close();
  queue.runUntilIdle();
  ASSERT_TRUE(result && !result->ok());
  EXPECT_EQ(result->error().description(), "This menu has closed.");
  EXPECT_TRUE(imageDone);
  EXPECT_EQ(images, std::vector<std::optional<std::string>>{std::nullopt});

  receive(R"({"kind":"query","id":")" + queryId + "\"}", "1");
  receive(R"({"kind":"image","id":")" + imageId + "\"}", "1");
  receive("not even json");  // ignored once closed
  handle.cancel();
  signal.cancel();
  bridge->command("a", "b");
  bridge->log("x");
  auto again = bridge->subscribe("t", "k", [](const NativeValue&) {});
  auto sig = bridge->observeSignal("c", "d", std::nullopt, [](const NativeValue&) {});
  std::optional<NativeQueryResult<NativeValue>> afterClose;
  bridge->query("a", "b", {}, [&](auto r) { afterClose.emplace(std::move(r)); });
  ASSERT_TRUE(afterClose && !afterClose->ok());
  EXPECT_EQ(afterClose->error().description(), "This menu has closed.");
  std::optional<std::optional<std::string>> imageAfterClose;
  bridge->image("u", [&](auto bytes) { imageAfterClose.emplace(bytes); });
  ASSERT_TRUE(imageAfterClose.has_value());
  EXPECT_FALSE(imageAfterClose->has_value());
  queue.runUntilIdle();
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(readyCount(), 0);
}

TEST_F(Host, InboundHeadersAreCheckedAsAWhole) {
  struct Case {
    std::string header;
    bool ok;
  } cases[] = {
      {R"({"kind":"mystery","extra":[1]})", true},
      {R"({"kind":"state"})", true},  // lacks topic and key: ignored
      {R"({"kind":"query"})", true},
      {R"({"kind":"presentation","presentation":3.0})", true},
      {R"({"kind":"presentation","presentation":null})", true},
      {R"({"kind":"state","topic":null,"key":"k"})", true},
      {"not json", false},
      {"", false},
      {R"({"topic":"t"})", false},
      {R"({"kind":1})", false},
      {R"({"kind":"state","topic":5,"key":"k"})", false},
      {R"({"kind":"presentation","presentation":2.5})", false},
      {R"({"kind":"presentation","presentation":1e30})", false},
      {R"({"kind":"presentation","presentation":18446744073709551615})", false},
      {R"({"kind":"presentation","presentation":"3"})", false},
      {R"({"kind":"state","topic":"t","key":"k","empty":1})", false},
      {"[]", false},
  };
  for (const auto& c : cases) { EXPECT_EQ(bridge->receive(c.header, std::nullopt).ok(), c.ok) << c.header; }
  receive(R"({"kind":"presentation","presentation":-4})");
  receive(R"({"kind":"settle"})");
  turns(2);
  EXPECT_EQ(sent.back(), json(R"({"kind":"ready","presentation":-4,"answers":1})"));
}

TEST_F(Host, TransitionsGoToTheHandler) {
  std::vector<std::string> phases;
  receive(R"({"kind":"transition","phase":"enter"})");  // no handler yet
  bridge->onTransition = [&](const std::string& phase) { phases.push_back(phase); };
  receive(R"({"kind":"transition","phase":"enter"})");
  receive(R"({"kind":"transition"})");
  receive(R"({"kind":"transition","phase":"exit"})");
  EXPECT_EQ(phases, (std::vector<std::string>{"enter", "exit"}));
}

TEST_F(Host, ReloadStateCarriesSnapshotsIntoAFreshBridge) {
  auto a = bridge->subscribe("ui.theme", "w1", [](const NativeValue&) {});
  auto b = bridge->subscribe("downloads.widget", "w1", [](const NativeValue&) {});
  auto c = bridge->subscribe("broken", "k", [](const NativeValue&) {});
  state("ui.theme", "w1", "\"dark\"");
  state("downloads.widget", "w1", R"({"downloads":[]})");
  state("broken", "k", "{not json");
  auto exported = bridge->reloadState();
  EXPECT_EQ(exported, json(R"({"states":{"ui.theme:w1":"dark","downloads.widget:w1":{"downloads":[]}},"queries":{}})"));

  auto fresh = makeBridge();
  fresh->restoreReloadState(json(*exported.encoded()));
  take();
  std::vector<NativeValue> theme;
  fresh->beginPresentation();
  auto t = fresh->subscribe("ui.theme", "w1", [&](const NativeValue& v) { theme.push_back(v); });
  std::vector<std::optional<NativeDownloadsWidgetSnapshot>> downloads;
  auto d = fresh->subscribe<NativeDownloadsWidgetSnapshot>("downloads.widget", "w1", std::nullopt,
                                                           [&](auto s) { downloads.push_back(s); });
  fresh->endPresentation();
  ASSERT_EQ(theme.size(), 1u);
  EXPECT_EQ(theme[0], NativeValue("dark"));
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_TRUE(downloads[0].has_value());
  EXPECT_EQ(readyCount(), 1);  // nothing awaited: ready at once
}

TEST_F(Host, RestoringOnlyTakesObjectsAndReloadedQueriesOnce) {
  state("t", "k", "1", R"(,"ahead":true)");
  bridge->restoreReloadState(NativeValue(3));
  bridge->restoreReloadState(json(R"({"states":[],"queries":5})"));
  EXPECT_EQ(bridge->reloadState()["states"], json(R"({"t:k":1})"));

  bridge->restoreReloadState(json(
      R"({"queries":{"tabs.getZoom":{"factor":2,"canZoomIn":true,"canZoomOut":true},"tabs.getActivePage":{"url":1}}})"));
  EXPECT_EQ(bridge->reloadState()["states"], json(R"({"t:k":1})"));  // states untouched
  take();
  auto zoom = bridge->reloadedQuery<NativeZoomSnapshot>("tabs", "getZoom");
  ASSERT_TRUE(zoom.has_value());
  EXPECT_EQ(zoom->factor, 2.0);
  EXPECT_FALSE(bridge->reloadedQuery<NativeZoomSnapshot>("tabs", "getZoom").has_value());
  EXPECT_FALSE(bridge->reloadedQuery<NativeActivePageSummary>("tabs", "getActivePage").has_value());
  EXPECT_EQ(logLines(),
            std::vector<std::string>{
                "tabs.getActivePage does not match NativeActivePageSummary: it has an unexpected value at url"});
  EXPECT_TRUE(take().size() == 1);
  EXPECT_EQ(bridge->reloadState()["queries"], json("{}"));
}

}  // namespace
}  // namespace tamsel_ui
