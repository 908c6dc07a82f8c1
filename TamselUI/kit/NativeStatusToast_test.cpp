#include "TamselUI/kit/NativeStatusToast.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "TamselUI/kit/NativeControls_test_support.hpp"
#include "TamselUI/kit/NativeIcons.hpp"
#include "TamselUI/kit/NativeSurfaceController.hpp"
#include "TamselUI/kit/controls/NativeHostPairs_test_support.hpp"
#include "TamselUI/kit/controls/NativeTextDrawing.hpp"
#include "common/testing/cpu_time.hpp"
#include "common/url/public_suffix.hpp"
#include "platform/ui/animation.hpp"
#include "platform/ui/text_layout.hpp"
#include "platform/ui/window.hpp"

namespace tamsel_ui {
namespace {

constexpr std::string_view kScope = R"({"windowId":"w1","layerId":"l1","profileId":"p1"})";

// A toast route driven through its controller in a 320 × 80 window.
struct Toast : testing::KitTest {
  std::vector<NativeValue> sent;
  std::shared_ptr<NativeSurfaceController> controller;
  std::shared_ptr<NativeStatusToastSurface> toast;

  void open(std::string_view route, double width = 320) {
    openWindow({width, 80});
    controller = *NativeSurfaceController::make(
        route, kScope, [this](const std::string& text) { sent.push_back(*NativeValue::json(text)); },
        [](std::string_view name, const std::shared_ptr<NativeBridge>& bridge)
            -> common::Result<std::shared_ptr<NativeSurface>, NativeBridgeError> {
          if (name == "/ui/copy-toast") return makeNativeSurface<NativeRoute_ui_copy_toast>(bridge);
          return makeNativeSurface<NativeRoute_ui_fullscreen_warning>(bridge);
        });
    toast = std::dynamic_pointer_cast<NativeStatusToastSurface>(controller->view());
    ASSERT_TRUE(toast);
    toast->setFrame({{0, 0}, {width, 80}});
    root->addSubview(toast);
    controller->setPresented(true);
  }
  void TearDown() override {
    if (toast) toast->removeFromSuperview();  // the window outlives the messages' list
    toast.reset();
    controller.reset();
    KitTest::TearDown();
  }
  void value(std::string_view body) {
    std::string topic = toast->mode() == NativeStatusToastSurface::Mode::copy ? "notifications.copyToast"
                                                                              : "notifications.fullscreenWarning";
    ASSERT_TRUE(controller->receive(R"({"kind":"state","topic":")" + topic + R"(","key":"w1:l1"})", body).ok());
    queue.runUntilIdle();
  }
  std::shared_ptr<const ui::BasicAnimation> ringAnimation() {
    for (const auto& key : toast->ring()->arc()->animationKeys())
      if (auto a = std::dynamic_pointer_cast<const ui::BasicAnimation>(toast->ring()->arc()->animation(key))) return a;
    return nullptr;
  }
};

TEST_F(Toast, TheFullscreenWarningNamesTheOriginAndIgnoresOtherValues) {
  open("/ui/fullscreen-warning");
  EXPECT_TRUE(toast->panel()->isHidden());
  value(R"({"origin":5})");
  value("null");
  EXPECT_TRUE(toast->panel()->isHidden());
  value(R"({"origin":"example.test"})");
  EXPECT_FALSE(toast->panel()->isHidden());
  EXPECT_EQ(toast->state().message.get(), "example.test is fullscreen. Press Esc to exit.");
  EXPECT_EQ(toast->accessibilityLabel(), "example.test is fullscreen. Press Esc to exit.");
  // The way out on a line of its own, below the origin.
  EXPECT_EQ(toast->label()->stringValue(), "example.test is fullscreen.");
  EXPECT_EQ(toast->detail()->stringValue(), "Press Esc to exit.");
  EXPECT_FALSE(toast->detail()->isHidden());
  EXPECT_EQ(toast->detail()->frame().minY(), toast->label()->frame().maxY());
  EXPECT_EQ(toast->panel()->frame().size.height, 52);
  EXPECT_EQ(toast->icon()->image(), NativeIcons::image("maximize"));
  value(R"({"origin":5})");
  EXPECT_EQ(toast->label()->stringValue(), "example.test is fullscreen.");
}

// A host name too long for the panel loses its start, never its end: the
// registrable domain at the end is what tells a bank from a look-alike, and
// "Press Esc to exit." stays in view whatever the origin (a cut at the tail
// once drew both of these alike and lost the instruction).
TEST_F(Toast, ALongOriginKeepsItsRegistrableDomainAndTheWayOut) {
  open("/ui/fullscreen-warning");
  const std::string start = "login.bank.example.com." + std::string(170, 'x') + ".";
  std::vector<std::shared_ptr<ui::Bitmap>> renders;
  for (const char* domain : {"attacker-site.example", "bank-example.test"}) {
    SCOPED_TRACE(domain);
    value(nlohmann::json{{"origin", start + domain}}.dump());
    EXPECT_EQ(toast->state().message.get(), start + domain + " is fullscreen. Press Esc to exit.");
    EXPECT_TRUE(toast->label()->stringValue().ends_with(std::string(domain) + " is fullscreen."));
    EXPECT_EQ(toast->label()->lineBreakMode(), ui::LineBreakMode::truncatingHead);
    EXPECT_EQ(toast->label()->maximumNumberOfLines(), 1);
    EXPECT_EQ(toast->detail()->stringValue(), "Press Esc to exit.");
    EXPECT_LE(toast->panel()->frame().size.width, 304);
    renders.push_back(render());
  }
  // The two draw differently (only their ends differ).
  ASSERT_EQ(renders[0]->width(), renders[1]->width());
  ASSERT_EQ(renders[0]->height(), renders[1]->height());
  int differing = 0;
  for (int y = 0; y < renders[0]->height(); ++y)
    for (int x = 0; x < renders[0]->width(); ++x) differing += renders[0]->pixel(x, y) != renders[1]->pixel(x, y);
  EXPECT_GT(differing, 50);
  expectGolden(*renders[1], "toast-fullscreen-long-origin.png");
  // Registrable domains wider than the panel's line are drawn smaller, whole,
  // down to the legible size, and past it on more lines, each within the label.
  renders.clear();
  for (const char* origin : {"secure-login-verification-center-bank.com", "evil-verification-center-bank.com"}) {
    SCOPED_TRACE(origin);
    value(nlohmann::json{{"origin", origin}}.dump());
    std::string shown = toast->label()->stringValue();
    std::erase(shown, '\n');
    EXPECT_EQ(shown, std::string(origin) + " is fullscreen.");
    EXPECT_LT(toast->label()->font().size, 13);
    EXPECT_GE(toast->label()->font().size, kNativeLegibleHostSize);
    for (std::size_t at = 0; at <= toast->label()->stringValue().size();) {
      const std::string& text = toast->label()->stringValue();
      const std::size_t end = std::min(text.find('\n', at), text.size());
      EXPECT_LE(ui::measureText(text.substr(at, end - at), toast->label()->font()).width,
                toast->label()->frame().size.width);
      at = end + 1;
    }
    renders.push_back(render());
  }
  differing = 0;
  for (int y = 0; y < renders[0]->height(); ++y)
    for (int x = 0; x < renders[0]->width(); ++x) differing += renders[0]->pixel(x, y) != renders[1]->pixel(x, y);
  EXPECT_GT(differing, 50);
}

// Every pair of origins draws apart in the fullscreen warning, each
// registrable domain whole and at the legible size or larger: past it the
// origin takes more lines and the panel grows, the way out still below it.
// What an origin holds that draws nothing or passes for the cut's mark shows
// as an escape (a line separator at its end once drew as nothing, and a
// leading ellipsis as the cut of a longer host).
TEST_F(Toast, EveryOriginPairDrawsApartWithItsDomainWhole) {
  open("/ui/fullscreen-warning");
  std::vector<testing::NativeHostPair> pairs = testing::everyNativeHostPair();
  const std::string domain = "secure-login-verification-center-account-update.com";
  pairs.push_back({"\xE2\x80\xA6" + domain, "login." + domain});
  pairs.push_back({"bank.example\xE2\x80\xA8", "bank.example"});
  pairs.push_back({"bank.example\t", "bank.example"});
  for (const auto& pair : pairs) {
    SCOPED_TRACE(pair.other);
    std::vector<std::shared_ptr<ui::Bitmap>> renders;
    for (const std::string& origin : {pair.one, pair.other}) {
      value(nlohmann::json{{"origin", origin}}.dump());
      std::string shown = testing::withoutOrderMarks(toast->label()->stringValue());
      std::erase(shown, '\n');
      EXPECT_TRUE(shown.ends_with(nativeHostText(url::registrable_domain(origin)) + " is fullscreen.")) << shown;
      EXPECT_GE(toast->label()->font().size, kNativeLegibleHostSize);
      const ui::Rect label = toast->label()->frame();
      EXPECT_GE(label.height() + 0.5, toast->label()->fittingSize(label.width(), 1e4).height);
      EXPECT_EQ(toast->detail()->frame().minY(), label.maxY());
      EXPECT_LE(toast->detail()->frame().maxY(), toast->panel()->frame().height());
      EXPECT_EQ(toast->detail()->stringValue(), "Press Esc to exit.");
      renders.push_back(render());
    }
    int differing = 0;
    for (int y = 0; y < renders[0]->height(); ++y)
      for (int x = 0; x < renders[0]->width(); ++x) differing += renders[0]->pixel(x, y) != renders[1]->pixel(x, y);
    EXPECT_GT(differing, 20);
  }
  value(nlohmann::json{{"origin", "b" + std::string(58, 'v') + "-abc.com"}}.dump());
  expectGolden(*render(), "toast-fullscreen-origin-past-the-floor.png");
}

TEST_F(Toast, EachVariantHasItsIcon) {
  struct Case {
    const char* variant;
    const char* icon;
  };
  for (const auto& [variant, icon] :
       {Case{"link", "clipboard-check-filled"}, Case{"markdown", "file-text"}, Case{"screenshot", "camera"},
        Case{"bookmark", "bookmarks"}, Case{"error", "alert-circle"}, Case{"engagement", "activity"},
        Case{"fullscreen", "maximize"}, Case{"sparkles", "clipboard-check-filled"}})
    EXPECT_EQ(NativeStatusToastSurface::iconName(variant), icon) << variant;
  open("/ui/copy-toast");
  value(R"({"message":"Copied","variant":"sparkles"})");
  EXPECT_EQ(toast->icon()->image(), NativeIcons::image("clipboard-check-filled"));
}

TEST_F(Toast, OneLineIsACapsuleAndEngagementACardOfTwoLines) {
  open("/ui/copy-toast");
  value(R"({"message":"Copied","variant":"link"})");
  auto panel = toast->panel()->frame();
  EXPECT_EQ(panel.origin.y, 8);
  EXPECT_EQ(panel.size.height, 32);
  EXPECT_EQ(toast->panel()->cornerRadius(), 16);
  EXPECT_TRUE(toast->detail()->isHidden());
  EXPECT_NEAR(panel.midX(), 160, 0.5);
  expectGolden(*render(), "toast-link.png");

  value(R"({"message":"Nice work\nYou saved an hour this week","variant":"engagement"})");
  EXPECT_EQ(toast->label()->stringValue(), "Nice work");
  EXPECT_EQ(toast->detail()->stringValue(), "You saved an hour this week");
  EXPECT_FALSE(toast->detail()->isHidden());
  EXPECT_EQ(toast->panel()->cornerRadius(), 12);
  EXPECT_GT(toast->detail()->frame().size.height, 0);
  expectGolden(*render(), "toast-engagement.png");

  value(R"({"message":"No line feed","variant":"engagement"})");
  EXPECT_EQ(toast->detail()->stringValue(), "");
  EXPECT_FALSE(toast->detail()->isHidden());
  EXPECT_EQ(toast->detail()->frame().size.height, 0);
  EXPECT_EQ(toast->panel()->frame().size.height, toast->label()->frame().size.height + 12);
}

TEST_F(Toast, ThePanelIsNeverWiderThanTheSurfaceLessSixteen) {
  open("/ui/copy-toast", 200);
  value(R"({"message":"A very long message that does not fit on one line of this small toast","variant":"link"})");
  EXPECT_EQ(toast->panel()->frame().size.width, 184);
  EXPECT_EQ(toast->label()->lineBreakMode(), ui::LineBreakMode::truncatingTail);
}

TEST_F(Toast, ProgressRunsTheSpinnerThenTheRing) {
  open("/ui/copy-toast");
  value(R"({"message":"Saving","variant":"progress","progress":{}})");
  EXPECT_TRUE(toast->spinner()->isAnimating());
  EXPECT_TRUE(toast->icon()->isHidden());
  EXPECT_TRUE(toast->ring()->isHidden());
  value(R"({"message":"Saving","variant":"progress","progress":{"percent":40}})");
  EXPECT_FALSE(toast->spinner()->isAnimating());
  EXPECT_FALSE(toast->ring()->isHidden());
  EXPECT_EQ(toast->ring()->arc()->strokeEnd(), 0.4);
  EXPECT_FALSE(ringAnimation());
  value(R"({"message":"Saving","variant":"progress","progress":{"percent":70}})");
  auto animation = ringAnimation();
  ASSERT_TRUE(animation);
  EXPECT_EQ(animation->duration, 0.3);
  advance(1);
  value(R"({"message":"Saving","variant":"progress","progress":{"percent":70}})");
  EXPECT_FALSE(ringAnimation());
  value(R"({"message":"Saving","variant":"progress","progress":{"percent":150}})");
  EXPECT_EQ(toast->ring()->arc()->strokeEnd(), 1);
  advance(1);
  ui::Application::shared().setAccessibilityDisplayShouldReduceMotion(true);
  value(R"({"message":"Saving","variant":"progress","progress":{"percent":-5}})");
  EXPECT_EQ(toast->ring()->arc()->strokeEnd(), 0);
  EXPECT_FALSE(ringAnimation());
}

TEST_F(Toast, PresentingAgainHidesThePanelUntilAValueArrivesAndPressesPassThrough) {
  open("/ui/copy-toast");
  value(R"({"message":"Copied","variant":"link"})");
  EXPECT_FALSE(toast->panel()->isHidden());
  controller->setPresented(false);
  auto before = sent.size();
  window->sendEvent(ui::Event::mouse(ui::EventType::leftMouseDown, {160, 60}, window));
  EXPECT_EQ(sent.size(), before);
  for (ui::Point p : {ui::Point{160, 60}, ui::Point{5, 5}}) EXPECT_FALSE(toast->hitTest(p));
  sent.clear();
  controller->setPresented(true);
  queue.runUntilIdle();
  EXPECT_TRUE(toast->panel()->isHidden());
  value(R"({"message":"Copied again","variant":"link"})");
  EXPECT_FALSE(toast->panel()->isHidden());
}

// A JSON string of any text.
std::string jsonString(const std::string& text) { return nlohmann::json(text).dump(); }

// A long text for one kind of toast: a start, a piece repeated, an end.
struct LongText {
  const char* name;
  const char* route;
  const char* variant;  // none: the fullscreen warning's origin
  std::string start, piece, end;
  // Runs that Pango holds in one cluster cost it the square of their
  // length: their quarter is long enough for that to show.
  std::size_t repeats = 1'000;

  // The toast's value holding the text with `repeats` pieces, after a
  // number, so that no turn finds the last one's layout.
  std::string value(std::size_t times, int number) const {
    std::string text = std::to_string(number) + start;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    text += end;
    return variant ? R"({"message":)" + jsonString(text) + R"(,"variant":")" + variant + "\"}"
                   : R"({"origin":)" + jsonString(text) + "}";
  }
};

// A message or an origin made of anything: runs of tabs, composed characters
// of any length, thousands of lines. From receiving it to the next picture,
// four times the text takes not much more than four times the processor
// time, in each kind of toast.
TEST_F(Toast, AnyLongTextShowsInTimeLinearInItsLength) {
  const std::vector<LongText> kinds = {
      {"tabs", "/ui/copy-toast", "link", "", "\t", "copied"},
      {"tabs in an origin", "/ui/fullscreen-warning", nullptr, "", "\t", "example.test"},
      {"tabs in an engagement toast", "/ui/copy-toast", "engagement", "", "\t", "\nsaved"},
      {"marks on one letter", "/ui/copy-toast", "link", "e", "\xCC\x81", ""},
      {"leading jamo", "/ui/copy-toast", "link", "", "\xE1\x84\x80", ""},
      {"an emoji sequence", "/ui/copy-toast", "link", "\xF0\x9F\x91\xA8", "\xE2\x80\x8D\xF0\x9F\x91\xA8", ""},
      {"marks in an engagement toast", "/ui/copy-toast", "engagement", "Nice\ne", "\xCC\x81", ""},
      {"lines", "/ui/copy-toast", "link", "", "line\n", ""},
      {"lines in an origin", "/ui/fullscreen-warning", nullptr, "", "a\r", ""},
      {"lines in an engagement toast", "/ui/copy-toast", "engagement", "", "a\r\n", ""},
      {"zero width non-joiners", "/ui/copy-toast", "link", "a", "\u200C", "", 25'000},
      {"zero width non-joiners in an origin", "/ui/fullscreen-warning", nullptr, "a", "\u200C", "", 25'000},
      {"prepended number signs", "/ui/copy-toast", "link", "", "\u0600", "a", 25'000},
      {"halfwidth sound marks", "/ui/copy-toast", "link", "\uFF76", "\uFF9E", "", 25'000},
  };
  for (const auto& kind : kinds) {
    open(kind.route);
    int shown = 0;
    auto receiveAndRender = [&](std::size_t repeats) {
      return [&, repeats] {
        value(kind.value(repeats, ++shown));
        render();
        EXPECT_FALSE(toast->panel()->isHidden()) << kind.name;
        EXPECT_LE(toast->panel()->frame().size.width, 304) << kind.name;
      };
    };
    const auto times =
        testing_support::fastest_in_turns(receiveAndRender(kind.repeats), receiveAndRender(4 * kind.repeats), 3);
    EXPECT_LT(times.ratio(), 8) << kind.name << ": " << times.small_ms << " ms, then " << times.large_ms << " ms";
    controller->setPresented(false);
    toast->removeFromSuperview();
    window->close();
  }
}

// Whatever Unicode's grapheme rules join to the character before it (the
// zero width non-joiner, halfwidth sound marks, anything after a prepended
// number sign) makes one cluster with it, as combining marks do, and costs
// about what a run of marks of its length costs: Pango shapes a cluster
// whole, in time that grows with its square, and only the first characters of
// a long one are laid out. A run of zero width non-joiners once cost ten
// times the marks.
TEST_F(Toast, RunsThatExtendACharacterCostWhatRunsOfMarksCost) {
  const std::vector<LongText> kinds = {
      {"zero width non-joiners", "/ui/copy-toast", "link", "a", "\u200C", ""},
      {"zero width non-joiners in an origin", "/ui/fullscreen-warning", nullptr, "a", "\u200C", ""},
      {"prepended number signs", "/ui/copy-toast", "link", "", "\u0600", "a"},
      {"halfwidth sound marks", "/ui/copy-toast", "link", "\uFF76", "\uFF9E", ""},
  };
  for (const auto& kind : kinds) {
    open(kind.route);
    const LongText marks{"marks", kind.route, kind.variant, "a", "\u0301", ""};
    int shown = 0;
    auto receiveAndRender = [&](const LongText& text) {
      return [&] {
        value(text.value(50'000, ++shown));
        render();
        EXPECT_FALSE(toast->panel()->isHidden()) << text.name;
      };
    };
    // Five turns: joiners cost about twice what marks do here, and a loaded
    // machine has shown just over three. The fault this guards against cost
    // ten times the marks and grows with the run.
    const auto times = testing_support::fastest_in_turns(receiveAndRender(marks), receiveAndRender(kind), 5);
    EXPECT_LT(times.ratio(), 4) << kind.name << ": marks " << times.small_ms << " ms, this run " << times.large_ms
                                << " ms";
    controller->setPresented(false);
    toast->removeFromSuperview();
    window->close();
  }
}

}  // namespace
}  // namespace tamsel_ui
