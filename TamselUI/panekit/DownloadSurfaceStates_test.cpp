// The two download surfaces' models over one bridge, as one window shows
// the popover beside the arrival overlay: each lets go of its own state and
// fetches only.
#include <gtest/gtest.h>

#include "TamselUI/bridge/NativeFakeHost_test_support.hpp"
#include "TamselUI/surfaces/download-arrival/DownloadArrivalState.hpp"
#include "TamselUI/surfaces/downloads-widget/DownloadsState.hpp"

namespace tamsel_ui {
namespace {

using testing::json;

struct Downloads : ::testing::Test, testing::FakeHost {
  std::shared_ptr<DownloadsState> downloads;
  std::shared_ptr<DownloadArrivalState> arrival;

  void SetUp() override {
    start();
    downloads = DownloadsState::make(bridge, queue, pool);
    arrival = DownloadArrivalState::make(bridge, queue, pool);
  }
  void TearDown() override {
    downloads.reset();
    arrival.reset();
    pool.waitIdle();
    queue.discardPending();
  }
};

const char* kWidget = R"({"downloads":[
  {"downloadId":"d1","filename":"a.pdf","totalBytes":10,"savePath":"/a.pdf","status":"complete","fileIconUrl":"icon:a"},
  {"downloadId":"d2","filename":"b.zip","totalBytes":20,"savePath":"/b.zip","status":"downloading"}]})";

const char* kFlights = R"({"flights":[
  {"flightId":"f1","from":{"x":1,"y":2},"to":{"x":3,"y":4,"width":5,"height":6},"iconUrl":"icon:f1"},
  {"from":{"x":1,"y":2},"to":{"x":3,"y":4,"width":5,"height":6},"iconUrl":"icon:nameless"},
  {"flightId":"f3","to":{"x":3,"y":4,"width":5,"height":6}},
  {"flightId":"f4","from":{"x":1,"y":2}},
  {"flightId":"f5","from":{"x":1,"y":2},"to":{"x":3,"y":4,"width":5,"height":6}},
  "junk"]})";

TEST_F(Downloads, ArrivalFollowsTheThemeAndDisconnectEmptiesFlightsAtOnce) {
  arrival->connect();
  std::vector<std::pair<std::string, std::string>> themes = {
      {R"({"resolvedTheme":"dark"})", "dark"},
      {R"({"resolvedTheme":"sepia"})", "sepia"},
      {R"({"resolvedTheme":7})", "light"},
      {R"({})", "light"},
  };
  for (const auto& [body, theme] : themes) {
    state("ui.theme", "w1", body);
    EXPECT_EQ(arrival->resolvedTheme.get(), theme) << body;
  }
  state("ui.theme", "w1", R"({"resolvedTheme":"dark"})");
  state("downloads.arrival", "l1", kFlights);
  downloads->connect();
  state("downloads.widget", "w1", kWidget);

  arrival->disconnect();
  downloads->disconnect();
  EXPECT_TRUE(arrival->flights->empty());
  EXPECT_EQ(arrival->resolvedTheme.get(), "dark");
  EXPECT_EQ(downloads->snapshot.get()->downloads.size(), 2u);
  // Nothing is fetched once the surfaces are gone.
  settle();
  EXPECT_TRUE(fetched().empty());
}

TEST_F(Downloads, FetchesPendingAtDisconnectOrReleaseEndQuietly) {
  files["icon:a"] = testing::pngOf(16, 16);
  files["icon:f1"] = testing::pngOf(16, 16);
  downloads->connect();
  arrival->connect();
  state("downloads.widget", "w1", kWidget);
  state("downloads.arrival", "l1", kFlights);
  startFetches();
  ASSERT_EQ(fetched().size(), 2u);
  downloads->disconnect();
  queue.runUntilIdle();
  EXPECT_EQ(cancels(), 1);
  arrival.reset();  // released with its fetch open
  settle();
  EXPECT_TRUE(downloads->images().images->empty());
}

}  // namespace
}  // namespace tamsel_ui
