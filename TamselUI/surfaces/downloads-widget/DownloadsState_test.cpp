#include "TamselUI/surfaces/downloads-widget/DownloadsState.hpp"

#include <gtest/gtest.h>

#include "TamselUI/bridge/NativeFakeHost_test_support.hpp"

namespace tamsel_ui {
namespace {

using testing::json;

struct Downloads : ::testing::Test, testing::FakeHost {
  std::shared_ptr<DownloadsState> downloads;

  void SetUp() override {
    start();
    downloads = DownloadsState::make(bridge, queue, pool);
  }
  void TearDown() override {
    downloads.reset();
    pool.waitIdle();
    queue.discardPending();
  }
};

const char* kWidget = R"({"downloads":[
  {"downloadId":"d1","filename":"a.pdf","totalBytes":10,"savePath":"/a.pdf","status":"complete","fileIconUrl":"icon:a"},
  {"downloadId":"d2","filename":"b.zip","totalBytes":20,"savePath":"/b.zip","status":"downloading"}]})";

TEST_F(Downloads, ConnectSubscribesTheWindowsWidgetAndAsksForARefresh) {
  EXPECT_TRUE(sent.empty());  // made without a word to the host
  downloads->connect();
  EXPECT_EQ(take(), (std::vector<NativeValue>{
                        json(R"({"kind":"state","action":"subscribe","topic":"downloads.widget","key":"w1"})"),
                        json(R"({"kind":"command","command":{"domain":"downloads","action":"refreshWidget",
                                 "payload":{}}})"),
                    }));
  // Connecting again holds the topic once.
  downloads->connect();
  EXPECT_EQ(actions(), std::vector<std::string>{"downloads/refreshWidget"});
  EXPECT_EQ(countOf("state"), 0);
}

TEST_F(Downloads, RowActionsDismissAfterwardsButCancelDoesNot) {
  struct Case {
    std::function<void()> act;
    std::vector<std::string> sent;
  } cases[] = {
      {[&] { downloads->act("d1", "cancel"); }, {"downloads/widgetAction"}},
      {[&] { downloads->act("d1", "open"); }, {"downloads/widgetAction", "ui/nativeComponentInteraction"}},
      {[&] { downloads->act("d1", "showInFinder"); }, {"downloads/widgetAction", "ui/nativeComponentInteraction"}},
      {[&] { downloads->act("d1", "retry"); }, {"downloads/widgetAction", "ui/nativeComponentInteraction"}},
      {[&] { downloads->clear(); }, {"downloads/clearWidget", "ui/nativeComponentInteraction"}},
      {[&] { downloads->showAll(); }, {"downloads/showAll", "ui/nativeComponentInteraction"}},
      {[&] { downloads->refresh(); }, {"downloads/refreshWidget"}},
  };
  for (auto& c : cases) {
    c.act();
    EXPECT_EQ(actions(), c.sent);
    auto all = commands();
    if (all.size() == 2) { EXPECT_EQ(all[1]["payload"], json(R"({"kind":"dismiss"})")); }
    take();
  }
  downloads->act("d7", "open");
  EXPECT_EQ(commands()[0]["payload"], json(R"({"id":"d7","action":"open"})"));
}

TEST_F(Downloads, ANullWidgetBodyKeepsTheSnapshotAndIconsAreDecodedAt48) {
  files["icon:a"] = testing::pngOf(128, 64);
  downloads->connect();
  int changes = 0;
  auto watch = downloads->objectWillChange().subscribe([&] { ++changes; });
  state("downloads.widget", "w1", kWidget);
  ASSERT_TRUE(downloads->snapshot->has_value());
  EXPECT_EQ(downloads->snapshot.get()->downloads.size(), 2u);
  settle();
  EXPECT_EQ(fetched(), std::vector<std::string>{"icon:a"});  // d2 has no icon
  ASSERT_EQ(downloads->images().images->count("d1"), 1u);
  EXPECT_EQ(downloads->images().images->at("d1")->size().width, 48);
  EXPECT_EQ(downloads->images().images->at("d1")->size().height, 24);
  EXPECT_EQ(changes, 2);  // the snapshot, then the store's icon

  state("downloads.widget", "w1", "null");
  state("downloads.widget", "w1", R"({"downloads":"not a list"})");
  EXPECT_EQ(downloads->snapshot.get()->downloads.size(), 2u);
  EXPECT_EQ(downloads->images().images->size(), 1u);

  // Dismissed: the icons go, the list stays for the next presentation.
  downloads->disconnect();
  EXPECT_TRUE(downloads->snapshot->has_value());
  EXPECT_TRUE(downloads->images().images->empty());
  EXPECT_EQ(sent.back(), json(R"({"kind":"state","action":"unsubscribe","topic":"downloads.widget","key":"w1"})"));
}

}  // namespace
}  // namespace tamsel_ui
