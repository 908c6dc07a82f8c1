#include "TamselUI/surfaces/tab-hover-popover/NativeRoute_ui_tab_hover_popover.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "TamselUI/kit/NativeIcons.hpp"
#include "TamselUI/kit/NativeSurface_test_support.hpp"
#include "TamselUI/kit/controls/NativeHostPairs_test_support.hpp"
#include "TamselUI/kit/controls/NativeMenuRow.hpp"
#include "TamselUI/kit/controls/NativeTextDrawing.hpp"
#include "common/testing/cpu_time.hpp"
#include "common/url/public_suffix.hpp"
#include "common/url/url.hpp"
#include "platform/ui/controls/image_view.hpp"
#include "platform/ui/controls/text_field.hpp"
#include "platform/ui/window.hpp"

namespace tamsel_ui {
namespace {

using testing::json;
using Card = NativeRoute_ui_tab_hover_popover;

// ---- presentations ----------------------------------------------------------------

std::string tab(const std::string& kind, const std::string& id, const std::string& extra = "") {
  return R"({"url":"https://www.example.com/a","title":"Example page","latestUserText":"","latestUserBlocks":[],)"
         R"("latestAssistantText":"","tabId":")" +
         id + R"(","variant":"page","isAppUrl":false,"tabKind":")" + kind + "\"" + (extra.empty() ? "" : "," + extra) +
         "}";
}

std::string visible(const std::string& members) {
  return R"({"phase":"visible")" + (members.empty() ? "" : "," + members) + "}";
}

std::string run(const std::string& id, const std::string& schedule, double at) {
  return R"({"kind":"routine","id":")" + id + R"(","name":"Run )" + id + R"(","at":)" + std::to_string(at) +
         R"(,"schedule":)" + schedule + "}";
}

std::string routines(const std::string& runs, const std::string& more) {
  return R"("routines":{"variant":"upcoming","runs":[)" + runs + R"(],"moreCount":)" + more + "}";
}

std::string meeting(const std::string& id, const std::string& title, bool joinable) {
  return R"({"id":")" + id + R"(","title":")" + title + R"(","time":"10:00 – 10:30","joinable":)" +
         (joinable ? "true" : "false") + "}";
}

std::string calendar(const std::string& meetings) {
  return R"("calendar":{"variant":"meetings","meetings":[)" + meetings + "]}";
}

std::string groupTab(const std::string& title, const std::string& favicon, const std::string& partner = "") {
  return R"({"id":"x","title":")" + title + R"(","url":"https://a.test/","faviconUrl":")" + favicon + "\"" +
         (partner.empty() ? "" : R"(,"partner":)" + partner) + "}";
}

std::string group(const std::string& title, const std::string& tabs) {
  return R"("group":{"variant":"group","groupId":"g1","groupTitle":")" + title + R"(","tabs":[)" + tabs + "]}";
}

std::string region(const std::string& key, const std::string& extra, const std::string& url = "https://a.test/") {
  return R"({"key":")" + key + R"(","x":0,"y":0,"width":0.5,"height":1,"url":")" + url + "\"" +
         (extra.empty() ? "" : "," + extra) + "}";
}

std::string action(const std::string& kind, const std::string& title, const std::string& icon = "") {
  return R"({"id":")" + title + R"(","title":")" + title + R"(","description":")" + title +
         R"( described","iconKind":")" + kind + "\"" + (icon.empty() ? "" : R"(,"icon":")" + icon + "\"") + "}";
}

// ---- the fixture -------------------------------------------------------------------

struct TabHoverCard : testing::SurfaceTest {
  std::shared_ptr<Card> card;
  double wall = 1'700'000'000'000;

  void SetUp() override {
    SurfaceTest::SetUp();
    openAt({288, 1000});
  }
  void openAt(ui::Size size) {
    card = open<Card>("/ui/tab-hover-popover", size);
    ASSERT_TRUE(card);
    card->setWallClock([this] { return wall; });
    present();
  }
  void show(const std::string& body) { state("ui.tabHover", "w1", body); }

  // The content's views of one class, in order.
  template <typename T>
  std::vector<std::shared_ptr<T>> all() const {
    std::vector<std::shared_ptr<T>> out;
    for (const auto& view : card->content()->subviews())
      if (auto typed = std::dynamic_pointer_cast<T>(view)) out.push_back(typed);
    return out;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& field : all<ui::TextField>()) out.push_back(field->stringValue());
    return out;
  }
  std::shared_ptr<ui::TextField> text(const std::string& value) const {
    for (const auto& field : all<ui::TextField>())
      if (field->stringValue() == value) return field;
    ADD_FAILURE() << "no line reads " << value;
    return std::make_shared<ui::TextField>();
  }
  // The icon views (not rows, not bubbles) in order.
  std::vector<std::shared_ptr<ui::ImageView>> icons() const { return all<ui::ImageView>(); }
  std::vector<std::shared_ptr<NativeMenuRow>> rowsShown() const { return all<NativeMenuRow>(); }

  std::vector<NativeValue> sizes() {
    std::vector<NativeValue> out;
    for (const auto& c : commands())
      if (c["action"].string() == "setComponentSize") out.push_back(c["payload"]);
    return out;
  }
  std::vector<NativeValue> named(const std::string& action) {
    std::vector<NativeValue> out;
    for (const auto& c : commands())
      if (c["action"].string() == action) out.push_back(c["payload"]);
    return out;
  }
  std::vector<std::string> keys(const ui::View& view) const {
    return view.layer() ? view.layer()->animationKeys() : std::vector<std::string>{};
  }
  std::vector<std::string> keys(const std::shared_ptr<ui::View>& view) const { return keys(*view); }
  std::shared_ptr<ui::Layer> shown(const ui::View& view, std::optional<double> at = std::nullopt) const {
    return view.layer()->presentation(at);
  }
};

TEST_F(TabHoverCard, PresentSubscribesTheWindowsCardAndAnEmptyCardReportsItsFrame) {
  bool subscribed = false;
  for (const auto& m : host.sent)
    if (m["kind"].string() == "state" && m["topic"].string() == "ui.tabHover" && m["key"].string() == "w1")
      subscribed = true;
  EXPECT_TRUE(subscribed);
  EXPECT_TRUE(card->playsWidgetTransition() == false);
  EXPECT_EQ(card->accessibilityLabel(), "Tab preview");

  show(visible(""));
  EXPECT_EQ(card->contentKey(), std::optional<std::string>(""));
  EXPECT_EQ(card->content()->frame(), (ui::Rect{0, 0, 258, 24}));
  EXPECT_EQ(card->panel()->frame(), (ui::Rect{14, 12, 260, 26}));
  EXPECT_EQ(card->scroll()->frame(), (ui::Rect{1, 1, 258, 24}));
  EXPECT_EQ(sizes(), std::vector<NativeValue>{json(R"({"width":288,"height":78})")});
}

TEST_F(TabHoverCard, AHiddenOrUndecodablePresentationDrawsNothing) {
  show(R"({"phase":"hidden","tab":)" + tab("page", "t1") + "}");
  show(R"({"phase":"visible","tab":7})");
  EXPECT_EQ(card->contentKey(), std::nullopt);
  EXPECT_TRUE(texts().empty());
  EXPECT_TRUE(sizes().empty());
}

// ---- height ----------------------------------------------------------------------------

struct HeightCase {
  double window;
  double cap;
};

class TabHoverCardHeight : public TabHoverCard, public ::testing::WithParamInterface<HeightCase> {
  void SetUp() override {
    testing::SurfaceTest::SetUp();
    openAt({288, GetParam().window});
  }
};

TEST_P(TabHoverCardHeight, TallContentIsCappedByTheWindowAndScrollsWithoutAScroller) {
  std::string runs;
  for (int i = 0; i < 25; ++i) runs += (i ? "," : "") + run(std::to_string(i), R"({"kind":"once","at":"x"})", wall);
  show(visible(routines(runs, "0")));
  const double content = 10 + 22 + 25 * 32 + 14;
  EXPECT_EQ(card->content()->frame().height(), content);
  EXPECT_EQ(card->panel()->frame().height(), GetParam().cap + 2);
  EXPECT_EQ(card->scroll()->frame().height(), GetParam().cap);
  EXPECT_FALSE(card->scroll()->hasVerticalScroller());
  EXPECT_FALSE(card->scroll()->isVerticalScrollerVisible());
  EXPECT_EQ(sizes().back()["height"].number(), GetParam().cap + 54);
  // The clipped rows scroll into view under the wheel.
  window->sendEvent(ui::Event::scroll(card->convertPointTo({100, 100}, nullptr), 0, -120, window));
  EXPECT_EQ(card->scroll()->contentView()->bounds().origin.y, 120);
}

INSTANTIATE_TEST_SUITE_P(Windows, TabHoverCardHeight,
                         ::testing::Values(HeightCase{200, 180}, HeightCase{1000, 560}, HeightCase{500, 436}),
                         [](const auto& info) {
                           return "Window" + std::to_string(static_cast<int>(info.param.window));
                         });

TEST_F(TabHoverCard, WithoutAWindowTheVisibleHeightIsCappedAt560) {
  std::string runs;
  for (int i = 0; i < 25; ++i) runs += (i ? "," : "") + run(std::to_string(i), R"({"kind":"once","at":"x"})", wall);
  show(visible(routines(runs, "0")));
  window->setContentView(nullptr);
  card->rebuild();
  EXPECT_EQ(card->panel()->frame().height(), 562);
}

// ---- sections ------------------------------------------------------------------------------

TEST_F(TabHoverCard, OneSectionIsChosenRoutinesThenCalendarThenGroupThenTab) {
  const std::string r = routines("", "0"), c = calendar(meeting("m1", "Standup", false)),
                    g = group("Work", groupTab("A", "")), t = R"("tab":)" + tab("page", "t1");
  struct Case {
    std::string members;
    std::string key;
    std::string firstLine;
  } cases[] = {
      {r + "," + c + "," + g + "," + t, "routines", "Upcoming routines"},
      {c + "," + g + "," + t, "calendar", "Standup"},
      {g + "," + t, "group:g1", "Work"},
      {t, "page:t1", "Example page"},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.key);
    show(visible(one.members));
    EXPECT_EQ(card->contentKey(), one.key);
    ASSERT_FALSE(texts().empty());
    EXPECT_EQ(texts().front(), one.firstLine);
  }
}

TEST_F(TabHoverCard, RoutineRowsCarryTheirIconCountdownAndOpenCommand) {
  struct Case {
    const char* schedule;
    const char* icon;
  } cases[] = {
      {R"({"kind":"once","at":"2026-01-01"})", "bell-ringing"},
      {R"({"kind":"cron","expression":"*/5 * * * *"})", "repeat"},
      {R"({"kind":"cron","expression":"0  */2 * * *"})", "repeat"},
      {R"({"kind":"cron","expression":"0 9 * * *"})", "clock"},
  };
  std::string runs;
  for (int i = 0; i < 4; ++i)
    runs += (i ? "," : "") + run(std::to_string(i), cases[i].schedule, wall + 5 * 60'000.0 * (i + 1));
  show(visible(routines(runs, "0")));
  auto rows = rowsShown();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(card->rows().size(), 4u);
  const char* countdowns[] = {"In 5 min", "In 10 min", "In 15 min", "In 20 min"};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(cases[i].schedule);
    EXPECT_EQ(rows[i]->rowImage(), NativeIcons::image(cases[i].icon));
    EXPECT_EQ(rows[i]->trailing(), std::optional<std::string>(countdowns[i]));
    EXPECT_EQ(rows[i]->label(), "Run " + std::to_string(i));
    EXPECT_EQ(rows[i]->textSize(), 12);
    EXPECT_EQ(rows[i]->frame(), (ui::Rect{6, 32.0 + 32 * i, 248, 32}));
  }
  takeCommands();
  rows[2]->performClick();
  EXPECT_EQ(named("openUpcomingRoutine"), std::vector<NativeValue>{json(R"({"kind":"routine","id":"2"})")});
  // The keyboard reaches them too.
  window->makeFirstResponder(card);
  key(ui::keys::downArrow);
  key(ui::keys::returnKey);
  EXPECT_EQ(named("openUpcomingRoutine").size(), 2u);
}

TEST_F(TabHoverCard, RoutinesWithoutRunsSayNothingIsScheduledAndCountTheRest) {
  struct Case {
    const char* more;
    std::vector<std::string> lines;
  } cases[] = {
      {"3", {"Upcoming routines", "Nothing scheduled", "3 more in Routines"}},
      {"0", {"Upcoming routines", "Nothing scheduled"}},
      {"2.9", {"Upcoming routines", "Nothing scheduled", "2 more in Routines"}},
      {"-4", {"Upcoming routines", "Nothing scheduled"}},
      {"1e300", {"Upcoming routines", "Nothing scheduled", "9223372036854775807 more in Routines"}},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.more);
    show(visible(routines("", one.more)));
    EXPECT_EQ(texts(), one.lines);
  }
  EXPECT_EQ(text("Upcoming routines")->frame(), (ui::Rect{14, 10, 232, 16}));
  EXPECT_EQ(text("Nothing scheduled")->frame(), (ui::Rect{14, 32, 232, 16}));
}

TEST_F(TabHoverCard, AJoinableMeetingHasANarrowTitleAndACentredJoinButtonOutsideTheKeyboardRows) {
  show(visible(calendar(meeting("m1", "Standup", true) + "," + meeting("m2", "Review", false))));
  EXPECT_EQ(text("Standup")->frame(), (ui::Rect{14, 15, 174, 16}));
  EXPECT_EQ(text("Review")->frame(), (ui::Rect{14, 57, 232, 16}));
  auto rows = rowsShown();
  ASSERT_EQ(rows.size(), 1u);
  auto join = rows[0];
  EXPECT_EQ(join->frame(), (ui::Rect{196, 18, 50, 26}));  // centred on the 42-point block
  EXPECT_EQ(join->label(), "Join");
  EXPECT_EQ(join->accessibilityLabel(), "Join Standup");
  EXPECT_EQ(join->accessibilityRole(), "AXButton");
  EXPECT_EQ(join->textAlignment(), ui::TextAlignment::center);
  EXPECT_EQ(join->style().kind, NativeMenuRow::Style::Kind::accent);
  EXPECT_TRUE(card->rows().empty());
  takeCommands();
  join->performClick();
  EXPECT_EQ(named("joinCalendarMeeting"), std::vector<NativeValue>{json(R"({"id":"m1"})")});
}

TEST_F(TabHoverCard, AGroupListsItsTabsAndPairsSplitPartnersSideBySide) {
  images["https://a.test/fav.png"] = testing::pngOf(32, 32);
  const std::string partner = R"({"title":"","url":"tamsel://chat/1","faviconUrl":""})";
  show(visible(group("", groupTab("Left", "https://a.test/fav.png", partner) + "," + groupTab("Alone", ""))));
  EXPECT_EQ(texts(), (std::vector<std::string>{"Tab Group", "Left", "New Tab", "Alone"}));
  auto icons = this->icons();
  ASSERT_EQ(icons.size(), 3u);
  EXPECT_EQ(icons[0]->frame(), (ui::Rect{16, 40, 16, 16}));
  EXPECT_EQ(icons[1]->frame(), (ui::Rect{136, 40, 16, 16}));
  EXPECT_EQ(icons[2]->frame(), (ui::Rect{16, 72, 16, 16}));
  EXPECT_NE(icons[0]->image(), nullptr);
  EXPECT_NE(icons[0]->image(), NativeIcons::image("globe"));  // the loaded favicon
  EXPECT_EQ(icons[1]->image(), NativeIcons::image("message-circle"));
  EXPECT_EQ(icons[2]->image(), NativeIcons::image("globe"));
  EXPECT_EQ(text("Left")->frame(), (ui::Rect{38, 40, 90, 16}));
  EXPECT_EQ(text("New Tab")->frame(), (ui::Rect{158, 40, 90, 16}));
  EXPECT_EQ(text("Alone")->frame(), (ui::Rect{38, 72, 210, 16}));
  EXPECT_EQ(card->content()->frame().height(), 10 + 22 + 64 + 14);
}

TEST_F(TabHoverCard, ATabShowsItsTitleDomainAndPartnerColumns) {
  show(visible(R"("tab":)" +
               tab("web", "t1", R"("title":"","partner":{"title":"Right","url":"https://www.b.test/x"})")));
  // The later member wins in JSON objects here: the title is empty.
  EXPECT_EQ(texts(), (std::vector<std::string>{"New Tab", "example.com", "Right", "b.test"}));
  EXPECT_EQ(text("New Tab")->frame(), (ui::Rect{14, 10, 102, 16}));
  EXPECT_EQ(text("example.com")->frame(), (ui::Rect{14, 28, 102, 16}));
  EXPECT_EQ(text("Right")->frame(), (ui::Rect{144, 10, 102, 16}));
  EXPECT_EQ(text("b.test")->frame(), (ui::Rect{144, 28, 102, 16}));
}

TEST_F(TabHoverCard, APartnerHidesTheChatExchange) {
  show(visible(R"("tab":)" +
               tab("web", "t1", R"("latestUserText":"hello","partner":{"title":"Right","url":"https://b.test/"})")));
  EXPECT_EQ(texts(), (std::vector<std::string>{"Example page", "Right", "b.test"}));
  EXPECT_TRUE(all<NativeFlippedView>().size() == 1u);  // the screenshot container only
}

TEST_F(TabHoverCard, ACompanionChatShowsMainChatWithTheHomeIcon) {
  show(visible(R"("tab":)" + tab("companion-chat", "c1", R"("title":"")")));
  EXPECT_EQ(texts(), (std::vector<std::string>{"", "Main chat"}));
  ASSERT_EQ(icons().size(), 1u);
  EXPECT_EQ(icons()[0]->image(), NativeIcons::image("home"));
  EXPECT_EQ(icons()[0]->frame(), (ui::Rect{14, 29, 14, 14}));
  EXPECT_EQ(text("Main chat")->frame(), (ui::Rect{32, 28, 214, 16}));
}

TEST_F(TabHoverCard, DomainLines) {
  struct Case {
    const char* url;
    const char* domain;
  } cases[] = {
      {"tamsel://chat/x", "Chat"},
      {"tamsel://settings", "Tamsel"},
      {"https://www.example.com/a", "example.com"},
      {"not a url", ""},
      {"https://example.com:8080/", "example.com"},
      {"mailto:a@b.test", ""},
      {"https://www./", ""},
  };
  for (const auto& one : cases) EXPECT_EQ(Card::domain(one.url), one.domain) << one.url;
}

TEST_F(TabHoverCard, APageTabAlwaysHasItsDomainLineAnotherKindOnlyWithoutChat) {
  struct Case {
    const char* kind;
    const char* extra;
    bool domain;
  } cases[] = {
      {"page", R"("latestUserText":"hi")", true},
      {"web", R"("latestUserText":"hi")", false},
      {"web", R"("latestAssistantText":"hi")", false},
      {"web", R"("latestUserBlocks":[{"kind":"email","text":"x"}])", false},
      {"web", "", true},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(std::string(one.kind) + " " + one.extra);
    show(visible(R"("tab":)" + tab(one.kind, one.kind, one.extra)));
    auto lines = texts();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "example.com"), one.domain ? 1 : 0);
  }
}

// ---- screenshot ---------------------------------------------------------------------------

TEST_F(TabHoverCard, APageScreenshotShowsEveryRegionWithFallbacksAndPushesTheTitleDown) {
  images["/shot.png?v=5.0"] = testing::pngOf(520, 300);
  const std::string regions = R"("regions":[)" +
                              region("r1", R"("screenshotPath":"/shot.png","screenshotUpdatedAt":5)") + "," +
                              region("r2", "", "tamsel://chat/abc") + "," + region("r3", "") + "]";
  show(visible(R"("tab":)" + tab("page", "t1") + "," + regions));
  EXPECT_FALSE(card->screenshotContainer()->isHidden());
  EXPECT_EQ(card->screenshotContainer()->frame(), (ui::Rect{0, 0, 260, 146.25}));
  const auto& views = card->screenshotViews();
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views.at("r1")->frame(), (ui::Rect{0.5, 0.5, 129, 145.25}));
  ASSERT_NE(views.at("r1")->image(), nullptr);
  EXPECT_TRUE(views.at("r1")->fallback()->isHidden());
  EXPECT_EQ(views.at("r2")->image(), nullptr);
  EXPECT_EQ(views.at("r2")->fallback()->image(), NativeIcons::image("message-circle"));
  EXPECT_EQ(views.at("r3")->fallback()->image(), NativeIcons::image("globe"));
  EXPECT_EQ(text("Example page")->frame().minY(), 156.25);

  // Without any path: no screenshot, the title at the top, the views gone.
  show(visible(R"("tab":)" + tab("page", "t1") + R"(,"regions":[)" + region("r1", "") + "]"));
  EXPECT_TRUE(card->screenshotContainer()->isHidden());
  EXPECT_TRUE(card->screenshotViews().empty());
  EXPECT_EQ(text("Example page")->frame().minY(), 10);
}

TEST_F(TabHoverCard, OnlyAPageTabShowsItsScreenshot) {
  const std::string regions = R"("regions":[)" + region("r1", R"("screenshotPath":"/shot.png")") + "]";
  show(visible(R"("tab":)" + tab("web", "t1") + "," + regions));
  EXPECT_TRUE(card->screenshotContainer()->isHidden());
  EXPECT_EQ(text("Example page")->frame().minY(), 10);
}

// ---- hover -------------------------------------------------------------------------------------

TEST_F(TabHoverCard, HoveringHoldsRoutineAndCalendarPreviewsOnly) {
  struct Case {
    std::string members;
    std::vector<std::string> actions;
  } cases[] = {
      {routines("", "0"), {"holdUpcomingRoutinesPreview"}},
      {calendar(""), {"holdCalendarPreview"}},
      {routines("", "0") + "," + calendar(""), {"holdUpcomingRoutinesPreview", "holdCalendarPreview"}},
      {R"("tab":)" + tab("page", "t1"), {}},
      {group("G", ""), {}},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.members);
    show(visible(one.members));
    takeCommands();
    ui::Point inside = card->convertPointTo({100, 20}, nullptr);
    ui::Point outside = card->convertPointTo({100, 900}, nullptr);
    window->sendEvent(ui::Event::mouse(ui::EventType::mouseMoved, outside, window));
    window->sendEvent(ui::Event::mouse(ui::EventType::mouseMoved, inside, window));
    window->sendEvent(ui::Event::mouse(ui::EventType::mouseMoved, {-50, -50}, window));
    std::vector<NativeValue> expected;
    for (bool hovered : {true, false})
      for (const auto& action : one.actions)
        expected.push_back(json(R"({"domain":"ui","action":")" + action + R"(","payload":{"hovered":)" +
                                (hovered ? "true" : "false") + "}}"));
    EXPECT_EQ(commands(), expected);
  }
}

// ---- the chat exchange ------------------------------------------------------------------------

TEST_F(TabHoverCard, ContextBlocksAreLabelledByKindAndKeepTwoLines) {
  const std::string blocks =
      R"("latestUserBlocks":[{"kind":"pasted","text":"one"},{"kind":"note","text":"a\nb\nc\nd\ne"}])";
  show(visible(R"("tab":)" + tab("chat", "t1", blocks)));
  EXPECT_EQ(texts(), (std::vector<std::string>{"Example page", "Pasted text", "one", "Context", "a\nb\nc\nd\ne"}));
  auto bubbles = all<NativeFlippedView>();
  ASSERT_EQ(bubbles.size(), 3u);  // the screenshot container, then the two bubbles
  // Title 10…26, then 10 down: the first block's bubble 6 above its label.
  EXPECT_EQ(bubbles[1]->frame(), (ui::Rect{14, 30, 232, 46}));
  EXPECT_EQ(bubbles[2]->frame().minY(), 80);  // 4 points below the first
  EXPECT_EQ(bubbles[2]->frame().height(), 62);
  EXPECT_EQ(text("a\nb\nc\nd\ne")->maximumNumberOfLines(), 2);
  EXPECT_EQ(text("a\nb\nc\nd\ne")->frame().height(), 32);
  EXPECT_EQ(bubbles[1]->layer()->cornerRadius(), 8);
}

TEST_F(TabHoverCard, TheUsersMessageSitsInAnInsetBubbleAndTheAnswerIsMarkdown) {
  show(visible(R"("tab":)" + tab("chat", "t1", R"("latestUserText":"hi there","latestAssistantText":"Done **now**")")));
  auto bubbles = all<NativeFlippedView>();
  ASSERT_EQ(bubbles.size(), 2u);
  EXPECT_EQ(bubbles[1]->frame(), (ui::Rect{22, 32, 224, 28}));
  EXPECT_EQ(text("hi there")->frame(), (ui::Rect{30, 38, 206, 16}));
  auto answer = text("Done now");
  ASSERT_TRUE(answer->attributedStringValue());
  EXPECT_EQ(answer->frame().minY(), 68);
  EXPECT_EQ(answer->frame().width(), 232);
}

// A long word in a message (a URL, a base64 blob): from receiving it to
// the next picture, four times the word takes not much more than four times the processor time,
// whichever side of the exchange holds it. Only what can show is laid out:
// the message is cut by its height limit, not by its length.
TEST_F(TabHoverCard, ALongWordCostsTimeLinearInItsLength) {
  int shown = 0;
  // Each turn shows another tab with another word, so no turn finds the last one's layout.
  auto receiveAndRender = [&](const std::string& member, std::size_t length) {
    return [&, member, length] {
      std::string word(length, 'x');
      for (std::size_t at = 0; at < length; at += 7) word[at] = static_cast<char>('a' + (at / 7 + shown) % 26);
      show(visible(R"("tab":)" + tab("chat", "t" + std::to_string(++shown), R"(")" + member + R"(":")" + word + "\"")));
      render(false);
      const auto fields = all<ui::TextField>();
      EXPECT_EQ(fields.back()->stringValue(), word);
      EXPECT_EQ(fields.back()->frame().height(), 1000);
    };
  };
  for (const std::string member : {"latestUserText", "latestAssistantText"}) {
    // Four times the word: linear work takes about four times as long, quadratic sixteen.
    const auto times =
        testing_support::fastest_in_turns(receiveAndRender(member, 50'000), receiveAndRender(member, 200'000));
    EXPECT_LT(times.ratio(), 8) << member << ": " << times.small_ms << " ms, then " << times.large_ms << " ms";
  }
}

// A JSON string of any text.
std::string jsonString(const std::string& text) { return nlohmann::json(text).dump(); }

// Not only words: runs of tabs, composed characters of any length (a letter
// with its marks, jamo of one syllable, an emoji sequence), thousands of
// lines and inline HTML openers that wait for a closer cost time linear in
// their length too, from receiving them to the
// next picture and the one after, on either side of the exchange.
TEST_F(TabHoverCard, AnyLongTextCostsTimeLinearInItsLength) {
  struct Kind {
    const char* name;
    std::string start, piece;
  };
  const std::vector<Kind> kinds = {
      {"marks on one letter", "e", "\xCC\x81"},
      {"leading jamo", "", "\xE1\x84\x80"},
      {"an emoji sequence", "\xF0\x9F\x91\xA8", "\xE2\x80\x8D\xF0\x9F\x91\xA8"},
      {"tabs", "", "\t"},
      {"lines", "", "a\n"},
      {"carriage returns", "", "a\r"},
      {"CDATA openers without a close", "", "a <![CDATA["},
      {"processing instructions without a close", "", "a <?"},
  };
  int shown = 0;
  for (const std::string member : {"latestUserText", "latestAssistantText"}) {
    for (const auto& kind : kinds) {
      auto receiveAndRender = [&](std::size_t repeats) {
        return [&, repeats] {
          // Each turn shows another tab with another text, so no turn finds the last one's layout.
          std::string text = std::to_string(++shown) + kind.start;
          for (std::size_t i = 0; i < repeats; ++i) text += kind.piece;
          show(visible(R"("tab":)" +
                       tab("chat", "t" + std::to_string(shown), "\"" + member + "\":" + jsonString(text))));
          render(false);
          render(false);
          EXPECT_LE(all<ui::TextField>().back()->frame().height(), 1000) << kind.name;
        };
      };
      // Five turns: on a slower machine the fastest of three of the
      // assistant's lines and openers came within 30% of the bound.
      const auto times = testing_support::fastest_in_turns(receiveAndRender(2'500), receiveAndRender(10'000), 5);
      EXPECT_LT(times.ratio(), 8) << member << ", " << kind.name << ": " << times.small_ms << " ms, then "
                                  << times.large_ms << " ms";
    }
  }
}

TEST_F(TabHoverCard, PendingRequestsShowTheFirstThreeWithIconsAndAnOrangeDot) {
  queryAnswers[{"chat", "getPendingActionPreviews"}] =
      R"({"actions":[)" + action("tool", "Remember", "memory") + "," + action("tool", "Plain") + "," +
      action("question", "Ask") + "," + action("web", "Browse") + "," + action("tool", "Odd", "sparkles") + "]}";
  show(visible(R"("tab":)" + tab("chat", "t1", R"("sessionId":"s1")")));
  bool queried = false;
  for (const auto& m : host.sent)
    if (m["kind"].string() == "query" && m["query"]["action"].string() == "getPendingActionPreviews")
      queried = m["query"]["payload"] == json(R"({"sessionId":"s1"})");
  EXPECT_TRUE(queried);
  auto icons = this->icons();
  ASSERT_EQ(icons.size(), 3u);
  EXPECT_EQ(icons[0]->image(), NativeIcons::image("brain"));
  EXPECT_EQ(icons[1]->image(), NativeIcons::image("tool"));
  EXPECT_EQ(icons[2]->image(), NativeIcons::image("question-mark"));
  EXPECT_EQ(texts(), (std::vector<std::string>{"Example page", "example.com", "Remember", "Plain", "Ask described",
                                               "2 more requests"}));
  // Title and domain end at 44; 12 down the rows begin, 36 apart.
  EXPECT_EQ(icons[0]->frame(), (ui::Rect{18, 62, 16, 16}));
  EXPECT_EQ(text("Remember")->frame(), (ui::Rect{48, 62, 186, 16}));
  EXPECT_EQ(icons[1]->frame().minY(), 98);
  std::vector<std::shared_ptr<ui::View>> dots;
  for (const auto& view : card->content()->subviews())
    if (view->accessibilityLabel() == "Pending") dots.push_back(view);
  ASSERT_EQ(dots.size(), 3u);
  EXPECT_EQ(dots[0]->frame(), (ui::Rect{240, 67, 6, 6}));
  EXPECT_EQ(dots[0]->layer()->cornerRadius(), 3);
  EXPECT_EQ(dots[0]->layer()->backgroundColor(), (ui::Rgba{1, 149 / 255.0, 0, 1}));
  EXPECT_EQ(text("2 more requests")->frame().minY(), 56 + 3 * 36);
}

TEST_F(TabHoverCard, PendingIconsForEachKind) {
  struct Case {
    std::string action;
    const char* icon;
  } cases[] = {
      {action("tool", "A", "plan-check"), "checklist"},
      {action("tool", "A", "layers-subtract"), "layers-subtract"},  // not in the table: used as is
      {action("question", "A", "memory"), "question-mark"},
      {action("other", "A", "memory"), "globe"},
  };
  int session = 0;
  for (const auto& one : cases) {
    SCOPED_TRACE(one.action);
    queryAnswers[{"chat", "getPendingActionPreviews"}] = R"({"actions":[)" + one.action + "]}";
    const std::string id = std::to_string(++session);
    show(visible(R"("tab":)" + tab("chat", id, R"("sessionId":")" + id + "\"")));
    ASSERT_EQ(icons().size(), 1u);
    EXPECT_EQ(icons()[0]->image(), NativeIcons::image(one.icon));
  }
}

TEST_F(TabHoverCard, ATabWithoutChatAddsNothingBelowItsLines) {
  show(visible(R"("tab":)" + tab("web", "t1")));
  EXPECT_EQ(card->content()->frame().height(), 10 + 16 + 2 + 16 + 14);
}

// ---- coalescing and reuse ------------------------------------------------------------------------

TEST_F(TabHoverCard, ArrivalsInOneTurnRebuildOnceAndTheSameShapeMakesNoViews) {
  images["/a.png"] = testing::pngOf(520, 300);
  queryAnswers[{"chat", "getPendingActionPreviews"}] = R"({"actions":[)" + action("tool", "Remember", "memory") + "]}";
  show(visible(R"("tab":)" + tab("page", "t1", R"("sessionId":"s1")") + R"(,"regions":[)" +
               region("r1", R"("screenshotPath":"/a.png","faviconUrl":"https://a.test/f.png")") + "]"));
  ASSERT_NE(card->screenshotViews().at("r1")->image(), nullptr);
  EXPECT_EQ(texts().back(), "Remember");
  auto before = card->content()->subviews();
  // Three model changes in one turn, one queued rebuild.
  card->scheduleRebuild();
  card->scheduleRebuild();
  card->model().objectWillChange().send();
  EXPECT_EQ(queue.runTurn(), 1u);
  EXPECT_FALSE(queue.hasReadyWork());
  EXPECT_EQ(card->content()->subviews(), before);
  show(visible(R"("tab":)" + tab("page", "t1", R"("title":"Renamed","sessionId":"s1")") + R"(,"regions":[)" +
               region("r1", R"("screenshotPath":"/a.png")") + "]"));
  EXPECT_EQ(card->content()->subviews(), before);
  EXPECT_EQ(texts().front(), "Renamed");
}

// ---- transitions ------------------------------------------------------------------------------------

TEST_F(TabHoverCard, TheFirstVisiblePresentationEntersFromAScaledCorner) {
  show(visible(R"("tab":)" + tab("page", "t1")));
  EXPECT_TRUE(card->cardShown());
  auto dump = ui::dumpView(*card->panel());
  ASSERT_TRUE(dump["layer"].contains("animations"));
  auto enter = dump["layer"]["animations"][0];
  EXPECT_EQ(enter["key"], "card");
  EXPECT_EQ(enter["kind"], "group");
  EXPECT_EQ(enter["duration"], 0.14);
  auto animation = std::dynamic_pointer_cast<const ui::AnimationGroup>(card->panel()->layer()->animation("card"));
  ASSERT_TRUE(animation);
  EXPECT_EQ(animation->timingFunction, (ui::TimingFunction{0.33, 1, 0.68, 1}));
  auto start = shown(*card->panel(), clock->now());
  EXPECT_EQ(start->opacity(), 0);
  // The top-left corner stays put while the card grows.
  const auto& layer = *card->panel()->layer();
  ui::Point corner{-layer.anchorPoint().x * layer.bounds().width(), -layer.anchorPoint().y * layer.bounds().height()};
  ui::Point moved = start->transform().apply(corner);
  EXPECT_NEAR(moved.x, corner.x, 1e-9);
  EXPECT_NEAR(moved.y, corner.y, 1e-9);
  EXPECT_NEAR(start->transform().m11, 0.96, 1e-9);
  advance(0.15);
  EXPECT_TRUE(keys(card->panel()).empty());
  EXPECT_EQ(shown(*card->panel())->opacity(), 1);
}

TEST_F(TabHoverCard, ASecondTabCrossfadesAndMorphsWithoutASecondEnter) {
  show(visible(R"("tab":)" + tab("page", "t1")));
  advance(0.2);
  sizes();
  takeCommands();
  show(visible(R"("tab":)" + tab("chat", "t2", R"("latestUserText":"a longer exchange")")));
  EXPECT_EQ(keys(card->panel()), std::vector<std::string>{"morph"});
  auto scrollKeys = keys(card->scroll());
  std::sort(scrollKeys.begin(), scrollKeys.end());
  EXPECT_EQ(scrollKeys, (std::vector<std::string>{"morph", "swap"}));
  ASSERT_EQ(card->panel()->layer()->sublayers().size(), 2u);  // the hairline and the snapshot
  auto snapshot = card->panel()->layer()->sublayers()[1];
  EXPECT_EQ(snapshot->animationKeys(), std::vector<std::string>{"swap"});
  EXPECT_EQ(snapshot->opacity(), 0);
  EXPECT_EQ(snapshot->zPosition(), 1);
  ASSERT_NE(snapshot->contents(), nullptr);
  EXPECT_EQ(card->panel()->layer()->sublayers()[0]->animationKeys(), std::vector<std::string>{"morph"});
  auto fadeIn = card->scroll()->layer()->animation("swap");
  EXPECT_NEAR(fadeIn->beginTime, clock->now() + 0.04, 1e-9);
  EXPECT_EQ(fadeIn->fillMode, ui::FillMode::backwards);
  EXPECT_EQ(shown(*card->scroll())->opacity(), 0);  // held invisible until it begins
  // Growing: the host hears the new size at once.
  EXPECT_EQ(sizes().size(), 1u);
  advance(0.25);
  EXPECT_EQ(card->panel()->layer()->sublayers().size(), 1u);
  EXPECT_TRUE(keys(card->scroll()).empty());
}

TEST_F(TabHoverCard, ShrinkingReportsAfterTheMorphAndAnOvertakenReportIsDropped) {
  const std::string tall = R"("tab":)" + tab("chat", "t1", R"("latestUserText":"one\ntwo\nthree\nfour")");
  const std::string middle = R"("tab":)" + tab("chat", "t1", R"("latestUserText":"one\ntwo")");
  const std::string small = R"("tab":)" + tab("chat", "t1", R"("latestUserText":"one")");
  show(visible(tall));
  advance(0.2);
  takeCommands();
  show(visible(small));
  EXPECT_EQ(keys(card->panel()), std::vector<std::string>{"morph"});
  EXPECT_TRUE(card->panel()->layer()->sublayers().size() == 1u);  // same content: no snapshot
  EXPECT_TRUE(sizes().empty());
  advance(0.17);
  EXPECT_EQ(sizes().size(), 1u);
  EXPECT_EQ(card->reportedHeight(), card->panel()->frame().height() + 52);

  // Two shrinks in a row: the first report is overtaken and dropped.
  show(visible(tall));
  advance(0.2);
  takeCommands();
  show(visible(middle));
  advance(0.1);
  show(visible(small));
  advance(0.07);
  EXPECT_TRUE(sizes().empty());
  advance(0.11);
  auto reports = sizes();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["height"].number(), card->panel()->frame().height() + 52);
}

TEST_F(TabHoverCard, AnExitReportsItsEndOnceAndLeavesTheCardInvisible) {
  show(visible(R"("tab":)" + tab("page", "t1")));
  advance(0.2);
  takeCommands();
  show(R"({"phase":"exiting","transitionId":7})");
  EXPECT_FALSE(card->cardShown());
  EXPECT_TRUE(named("completeTabPreviewExit").empty());
  advance(0.1);
  EXPECT_EQ(named("completeTabPreviewExit"), std::vector<NativeValue>{json(R"({"transitionId":7})")});
  takeCommands();
  advance(1);
  EXPECT_TRUE(commands().empty());
  auto end = shown(*card->panel());
  EXPECT_EQ(end->opacity(), 0);
  EXPECT_NEAR(end->transform().m11, 0.96, 1e-9);
  EXPECT_EQ(keys(card->panel()), std::vector<std::string>{"card"});
  // The next visible presentation enters from there.
  show(visible(R"("tab":)" + tab("page", "t1")));
  EXPECT_TRUE(card->cardShown());
  EXPECT_EQ(shown(*card->panel(), clock->now())->opacity(), 0);
  advance(0.2);
  EXPECT_EQ(shown(*card->panel())->opacity(), 1);
}

TEST_F(TabHoverCard, AVisiblePresentationDuringTheExitGrowsBackAndSendsNothing) {
  show(visible(R"("tab":)" + tab("page", "t1")));
  advance(0.2);
  show(R"({"phase":"exiting","transitionId":3})");
  advance(0.045);
  double halfway = shown(*card->panel())->opacity();
  EXPECT_GT(halfway, 0);
  EXPECT_LT(halfway, 1);
  takeCommands();
  show(visible(R"("tab":)" + tab("page", "t1")));
  EXPECT_NEAR(shown(*card->panel(), clock->now())->opacity(), halfway, 1e-9);
  advance(0.5);
  EXPECT_TRUE(named("completeTabPreviewExit").empty());
  EXPECT_EQ(shown(*card->panel())->opacity(), 1);
}

TEST_F(TabHoverCard, AnyOtherPhaseVoidsAPendingExitReport) {
  for (const char* voiding : {R"({"phase":"exiting"})", R"({"phase":"hidden","transitionId":9})"}) {
    SCOPED_TRACE(voiding);
    show(visible(R"("tab":)" + tab("page", "t1")));
    advance(0.2);
    show(R"({"phase":"exiting","transitionId":7})");
    show(voiding);
    advance(0.2);
    EXPECT_TRUE(named("completeTabPreviewExit").empty());
    takeCommands();
  }
}

TEST_F(TabHoverCard, DismissDuringTheExitSendsNothingAndPresentStartsEmpty) {
  show(visible(routines("", "0")));
  advance(0.2);
  EXPECT_EQ(card->openedAt(), wall);
  show(R"({"phase":"exiting","transitionId":7})");
  controller->setPresented(false);
  takeCommands();
  advance(0.5);
  EXPECT_TRUE(named("completeTabPreviewExit").empty());
  EXPECT_TRUE(card->content()->subviews().size() == 1u);  // the screenshot container only
  EXPECT_EQ(card->contentKey(), std::nullopt);
  EXPECT_FALSE(card->cardShown());
  EXPECT_TRUE(keys(card->panel()).empty());
  wall += 60'000;
  present();
  EXPECT_EQ(card->openedAt(), wall);
  EXPECT_TRUE(card->content()->subviews().size() == 1u);
  EXPECT_EQ(card->reportedHeight(), 0);
}

TEST_F(TabHoverCard, WithReduceMotionNothingAnimatesAndTheExitReportsAtOnce) {
  ui::Application::shared().setAccessibilityDisplayShouldReduceMotion(true);
  show(visible(R"("tab":)" + tab("page", "t1")));
  EXPECT_TRUE(keys(card->panel()).empty());
  const std::string longer = R"("tab":)" + tab("chat", "t2", R"("latestUserText":"one\ntwo\nthree")");
  show(visible(longer));
  EXPECT_TRUE(keys(card->panel()).empty());
  EXPECT_TRUE(keys(card->scroll()).empty());
  EXPECT_EQ(card->panel()->layer()->sublayers().size(), 1u);
  takeCommands();
  show(visible(R"("tab":)" + tab("chat", "t2")));  // shorter: reported at once
  EXPECT_EQ(sizes().size(), 1u);
  takeCommands();
  show(R"({"phase":"exiting","transitionId":4})");
  EXPECT_EQ(named("completeTabPreviewExit"), std::vector<NativeValue>{json(R"({"transitionId":4})")});
  EXPECT_EQ(shown(*card->panel())->opacity(), 1);
}

// ---- pictures ------------------------------------------------------------------------------------------

// A window just tall enough for the cards drawn.
struct TabHoverCardPicture : TabHoverCard {
  void SetUp() override {
    testing::SurfaceTest::SetUp();
    openAt({288, 280});
  }
};

TEST_F(TabHoverCardPicture, GoldenPageTabWithScreenshot) {
  images["/shot.png?v=5.0"] = testing::pngOf(520, 300, 0xff3b7dd8u);
  show(visible(R"("tab":)" + tab("page", "t1") + R"(,"regions":[)" +
               region("r1", R"("screenshotPath":"/shot.png","screenshotUpdatedAt":5)") + "," +
               R"({"key":"r2","x":0.5,"y":0,"width":0.5,"height":1,"url":"tamsel://chat/1"})" + "]"));
  advance(0.5);
  expectGoldens("tab-hover-page");
}

// A host name too long for its line keeps its registrable domain, in the
// full width and beside a partner: names that differ only there never draw
// alike (a cut at the tail once drew them to the same pixels).
TEST_F(TabHoverCardPicture, AHostKeepsItsRegistrableDomainAtEveryWidth) {
  const struct {
    std::string one, other;
  } pairs[] = {
      {"login.bank.example.signin-verify-session.evil.example",
       "login.bank.example.signin-verify-session.other.example"},
      {"secure-login-verification-center-bank.com", "evil-verification-center-bank.com"},
      // Under a hosting suffix of two labels the label before it is the
      // registrable domain's own.
      {"secure-login-verification-center-bank.pages.dev", "evil-verification-center-bank.pages.dev"},
      {"www.secure-login-verification-center-bank.github.io", "www.evil-verification-center-bank.github.io"},
  };
  for (const auto& pair : pairs)
    for (bool partnered : {false, true}) {
      SCOPED_TRACE(pair.other + (partnered ? " beside a partner" : ""));
      std::vector<std::shared_ptr<ui::Bitmap>> renders;
      for (const std::string& host_name : {pair.one, pair.other}) {
        const std::string url = "https://" + host_name + "/";
        const std::string partner = R"(,"partner":{"title":"Right","url":")" + url + R"("})";
        show(visible(R"("tab":)" + tab("page", "t1", R"("url":")" + url + "\"" + (partnered ? partner : ""))));
        advance(0.5);
        renders.push_back(render(false));
      }
      int differing = 0;
      for (int y = 0; y < renders[0]->height(); ++y)
        for (int x = 0; x < renders[0]->width(); ++x) differing += renders[0]->pixel(x, y) != renders[1]->pixel(x, y);
      EXPECT_GT(differing, 50);
    }
}

// Every pair of host names draws apart on the card, in the full width and
// beside a partner, each registrable domain whole and at the legible size or
// larger: past it the domain takes more lines and the card scrolls past its
// cap. A label of 63 characters once drew at 2.92 points on the partner
// line, a dotted grey rule.
TEST_F(TabHoverCardPicture, EveryHostPairDrawsApartWithItsDomainWhole) {
  const std::string ellipsis = "\xE2\x80\xA6";
  auto showHost = [&](const std::string& hostName, bool partnered) {
    const std::string url = "https://" + hostName + "/";
    const std::string partner = R"(,"partner":{"title":"Right","url":")" + url + R"("})";
    show(visible(R"("tab":)" + tab("page", "t1", R"("url":")" + url + "\"" + (partnered ? partner : ""))));
    advance(0.5);
  };
  for (const auto& pair : testing::everyNativeHostPair())
    for (bool partnered : {false, true}) {
      SCOPED_TRACE(pair.other + (partnered ? " beside a partner" : ""));
      std::vector<std::shared_ptr<ui::Bitmap>> renders;
      for (const std::string& hostName : {pair.one, pair.other}) {
        showHost(hostName, partnered);
        auto parsed = url::parse("https://" + hostName + "/");
        ASSERT_TRUE(parsed && parsed->host);
        std::string host = *parsed->host;
        if (host.starts_with("www.")) host.erase(0, 4);
        const std::string domain = nativeHostText(url::registrable_domain(host));
        int lines = 0;
        for (const auto& field : all<ui::TextField>()) {
          std::string text = testing::withoutOrderMarks(field->stringValue());
          std::erase(text, '\n');
          if (text.starts_with(ellipsis)) text.erase(0, ellipsis.size());
          if (!text.ends_with(domain) || !nativeHostText(host).ends_with(text)) continue;
          ++lines;
          EXPECT_GE(field->font().size, kNativeLegibleHostSize) << field->stringValue();
          // Every line the field holds shows.
          EXPECT_GE(field->frame().height() + 0.5, field->fittingSize(field->frame().width(), 1e4).height)
              << field->stringValue();
        }
        EXPECT_EQ(lines, partnered ? 2 : 1);
        renders.push_back(render(false));
      }
      int differing = 0;
      for (int y = 0; y < renders[0]->height(); ++y)
        for (int x = 0; x < renders[0]->width(); ++x) differing += renders[0]->pixel(x, y) != renders[1]->pixel(x, y);
      EXPECT_GT(differing, 20);
    }
  showHost("b" + std::string(58, 'v') + "-abc.com", true);
  expectGoldens("tab-hover-host-past-the-floor");
}

// Shows a fault (disabled): on the card, in the full width and beside a
// partner, hosts of different registrable domains that the right-to-left
// rule shows as written draw alike: Arabic-Indic digits (class AN) beside
// Extended Arabic-Indic ones (class EN, "European" to the rule), whose zero,
// one, two, three, seven, eight and nine share their glyphs, and Arabic
// letters of one joined shape (yeh and Farsi yeh, kaf and keheh).
TEST_F(TabHoverCardPicture, HostsOfOneShapeInRightToLeftScriptsDrawApart) {
  auto showHost = [&](const std::string& hostName, bool partnered) {
    const std::string url = "https://" + hostName + "/";
    const std::string partner = R"(,"partner":{"title":"Right","url":")" + url + R"("})";
    show(visible(R"("tab":)" + tab("page", "t1", R"("url":")" + url + "\"" + (partnered ? partner : ""))));
    advance(0.5);
  };
  const std::pair<std::string, std::string> pairs[] = {
      {"\u0661\u0662\u0663.com", "\u06F1\u06F2\u06F3.com"},
      {"\u0627\u0644\u0661\u0662\u0663.com", "\u0627\u0644\u06F1\u06F2\u06F3.com"},
      {"\u0628\u064A\u062A.com", "\u0628\u06CC\u062A.com"},
      {"\u0643\u062A\u0628.com", "\u06A9\u062A\u0628.com"},
  };
  for (const auto& [one, other] : pairs)
    for (bool partnered : {false, true}) {
      SCOPED_TRACE(other + (partnered ? " beside a partner" : ""));
      ASSERT_NE(url::registrable_domain(one), url::registrable_domain(other));
      std::vector<std::shared_ptr<ui::Bitmap>> renders;
      for (const std::string& hostName : {one, other}) {
        showHost(hostName, partnered);
        renders.push_back(render(false));
      }
      int differing = 0;
      for (int y = 0; y < renders[0]->height(); ++y)
        for (int x = 0; x < renders[0]->width(); ++x) differing += renders[0]->pixel(x, y) != renders[1]->pixel(x, y);
      EXPECT_GT(differing, 20);
    }
}

// Hosts whose registrable domains differ only in characters that draw
// nothing, or that reorder what follows, draw alike on the card: a
// right-to-left override turns "moc.knab" into the picture of "bank.com";
// a zero-width space or joiner, a soft hyphen, a word joiner, a byte order
// mark or a blank braille cell after "bank.com" draws as nothing; and fifty
// combining accents, which a label of 63 ASCII characters holds, are counted
// as characters where the line's end is kept, so the letter in front of them
// is cut while the line still fits, and the accents stack on the cut's mark.
TEST_F(TabHoverCardPicture, HostsThatDifferOnlyInWhatDrawsNothingDrawApart) {
  auto showHost = [&](const std::string& hostName, bool partnered) {
    const std::string url = "https://" + hostName + "/";
    const std::string partner = R"(,"partner":{"title":"Right","url":")" + url + R"("})";
    show(visible(R"("tab":)" + tab("page", "t1", R"("url":")" + url + "\"" + (partnered ? partner : ""))));
    advance(0.5);
  };
  std::string accents;
  for (int i = 0; i < 50; ++i) accents += "\xCC\x81";
  const struct {
    std::string one, other;
  } pairs[] = {
      {"\xE2\x80\xAEmoc.knab", "bank.com"},  // right-to-left override
      {"bank.com\xE2\x80\x8B", "bank.com"},  // zero-width space
      {"bank.com\xE2\x80\x8D", "bank.com"},  // zero-width joiner
      {"bank.com\xC2\xAD", "bank.com"},      // soft hyphen
      {"bank.com\xE2\x81\xA0", "bank.com"},  // word joiner
      {"bank.com\xEF\xBB\xBF", "bank.com"},  // byte order mark
      {"bank.com\xE2\xA0\x80", "bank.com"},  // blank braille cell
      {"x" + accents + "bcdef.com", "q" + accents + "bcdef.com"},
  };
  for (const auto& pair : pairs)
    for (bool partnered : {false, true}) {
      SCOPED_TRACE(pair.one + (partnered ? " beside a partner" : ""));
      std::vector<std::shared_ptr<ui::Bitmap>> renders;
      for (const std::string& hostName : {pair.one, pair.other}) {
        auto parsed = url::parse("https://" + hostName + "/");
        ASSERT_TRUE(parsed && parsed->host);
        ASSERT_NE(url::registrable_domain(*parsed->host), "");
        showHost(hostName, partnered);
        renders.push_back(render(false));
      }
      ASSERT_NE(url::registrable_domain(*url::parse("https://" + pair.one + "/")->host),
                url::registrable_domain(*url::parse("https://" + pair.other + "/")->host));
      int differing = 0;
      for (int y = 0; y < renders[0]->height(); ++y)
        for (int x = 0; x < renders[0]->width(); ++x) differing += renders[0]->pixel(x, y) != renders[1]->pixel(x, y);
      EXPECT_GT(differing, 20);
    }
}

TEST_F(TabHoverCardPicture, GoldenChatTab) {
  queryAnswers[{"chat", "getPendingActionPreviews"}] =
      R"({"actions":[)" + action("tool", "Remember this", "memory") + "," + action("question", "Which one") + "]}";
  show(visible(R"("tab":)" + tab("chat", "t1",
                                 R"("title":"Trip planning","sessionId":"s1",)"
                                 R"("latestUserBlocks":[{"kind":"pasted","text":"Flights to Lisbon on Friday"}],)"
                                 R"("latestUserText":"Find me a hotel near the river",)"
                                 R"("latestAssistantText":"Here are **three** options with `breakfast`.")")));
  advance(0.5);
  expectGoldens("tab-hover-chat");
}

TEST_F(TabHoverCardPicture, GoldenRoutines) {
  show(visible(routines(run("a", R"({"kind":"cron","expression":"0 9 * * *"})", wall + 3 * 3'600'000.0) + "," +
                            run("b", R"({"kind":"once","at":"x"})", wall + 2 * 86'400'000.0),
                        "2")));
  advance(0.5);
  expectGoldens("tab-hover-routines");
}

TEST_F(TabHoverCardPicture, GoldenCalendar) {
  show(visible(calendar(meeting("m1", "Design review", true) + "," + meeting("m2", "Lunch", false))));
  advance(0.5);
  expectGoldens("tab-hover-calendar");
}

TEST_F(TabHoverCardPicture, GoldenGroup) {
  show(
      visible(group("Research", groupTab("Papers", "", R"({"title":"Notes","url":"tamsel://chat/2","faviconUrl":""})") +
                                    "," + groupTab("Reading list", ""))));
  advance(0.5);
  expectGoldens("tab-hover-group");
}

}  // namespace
}  // namespace tamsel_ui
