#include "TamselUI/surfaces/tab-hover-popover/TabHoverPopoverState.hpp"
#include "TamselUI/bridge/NativeFakeHost_test_support.hpp"
#include "TamselUI/kit/NativeScreenshotSource.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace tamsel_ui {
namespace {

using testing::json;

// A region of the card: `extra` holds its optional members.
std::string region(const std::string& key, const std::string& extra = "") {
  return R"({"key":")" + key + R"(","x":0,"y":0,"width":10,"height":10,"url":"https://page/")" +
         (extra.empty() ? "" : "," + extra) + "}";
}

std::string tab(const std::string& extra = "") {
  return R"({"url":"https://page/","title":"Page","latestUserText":"","latestUserBlocks":[],)"
         R"("latestAssistantText":"","tabId":"t1","variant":"page","isAppUrl":false,"tabKind":"web")" +
         (extra.empty() ? "" : "," + extra) + "}";
}

std::string groupTab(const std::string& favicon, const std::string& partnerFavicon = "") {
  std::string out = R"({"id":"g","title":"T","url":"https://g/","faviconUrl":")" + favicon + "\"";
  if (!partnerFavicon.empty())
    out += R"(,"partner":{"title":"P","url":"https://p/","faviconUrl":")" + partnerFavicon + "\"}";
  return out + "}";
}

std::string card(const std::string& phase, const std::string& members) {
  return R"({"phase":")" + phase + "\"" + (members.empty() ? "" : "," + members) + "}";
}

struct TabHover : ::testing::Test, testing::FakeHost {
  std::shared_ptr<TabHoverPopoverState> hover;

  void SetUp() override {
    start();
    hover = TabHoverPopoverState::make(bridge, queue, pool);
    hover->connect();
  }
  void TearDown() override {
    hover.reset();
    pool.waitIdle();
    queue.discardPending();
  }
  void show(const std::string& body) { state("ui.tabHover", "w1", body); }
  std::vector<std::string> fetchedSorted() const {
    auto out = fetched();
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(TabHover, ConnectSubscribesTheWindowsCardAndSendsNothingElse) {
  EXPECT_EQ(take(), std::vector<NativeValue>{
                        json(R"({"kind":"state","action":"subscribe","topic":"ui.tabHover","key":"w1"})")});
  hover->holdCalendar(true);
  hover->join(NativeTabHoverPresentationCalendarMeetingsItem{"m1", "Standup", "10:00", true});
  EXPECT_EQ(commands(), (std::vector<NativeValue>{
                            json(R"({"domain":"ui","action":"holdCalendarPreview","payload":{"hovered":true}})"),
                            json(R"({"domain":"ui","action":"joinCalendarMeeting","payload":{"id":"m1"}})"),
                        }));
}

TEST_F(TabHover, AVisibleRegionFetchesItsScreenshotWithTheVersionAfterItsQuery) {
  files["/s.png?x=1&v=5.0"] = testing::pngOf(1040, 600);
  show(card("visible",
            R"("regions":[)" + region("r1", R"("screenshotPath":"/s.png?x=1","screenshotUpdatedAt":5)") + "]"));
  settle();
  EXPECT_EQ(fetched(), std::vector<std::string>{"/s.png?x=1&v=5.0"});
  ASSERT_EQ(hover->screenshots().images->count("r1"), 1u);
  EXPECT_EQ(hover->screenshots().images->at("r1")->size().width, 520);
  EXPECT_EQ(hover->screenshots().images->at("r1")->size().height, 300);
  ASSERT_TRUE(hover->presentation->has_value());
  EXPECT_EQ(hover->presentation.get()->phase, "visible");
}

TEST_F(TabHover, ScreenshotAddressesForEachPathAndVersion) {
  struct Case {
    const char* members;
    const char* fetched;  // nullptr: no request
  } cases[] = {
      {R"("screenshotPath":"/a.png","screenshotUpdatedAt":0.25)", "/a.png?v=0.25"},
      {R"("screenshotPath":"/b.png","screenshotUpdatedAt":1700000000000)", "/b.png?v=1700000000000.0"},
      {R"("screenshotPath":"/c.png","screenshotUpdatedAt":1.5e-7)", "/c.png?v=0.00000015"},
      {R"("screenshotPath":"/d.png","screenshotUpdatedAt":-3)", "/d.png?v=-3.0"},
      {R"("screenshotPath":"/e.png?x=1")", "/e.png?x=1"},
      {R"("screenshotPath":"https://cdn.test/f.png#top","screenshotUpdatedAt":2)", "https://cdn.test/f.png?v=2.0#top"},
      {R"("screenshotPath":"/g h.png","screenshotUpdatedAt":2)", nullptr},
      {R"("screenshotPath":"","screenshotUpdatedAt":2)", nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    sent.clear();
    answered = 0;
    const std::string key = "k" + std::to_string(n++);
    show(card("visible", R"("regions":[)" + region(key, c.members) + "]"));
    startFetches();
    EXPECT_EQ(fetched(), c.fetched ? std::vector<std::string>{c.fetched} : std::vector<std::string>{}) << c.members;
  }
  EXPECT_EQ(tabHoverVersionText(5), "5.0");
  EXPECT_EQ(tabHoverVersionText(0.1 + 0.2), "0.30000000000000004");
}

TEST_F(TabHover, ARegionThatLosesItsPathLosesItsScreenshot) {
  files["/s.png"] = testing::pngOf(40, 40);
  const std::string withPath = card("visible", R"("regions":[)" + region("r1", R"("screenshotPath":"/s.png")") + "]");
  show(withPath);
  settle();
  ASSERT_EQ(hover->screenshots().images->count("r1"), 1u);
  show(card("visible", R"("regions":[)" + region("r1") + "]"));
  EXPECT_EQ(hover->screenshots().images->count("r1"), 0u);
  // Forgotten, not only set aside: the same path is fetched afresh.
  show(withPath);
  settle();
  EXPECT_EQ(fetched(), (std::vector<std::string>{"/s.png", "/s.png"}));
}

TEST_F(TabHover, FaviconsComeFromTheGroupsTabsTheirPartnersAndTheRegions) {
  for (auto name : {"fav:1", "fav:2", "fav:2p", "fav:r"}) files[name] = testing::pngOf(128, 128);
  show(card("visible", R"("group":{"variant":"g","groupId":"g1","groupTitle":"G","tabs":[)" + groupTab("fav:1") + "," +
                           groupTab("fav:2", "fav:2p") + R"(]},"regions":[)" + region("r1", R"("faviconUrl":"fav:r")") +
                           "," + region("r2") + "]"));
  settle();
  EXPECT_EQ(fetchedSorted(), (std::vector<std::string>{"fav:1", "fav:2", "fav:2p", "fav:r"}));
  const auto& icons = hover->icons().images.get();
  EXPECT_EQ(icons.size(), 4u);
  EXPECT_EQ(icons.at("fav:2p")->size().width, 64);
  EXPECT_EQ(icons.count(""), 0u);
  for (const auto& m : sent) {
    if (m["kind"].string() == "image") { EXPECT_NE(m["url"].string(), std::optional<std::string>("")); }
  }
}

TEST_F(TabHover, OnlyAVisibleCardMovesTheChatAndTheImages) {
  show(card("visible", R"("tab":)" + tab(R"("sessionId":"s1")")));
  EXPECT_EQ(hover->chat().sessionId(), std::optional<std::string>("s1"));
  queue.runUntilIdle();
  take();

  files["/s.png"] = testing::pngOf(8, 8);
  show(card("leaving", R"("tab":)" + tab(R"("sessionId":"s2")") + R"(,"regions":[)" +
                           region("r1", R"("screenshotPath":"/s.png","faviconUrl":"fav")") + "]"));
  settle();
  EXPECT_EQ(hover->presentation.get()->phase, "leaving");
  EXPECT_EQ(hover->chat().sessionId(), std::optional<std::string>("s1"));
  EXPECT_EQ(countOf("image"), 0);
  EXPECT_EQ(countOf("state"), 0);
  EXPECT_EQ(countOf("query"), 0);

  // A visible tab without a session clears the chat.
  show(card("visible", R"("tab":)" + tab()));
  EXPECT_FALSE(hover->chat().sessionId());
  EXPECT_TRUE(hover->chat().pendingActions->empty());
  show(card("visible", R"("tab":)" + tab(R"("sessionId":"s3")")));
  show(card("visible", ""));
  EXPECT_FALSE(hover->chat().sessionId());
}

TEST_F(TabHover, ANullOrUndecodableBodyKeepsTheCard) {
  show(card("visible", ""));
  int changes = 0;
  auto watch = hover->objectWillChange().subscribe([&] { ++changes; });
  show("null");
  show(R"({"phase":3})");
  EXPECT_TRUE(hover->presentation->has_value());
  EXPECT_EQ(changes, 0);
  show(card("hidden", ""));
  EXPECT_EQ(changes, 1);
}

TEST_F(TabHover, TheModelRelaysItsChatsAndStoresChanges) {
  files["/s.png"] = testing::pngOf(8, 8);
  int changes = 0;
  auto watch = hover->objectWillChange().subscribe([&] { ++changes; });
  show(card("visible", R"("tab":)" + tab(R"("sessionId":"s1")") + R"(,"regions":[)" +
                           region("r1", R"("screenshotPath":"/s.png")") + "]"));
  const int afterShow = changes;
  settle();  // the screenshot arrives
  EXPECT_EQ(changes, afterShow + 1);
  answer(lastId("query"), R"({"actions":[{"id":"a","title":"t","description":"d","iconKind":"k"}]})");
  queue.runUntilIdle();
  EXPECT_EQ(changes, afterShow + 2);
  EXPECT_EQ(hover->chat().pendingActions->size(), 1u);
}

TEST_F(TabHover, DisconnectClearsTheCardAndEndsFetchesAndQueries) {
  files["/s.png"] = testing::pngOf(8, 8);
  show(card("visible", R"("tab":)" + tab(R"("sessionId":"s1")") + R"(,"regions":[)" +
                           region("r1", R"("screenshotPath":"/s.png","faviconUrl":"fav")") + "]"));
  startFetches();
  ASSERT_EQ(countOf("query"), 1);
  const std::string query = lastId("query");
  hover->disconnect();
  queue.runUntilIdle();
  EXPECT_FALSE(hover->presentation->has_value());
  EXPECT_FALSE(hover->chat().sessionId());
  EXPECT_EQ(cancels(), 2);
  answer(query, R"({"actions":[{"id":"a","title":"t","description":"d","iconKind":"k"}]})");
  settle();
  EXPECT_TRUE(hover->screenshots().images->empty());
  EXPECT_TRUE(hover->chat().pendingActions->empty());

  // Released with a fetch and a query open: their answers find nobody.
  hover->connect();
  show(card("visible", R"("tab":)" + tab(R"("sessionId":"s9")") + R"(,"regions":[)" +
                           region("r9", R"("screenshotPath":"/s.png")") + "]"));
  startFetches();
  const std::string late = lastId("query");
  hover.reset();
  answer(late, R"({"actions":[]})");
  settle();
}

}  // namespace
}  // namespace tamsel_ui
