#include "TamselUI/surfaces/drag-overlay/NativeRoute_ui_drag_overlay.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "TamselUI/kit/NativeSurface_test_support.hpp"
#include "platform/ui/window.hpp"

namespace tamsel_ui {
namespace {

nlohmann::json cardBody(double progress, bool present = true, nlohmann::json extra = nlohmann::json::object()) {
  nlohmann::json card = {{"title", "Quarterly report"}, {"count", 1},         {"faviconUrl", "f.png"},
                         {"screenshotUrl", "s.png"},    {"tabWidth", 180},    {"tabHeight", 36},
                         {"progress", progress},        {"present", present}, {"theme", "light"}};
  card.update(extra);
  return {{"card", card}};
}

struct DragCard : testing::SurfaceTest {
  std::shared_ptr<NativeRoute_ui_drag_overlay> overlay;
  static constexpr ui::Size kSize{300, 200};

  void SetUp() override {
    SurfaceTest::SetUp();
    images["s.png"] = testing::pngOf(320, 200, 0xFF3070C0);
    images["f.png"] = testing::pngOf(32, 32, 0xFFE04020);
    overlay = open<NativeRoute_ui_drag_overlay>("/ui/drag-overlay", kSize);
    ASSERT_TRUE(overlay);
    present();
  }
  void show(const nlohmann::json& body) { state("ui.dragCard", "l1", body.dump()); }
  std::shared_ptr<const ui::AnimationGroup> presence() {
    return std::dynamic_pointer_cast<const ui::AnimationGroup>(overlay->layer()->animation("presence"));
  }
  // The group's start and end scale transforms.
  std::pair<ui::Transform3D, ui::Transform3D> transforms() {
    auto group = presence();
    auto t = std::dynamic_pointer_cast<ui::BasicAnimation>(group->animations.at(1));
    return {std::get<ui::Transform3D>(*t->fromValue), std::get<ui::Transform3D>(*t->toValue)};
  }
  double opacityNow() { return overlay->layer()->presentation()->opacity(); }
};

TEST_F(DragCard, TheLabelIsTheTitleOrTheWholeCount) {
  struct Case {
    double count;
    const char* label;
  };
  for (const auto& c : {Case{3, "3 tabs"}, Case{1, "Quarterly report"}, Case{0, "Quarterly report"},
                        Case{2.5, "2 tabs"}, Case{1e30, "9223372036854775807 tabs"}}) {
    show(cardBody(0, true, {{"count", c.count}}));
    EXPECT_EQ(dragCardLabel(*overlay->state().card.get()), c.label) << c.count;
  }
}

TEST_F(DragCard, ImagesAreAskedAgainOnlyWhenTheirAddressesChange) {
  show(cardBody(0));
  show(cardBody(0.5));
  EXPECT_EQ(overlay->state().sources(), (std::vector<std::string>{"s.png", "f.png"}));
  EXPECT_EQ(overlay->preview()->image(), overlay->state().images().images.get().at("s.png"));
  nlohmann::json noShot = cardBody(0.5);
  noShot["card"].erase("screenshotUrl");
  show(noShot);
  EXPECT_EQ(overlay->state().sources(), std::vector<std::string>{"f.png"});
  EXPECT_EQ(overlay->state().images().images.get().count("s.png"), 0u);
  int fetches = 0;
  for (const auto& m : host.sent)
    if (m["kind"].string() == "image" && m["url"].string()) ++fetches;
  EXPECT_EQ(fetches, 2);
}

TEST_F(DragCard, TheCardGrowsFromTheTabIntoThePreview) {
  struct Case {
    double progress;
    ui::Size size;
  };
  for (const auto& c :
       {Case{-1, {180, 36}}, Case{0, {180, 36}}, Case{0.5, {198, 85.5}}, Case{1, {216, 135}}, Case{3, {216, 135}}}) {
    show(cardBody(c.progress));
    ui::Rect r = overlay->cardRect();
    EXPECT_EQ(r.size, c.size) << c.progress;
    EXPECT_EQ(r.midX(), 150);
    EXPECT_EQ(r.midY(), 100);
  }
  EXPECT_EQ(overlay->preview()->frame(), (ui::Rect{42, 32.5, 216, 135}));
  // The card follows the host's theme for its drag, not the window's.
  for (double p : {0.0, 0.5, 1.0})
    for (bool dark : {false, true}) {
      SCOPED_TRACE(std::to_string(p) + (dark ? " dark" : " light"));
      show(cardBody(p, true, {{"theme", dark ? "dark" : "light"}}));
      advance(1);  // past the appearance
      ui::testing::expectMatchesGolden(*render(dark), std::string(UI_TEST_DATA) + "/drag-card-" +
                                                          std::to_string(static_cast<int>(p * 10)) +
                                                          (dark ? "-dark.png" : "-light.png"));
    }
}

TEST_F(DragCard, PresenceScalesAboutTheHostsPointAndFades) {
  struct Case {
    nlohmann::json origin;
    ui::Point fixed;  // the overlay point the scale leaves in place
  };
  for (const auto& c :
       {Case{nullptr, {150, 100}}, Case{{{"x", 0}, {"y", 0}}, {0, 0}}, Case{{{"x", 60}, {"y", 20}}, {60, 20}}}) {
    SCOPED_TRACE(c.origin.dump());
    controller->setPresented(false);
    present();
    nlohmann::json extra = nlohmann::json::object();
    if (!c.origin.is_null()) extra["presenceOrigin"] = c.origin;
    show(cardBody(0, true, extra));
    auto group = presence();
    ASSERT_TRUE(group);
    EXPECT_NEAR(group->duration, 0.18, 1e-12);
    EXPECT_EQ(group->timingFunction, (ui::TimingFunction{0, 0, 0.58, 1}));
    EXPECT_TRUE(group->removedOnCompletion);
    auto [from, to] = transforms();
    EXPECT_TRUE(to.isIdentity());
    EXPECT_NEAR(from.m11, 0.001, 1e-12);
    // The layer turns about its centre: a point at offset v from it goes to from.apply(v).
    ui::Point v{c.fixed.x - 150, c.fixed.y - 100};
    ui::Point moved = from.apply(v);
    EXPECT_NEAR(moved.x, v.x, 1e-9);
    EXPECT_NEAR(moved.y, v.y, 1e-9);
    EXPECT_NEAR(opacityNow(), 0, 1e-9);
    advance(0.2);
    EXPECT_FALSE(presence());
    EXPECT_EQ(opacityNow(), 1);
  }
}

TEST_F(DragCard, AFirstHiddenCardStaysHiddenAndHidingShrinksFromWhatIsShown) {
  show(cardBody(0, false));
  ASSERT_TRUE(presence());
  advance(1);
  ASSERT_TRUE(presence());  // held at its end
  EXPECT_EQ(presence()->fillMode, ui::FillMode::forwards);
  EXPECT_NEAR(opacityNow(), 0, 1e-9);

  show(cardBody(0, true));
  advance(0.09);
  double shown = opacityNow();
  ASSERT_GT(shown, 0.1);
  ASSERT_LT(shown, 0.99);
  show(cardBody(0, false));
  auto group = presence();
  auto opacity = std::dynamic_pointer_cast<ui::BasicAnimation>(group->animations.at(0));
  EXPECT_NEAR(std::get<double>(*opacity->fromValue), shown, 1e-9);
  EXPECT_GT(transforms().first.m11, 0.001);
  EXPECT_LT(transforms().first.m11, 1);
  // A snapshot with the same presence starts nothing new.
  show(cardBody(0.3, false));
  EXPECT_EQ(presence(), group);
}

TEST_F(DragCard, ReducedMotionShowsAtOnceAndHidesAtOnce) {
  ui::Application::shared().setAccessibilityDisplayShouldReduceMotion(true);
  show(cardBody(0, true));
  EXPECT_FALSE(presence());
  EXPECT_EQ(opacityNow(), 1);
  show(cardBody(0, false));
  ASSERT_TRUE(presence());
  advance(0.001);
  EXPECT_NEAR(opacityNow(), 0, 1e-9);
  EXPECT_TRUE(presence());
}

TEST_F(DragCard, OnlyExactlyDarkIsDarkAndNoPointTakesAClick) {
  show(cardBody(0, true, {{"theme", "Dark"}}));
  EXPECT_FALSE(overlay->effectiveAppearance().isDark());
  show(cardBody(0, true, {{"theme", "dark"}}));
  EXPECT_TRUE(overlay->effectiveAppearance().isDark());
  for (double x = -10; x < 320; x += 9)
    for (double y = -10; y < 220; y += 9) EXPECT_FALSE(overlay->hitTest({x, y})) << x << "," << y;
  EXPECT_EQ(overlay->accessibilityLabel(), "Dragged tab");
}

TEST_F(DragCard, DismissalForgetsTheCardAndItsAnimation) {
  show(cardBody(0.5, false));
  controller->setPresented(false);
  EXPECT_FALSE(presence());
  EXPECT_FALSE(overlay->state().card.get());
  EXPECT_FALSE(overlay->preview()->image());
  present();
  show(cardBody(0.5, true));
  ASSERT_TRUE(presence());
  EXPECT_NEAR(transforms().first.m11, 0.001, 1e-12);  // appears again from hidden
}

}  // namespace
}  // namespace tamsel_ui
