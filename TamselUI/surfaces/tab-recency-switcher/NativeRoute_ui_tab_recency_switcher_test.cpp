#include "TamselUI/surfaces/tab-recency-switcher/NativeRoute_ui_tab_recency_switcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "TamselUI/kit/NativeSurface_test_support.hpp"
#include "common/testing/cpu_time.hpp"

namespace tamsel_ui {
namespace {

using testing::json;

// An item with one full-size region and the given labels (a JSON array).
nlohmann::json item(const std::string& id, nlohmann::json labels = nullptr, nlohmann::json regions = nullptr) {
  if (labels.is_null()) labels = nlohmann::json::array({{{"title", id}, {"icon", "world"}}});
  if (regions.is_null())
    regions = nlohmann::json::array(
        {{{"key", "r-" + id}, {"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}, {"url", "https://x.test/"}}});
  return {{"id", id}, {"title", "Title " + id}, {"regions", regions}, {"labels", labels}};
}

nlohmann::json snapshot(double generation, double selection, nlohmann::json items, double columns = 3,
                        double width = 500, double height = 360, const std::string& phase = "visible") {
  return {
      {"phase", phase},
      {"generation", generation},
      {"selection", selection},
      {"native", {{"activeTabId", "a"}, {"items", items}, {"columns", columns}, {"width", width}, {"height", height}}}};
}

nlohmann::json items(int n) {
  nlohmann::json out = nlohmann::json::array();
  const char* ids[] = {"a", "b", "c", "d", "e", "f", "g", "h"};
  for (int i = 0; i < n; ++i) out.push_back(item(ids[i]));
  return out;
}

struct Switcher : testing::SurfaceTest {
  std::shared_ptr<NativeRoute_ui_tab_recency_switcher> route;
  static constexpr ui::Size kWindow{700, 560};

  void SetUp() override {
    SurfaceTest::SetUp();
    route = open<NativeRoute_ui_tab_recency_switcher>("/ui/tab-recency-switcher", kWindow);
    ASSERT_TRUE(route);
    present();
    takeCommands();
  }
  void show(const nlohmann::json& body) { state("ui.tabRecencySwitcher", "w1", body.dump()); }
  std::shared_ptr<NativeRecencyCard> card(const std::string& id) {
    auto found = route->cards().find(id);
    return found == route->cards().end() ? nullptr : found->second;
  }
  // A point of the surface (top-left coordinates) in the window's base coordinates.
  ui::Point inWindow(ui::Point p) { return {p.x, kWindow.height - p.y}; }
  void mouse(ui::EventType type, ui::Point surfacePoint) {
    window->sendEvent(ui::Event::mouse(type, inWindow(surfacePoint), window));
  }
  std::vector<NativeValue> sentOf(const std::string& action) {
    std::vector<NativeValue> out;
    for (const auto& c : commands())
      if (c["action"].string() == action) out.push_back(c["payload"]);
    return out;
  }
};

TEST_F(Switcher, TheSelectionCountsFromEitherEndAndNeverBeyondTheRange) {
  struct Case {
    double selection;
    int items;
    std::int64_t card;
  };
  for (const auto& c :
       {Case{-1, 5, 4}, Case{7, 5, 2}, Case{2.9, 5, 2}, Case{-2.9, 5, 3}, Case{0, 0, -1}, Case{1e19, 5, -1},
        Case{-1e19, 5, -1}, Case{9223372036854775807.0, 5, -1}, Case{-9223372036854775808.0, 5, 2}}) {
    SCOPED_TRACE(c.selection);
    show(snapshot(9, c.selection, items(c.items)));
    EXPECT_EQ(route->state().selectedIndex(), c.card);
    std::string expected = c.card < 0 ? "" : std::string(1, static_cast<char>('a' + c.card));
    for (const auto& [id, view] : route->cards())
      if (view->superview()) { EXPECT_EQ(view->selected(), id == expected) << id; }
  }
}

TEST_F(Switcher, ImagesAreAskedOncePerGenerationAndReadyFollowsOneTurnLater) {
  images["shot.png?a=1&v=7.0"] = testing::pngOf(800, 600);
  images["fav.png"] = testing::pngOf(200, 200);
  nlohmann::json regions = nlohmann::json::array(
      {{{"key", "k1"},
        {"x", 0},
        {"y", 0},
        {"width", 0.5},
        {"height", 1},
        {"url", "u"},
        {"screenshotPath", "shot.png?a=1"},
        {"screenshotUpdatedAt", 7}},
       {{"key", "k2"}, {"x", 0.5}, {"y", 0}, {"width", 0.5}, {"height", 1}, {"url", "u"}, {"faviconUrl", "fav.png"}}});
  nlohmann::json list = items(5);
  list[0] = item("a", nullptr, regions);
  host.state("ui.tabRecencySwitcher", "w1", snapshot(9, 0, list).dump());
  EXPECT_TRUE(sentOf("tabRecencySwitcherReady").empty());  // not within the same turn
  serve();
  EXPECT_EQ(sentOf("tabRecencySwitcherReady"), std::vector<NativeValue>{json(R"({"generation":9,"tabCount":5})")});
  auto shot = route->state().screenshots().images.get().at("k1");
  EXPECT_LE(std::max(shot->size().width, shot->size().height), 360);
  auto favicon = route->state().icons().images.get().at("fav.png");
  EXPECT_LE(std::max(favicon->size().width, favicon->size().height), 48);
  // The region without a screenshot shows its favicon as the fallback.
  auto second = card("a")->regions().at("k2");
  EXPECT_FALSE(second->image());
  EXPECT_EQ(second->fallback()->image(), favicon);

  takeCommands();
  show(snapshot(9, 3, list));
  EXPECT_TRUE(takeCommands().empty());  // a new selection fetches nothing and is not answered
}

TEST_F(Switcher, TheSelectionNeedsFourPointsOfTravelOverAnotherCard) {
  show(snapshot(9, 1, items(5)));
  takeCommands();
  // Card 3 (column 0, row 1) lies at (60.5, 206.5) in the surface.
  auto c3 = card("d");
  ASSERT_EQ(c3->frame(), (ui::Rect{12.5, 174.5, 153, 154}));
  mouse(ui::EventType::mouseMoved, {100, 250});  // records the position
  mouse(ui::EventType::mouseMoved, {103, 250});  // 3 points
  EXPECT_TRUE(sentOf("selectTabRecencyItem").empty());
  mouse(ui::EventType::mouseMoved, {103, 252});  // 5 points
  EXPECT_EQ(sentOf("selectTabRecencyItem"), std::vector<NativeValue>{json(R"({"generation":9,"index":3})")});

  // The host's new selection resets the travel: the first report only records.
  show(snapshot(9, 2, items(5)));
  takeCommands();
  mouse(ui::EventType::mouseMoved, {300, 250});
  EXPECT_TRUE(sentOf("selectTabRecencyItem").empty());

  // Another phase changes nothing.
  show(snapshot(9, 2, items(5), 3, 500, 360, "opening"));
  takeCommands();
  for (double x : {100.0, 120.0, 140.0}) mouse(ui::EventType::mouseMoved, {x, 250});
  EXPECT_TRUE(sentOf("selectTabRecencyItem").empty());
  EXPECT_EQ(route->state().travel(), 0);
}

TEST_F(Switcher, AClickReleasedInsideACardCommitsItAndTheActiveTabIsNull) {
  show(snapshot(9, 1, items(5)));
  takeCommands();
  mouse(ui::EventType::leftMouseDown, {100, 250});
  mouse(ui::EventType::leftMouseUp, {101, 251});
  mouse(ui::EventType::leftMouseDown, {100, 250});
  mouse(ui::EventType::leftMouseUp, {10, 10});  // released outside: nothing
  mouse(ui::EventType::leftMouseDown, {100, 100});
  mouse(ui::EventType::leftMouseUp, {100, 100});  // card 0, the active tab
  EXPECT_TRUE(card("e")->accessibilityPerformPress());
  EXPECT_EQ(sentOf("commitTabRecencySwitcher"),
            (std::vector<NativeValue>{json(R"({"generation":9,"tabId":"d"})"), json(R"({"generation":9,"tabId":null})"),
                                      json(R"({"generation":9,"tabId":"e"})")}));
}

TEST_F(Switcher, TheGridFollowsTheHostsWidthAndColumns) {
  nlohmann::json list = items(6);
  list[5] = item(
      "f", nullptr,
      nlohmann::json::array({{{"key", "half"}, {"x", 0.5}, {"y", 0}, {"width", 0.5}, {"height", 1}, {"url", "u"}}}));
  show(snapshot(9, 0, list, 4, 625, 400));
  EXPECT_EQ(route->panel()->frame(), (ui::Rect{48, 32, 625, 400}));
  auto f = card("f");
  EXPECT_EQ(f->frame(), (ui::Rect{164.5, 174.5, 144, 154}));
  EXPECT_EQ(f->preview()->frame(), (ui::Rect{8, 8, 128, 112}));
  EXPECT_EQ(f->regions().at("half")->frame(), (ui::Rect{64, 0, 64, 112}));

  struct Case {
    double columns;
    double cardWidth;
  };
  for (const auto& c : {Case{0, 600}, Case{1, 600}, Case{-3, 600}, Case{1e300, 600}, Case{2.7, 296}}) {
    SCOPED_TRACE(c.columns);
    show(snapshot(9, 0, list, c.columns, 625, 400));
    EXPECT_EQ(card("a")->frame().width(), c.cardWidth);
  }
  // No size is reported, whatever the grid.
  EXPECT_TRUE(sentOf("setComponentSize").empty());
}

TEST_F(Switcher, CaptionsSplitTheCardAndCompanionPicturesAreRound) {
  images["avatar.png"] = testing::pngOf(40, 40, 0xFFC04020);
  nlohmann::json two =
      nlohmann::json::array({{{"title", "Docs"}, {"icon", "world"}},
                             {{"title", "Ann"}, {"icon", "user"}, {"companionImageUrl", "avatar.png"}}});
  nlohmann::json list = items(2);
  list[1] = item("b", two);
  show(snapshot(9, 0, list, 2, 625, 400));
  auto one = card("a");
  double w = one->frame().width();
  EXPECT_EQ(one->icon(0)->frame(), (ui::Rect{12, 128, 16, 16}));
  EXPECT_TRUE(one->icon(1)->isHidden());
  EXPECT_EQ(one->captionRect(0), (ui::Rect{34, 126, w - 50, 20}));
  EXPECT_TRUE(one->icon(0)->contentTintColor());  // a kit icon, muted

  auto pair = card("b");
  double s = (w - 24) / 2;
  EXPECT_EQ(pair->slotWidth(), s);
  EXPECT_FALSE(pair->icon(1)->isHidden());
  EXPECT_EQ(pair->icon(1)->frame(), (ui::Rect{10 + s, 125, 20, 20}));
  EXPECT_EQ(pair->icon(1)->layer()->cornerRadius(), 10);
  EXPECT_FALSE(pair->icon(1)->contentTintColor());
  EXPECT_EQ(pair->icon(0)->frame(), (ui::Rect{12, 128, 16, 16}));
  EXPECT_EQ(pair->dividerRect(), (ui::Rect{w / 2 - 3, 130, 0.5, 12}));
  expectGoldens("recency-switcher");
}

TEST_F(Switcher, ADroppedItemTakesOnlyItsCardAndNoContentHidesThePanel) {
  show(snapshot(9, 0, items(4)));
  auto a = card("a"), c = card("c"), d = card("d");
  nlohmann::json fewer = items(4);
  fewer.erase(1);
  show(snapshot(10, 0, fewer));
  EXPECT_EQ(route->cards().size(), 3u);
  EXPECT_FALSE(card("b"));
  EXPECT_EQ(card("a"), a);
  EXPECT_EQ(card("c"), c);
  EXPECT_EQ(card("d"), d);
  EXPECT_EQ(c->frame().minX(), 12.5 + 153 + 8);  // moved into the second slot

  show(nlohmann::json{{"phase", "visible"}, {"generation", 11}, {"selection", 0}});
  EXPECT_TRUE(route->panel()->isHidden());
  show(snapshot(12, 0, fewer));
  EXPECT_FALSE(route->panel()->isHidden());
  ASSERT_TRUE(controller->focus());
  takeCommands();
  key(ui::keys::escape);
  EXPECT_EQ(sentOf("nativeComponentInteraction"), std::vector<NativeValue>{json(R"({"kind":"dismiss"})")});

  controller->setPresented(false);
  EXPECT_TRUE(route->cards().empty());
  EXPECT_FALSE(route->state().preparedGeneration());
}

// A selection change moves the highlight over the cards that are there: with
// four times the tabs it costs about four times the processor time (it once
// looked up every card in the whole list, sixteen times the time for four
// times the tabs).
TEST_F(Switcher, ASelectionChangeCostsTimeLinearInTheTabs) {
  constexpr int kSmall = 10'000, kLarge = 40'000;
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < kLarge; ++i) list.push_back(item("tab-" + std::to_string(i)));
  nlohmann::json small = nlohmann::json::array();
  for (int i = 0; i < kSmall; ++i) small.push_back(list[static_cast<std::size_t>(i)]);
  // Three selection changes within one generation, the snapshot text made beforehand.
  auto bodies = [&](const nlohmann::json& items) {
    std::vector<std::string> out;
    for (int selection : {7, 8, 9}) out.push_back(snapshot(9, selection, items).dump());
    return out;
  };
  auto fastestChange = [&](const std::vector<std::string>& changes) {
    double best = 1e300;
    for (const auto& body : changes) {
      double start = testing_support::thread_cpu_ms();
      state("ui.tabRecencySwitcher", "w1", body);
      best = std::min(best, testing_support::thread_cpu_ms() - start);
    }
    return best;
  };
  const auto smallChanges = bodies(small), largeChanges = bodies(list);
  // The sizes are timed in turns, so a stretch of load on the machine falls on
  // both rather than on one alone.
  double smallMs = 1e300, largeMs = 1e300;
  for (int round = 0; round < 2; ++round) {
    state("ui.tabRecencySwitcher", "w1", smallChanges.front());
    ASSERT_EQ(route->cards().size(), static_cast<std::size_t>(kSmall));
    smallMs = std::min(smallMs, fastestChange(smallChanges));
    EXPECT_EQ(route->state().selectedIndex(), 9);
    // The larger list keeps every card of the smaller one and adds the rest.
    state("ui.tabRecencySwitcher", "w1", largeChanges.front());
    ASSERT_EQ(route->cards().size(), static_cast<std::size_t>(kLarge));
    largeMs = std::min(largeMs, fastestChange(largeChanges));
  }
  EXPECT_TRUE(card("tab-9")->selected());
  EXPECT_FALSE(card("tab-7")->selected());
  EXPECT_LT(largeMs / smallMs, 8) << smallMs << " ms for " << kSmall << " tabs, " << largeMs << " ms for " << kLarge;
}

}  // namespace
}  // namespace tamsel_ui
