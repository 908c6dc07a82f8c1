#include "TamselUI/surfaces/settings-options/HistoryState.hpp"

#include <gtest/gtest.h>

#include "TamselUI/bridge/NativeFakeHost_test_support.hpp"

namespace tamsel_ui {
namespace {

using testing::json;

std::string entries(std::vector<std::string> urls) {
  std::string out = R"({"entries":[)";
  for (std::size_t i = 0; i < urls.size(); ++i) {
    out += (i ? "," : "") + std::string(R"({"url":")") + urls[i] + R"(","title":"t"})";
  }
  return out + "]}";
}

// A black glyph on a clear ground: near-monochrome, so it gets a variant.
std::string glyphPng(int size) { return testing::pngOf(size, size, 0xff000000u, size * size / 2); }

struct History : ::testing::Test, testing::FakeHost {
  dispatch::BackgroundPool pool{1};
  std::shared_ptr<HistoryState> history;

  void SetUp() override {
    start();
    history = HistoryState::make(bridge, pool);
  }
  void TearDown() override {
    bridge->close();
    settle();
    history.reset();
    pool.waitIdle();
    queue.discardPending();
  }
  void settle() { FakeHost::settle(pool); }
  void list(std::vector<std::string> urls) {
    answer(queryId("history", "getRecent"), entries(std::move(urls)));
    settle();
  }
  // The page addresses looked up, in order.
  std::vector<std::string> lookups() const {
    std::vector<std::string> out;
    for (const auto& m : sent)
      if (m["query"]["action"].string() == "resolveFavicon") out.push_back(*m["query"]["payload"]["pageUrl"].string());
    return out;
  }
  std::string lookupId(const std::string& pageUrl) const {
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
      if ((*it)["query"]["payload"]["pageUrl"].string() == pageUrl) return *(*it)["id"].string();
    }
    return "";
  }
  int recentQueries() const {
    int n = 0;
    for (const auto& r : requests("query")) n += r == "history.getRecent";
    return n;
  }
};

TEST_F(History, EachListedAddressIsLookedUpOnce) {
  history->connect();
  queue.runUntilIdle();
  list({"https://a/", "https://b/", "https://a/"});
  EXPECT_EQ(lookups(), (std::vector<std::string>{"https://a/", "https://b/"}));
  EXPECT_EQ(lastRequest("query", "profile", "resolveFavicon")["query"]["payload"],
            json(R"({"pageUrl":"https://b/","discoverOrigin":true})"));

  // A failed or empty lookup is not repeated while the address stays listed.
  answerWithError(lookupId("https://a/"), "boom");
  answer(lookupId("https://b/"), R"({"success":false})");
  settle();
  history->refresh();
  queue.runUntilIdle();
  list({"https://b/", "https://a/", "https://c/"});
  EXPECT_EQ(lookups(), (std::vector<std::string>{"https://a/", "https://b/", "https://c/"}));
  EXPECT_TRUE(fetched().empty());

  // After a disconnect and a new connect every address is asked about again.
  history->disconnect();
  history->connect();
  queue.runUntilIdle();
  EXPECT_EQ(lookups().size(), 6u);
}

TEST_F(History, AFoundFaviconIsFetchedAtFortyEightPixelsWithAContrastVariant) {
  int changes = 0;
  auto watch = history->objectWillChange().subscribe([&] { ++changes; });
  history->connect();
  queue.runUntilIdle();
  list({"https://a/page"});
  EXPECT_EQ(history->favicon("https://a/page", false), nullptr);
  answer(lookupId("https://a/page"), R"({"success":true,"faviconUrl":"https://a/favicon.ico"})");
  settle();
  ASSERT_EQ(fetched(), std::vector<std::string>{"https://a/favicon.ico"});
  changes = 0;
  receive(R"({"kind":"image","id":")" + lastId("image") + "\"}", glyphPng(96));
  settle();
  EXPECT_GE(changes, 1);
  auto plain = history->favicon("https://a/page", false);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->size().width, 48);
  auto onDark = history->favicon("https://a/page", true);
  ASSERT_NE(onDark, nullptr);
  EXPECT_NE(onDark, plain);
  EXPECT_EQ(history->favicon("https://elsewhere/", false), nullptr);

  // "success" without an address forgets the one found before.
  history->disconnect();
  history->connect();
  queue.runUntilIdle();
  answer(lookupId("https://a/page"), R"({"success":true})");
  settle();
  EXPECT_EQ(history->favicon("https://a/page", false), nullptr);
}

TEST_F(History, AnAddressThatLeavesTheListCancelsItsLookup) {
  history->connect();
  queue.runUntilIdle();
  list({"https://a/", "https://b/"});
  auto late = lookupId("https://a/");
  history->refresh();
  queue.runUntilIdle();
  list({"https://b/"});
  answer(late, R"({"success":true,"faviconUrl":"https://a/icon.png"})");
  settle();
  EXPECT_TRUE(fetched().empty());

  // Listed again, it is looked up again.
  history->refresh();
  queue.runUntilIdle();
  list({"https://a/", "https://b/"});
  EXPECT_EQ(lookups(), (std::vector<std::string>{"https://a/", "https://b/", "https://a/"}));
}

TEST_F(History, ClearedRestartsTheModelFromInsideTheSignal) {
  history->connect();
  queue.runUntilIdle();
  list({"https://a/"});
  answer(lookupId("https://a/"), R"({"success":true,"faviconUrl":"https://a/i.png"})");
  settle();
  receive(R"({"kind":"image","id":")" + lastId("image") + "\"}", glyphPng(16));
  settle();
  ASSERT_NE(history->favicon("https://a/", false), nullptr);
  ASSERT_EQ(recentQueries(), 1);

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    signal("history.cleared", "{}");
    EXPECT_FALSE(history->snapshot.get());
    EXPECT_EQ(history->favicon("https://a/", false), nullptr);
    queue.runUntilIdle();
    EXPECT_EQ(recentQueries(), 1 + round);  // one fetch per signal: one observer
    list({"https://a/"});
  }
  // Everything was forgotten: the address is looked up anew.
  EXPECT_EQ(lookups().size(), 3u);
}

TEST_F(History, AReleasedModelLeavesItsLookupsHarmless) {
  history->connect();
  queue.runUntilIdle();
  list({"https://a/", "https://b/"});
  auto a = lookupId("https://a/");
  history.reset();
  answer(a, R"({"success":true,"faviconUrl":"https://a/i.png"})");
  signal("history.cleared");
  settle();
  EXPECT_TRUE(fetched().empty());
}

}  // namespace
}  // namespace tamsel_ui
