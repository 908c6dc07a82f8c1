#include "TamselUI/surfaces/tab-detach-overlay/NativeRoute_ui_tab_detach_overlay.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "TamselUI/kit/NativeIcons.hpp"
#include "TamselUI/kit/NativeSurface_test_support.hpp"
#include "platform/ui/text_layout.hpp"
#include "platform/ui/window.hpp"

namespace tamsel_ui {
namespace {

nlohmann::json zone(const std::string& side, double x, double width, bool highlighted = false, double y = 20,
                    double height = 300) {
  return {{"side", side}, {"x", x}, {"y", y}, {"width", width}, {"height", height}, {"highlighted", highlighted}};
}

nlohmann::json targets(nlohmann::json zones, const std::string& accent = "#ff0000",
                       const std::string& status = "enabled") {
  return {{"status", status}, {"accent", accent}, {"zones", zones}};
}

struct DropZones : testing::SurfaceTest {
  std::shared_ptr<NativeRoute_ui_tab_detach_overlay> overlay;

  void SetUp() override {
    SurfaceTest::SetUp();
    overlay = open<NativeRoute_ui_tab_detach_overlay>("/ui/tab-detach-overlay", {640, 340});
    ASSERT_TRUE(overlay);
    present();
    takeCommands();
  }
  void show(const nlohmann::json& body) { state("ui.tabDragTargets", "l1", body.dump()); }
  const NativeRoute_ui_tab_detach_overlay::SplitZone& side(const std::string& name) {
    return overlay->zones().at(name);
  }
  std::shared_ptr<const ui::KeyframeAnimation> keyframes(const std::string& name, const std::string& key) {
    return std::dynamic_pointer_cast<const ui::KeyframeAnimation>(side(name).card->animation(key));
  }
};

TEST_F(DropZones, TheOvershootCurveIsSampledNineteenTimes) {
  const auto& k = Overshoot::samples();
  ASSERT_EQ(k.size(), 19u);
  EXPECT_NEAR(k[0], 0, 1e-6);
  EXPECT_NEAR(k[3], 0.614, 1e-3);
  EXPECT_NEAR(k[6], 0.957, 1e-3);
  EXPECT_NEAR(k[10], 1.097, 1e-3);
  EXPECT_EQ(std::max_element(k.begin(), k.end()) - k.begin(), 10);
  EXPECT_NEAR(k[18], 1, 1e-6);
}

TEST_F(DropZones, EachSideHasItsWordsAndSidebarIcon) {
  show(targets({zone("left", 10, 300), zone("x", 330, 300, true)}));
  ASSERT_EQ(overlay->zones().size(), 2u);
  EXPECT_EQ(side("left").label->string(), "Split to left");
  EXPECT_EQ(side("x").label->string(), "Split to right");
  EXPECT_EQ(side("left").iconShape->contents(), NativeIcons::image("layout-sidebar-filled"));
  EXPECT_EQ(side("x").iconShape->contents(), NativeIcons::image("layout-sidebar-right-filled"));
  EXPECT_EQ(side("left").icon->mask(), side("left").iconShape);
  // A first placement jumps, even though the update is animated.
  EXPECT_TRUE(side("left").card->animationKeys() == std::vector<std::string>{});
  EXPECT_EQ(side("x").card->position(), (ui::Point{480, 170}));
  EXPECT_NEAR(side("x").card->transform().m11, 1.05, 1e-12);
  auto dumped = ui::dumpView(*overlay)["layer"]["sublayers"];
  ASSERT_EQ(dumped.size(), 2u);
  EXPECT_EQ(dumped[0]["sublayers"][0]["lineDashPattern"], nlohmann::json::parse("[4,3]"));
  EXPECT_EQ(dumped[0]["sublayers"][1]["sublayers"][1]["string"], "Split to left");
  EXPECT_EQ(dumped[0]["sublayers"][1]["mask"]["class"], "GradientLayer");
  advance(1.7);  // the shimmer part way across
  expectGoldens("drop-zones");
}

TEST_F(DropZones, HighlightingOvershootsAndMovingSpringsButStandingStillAddsNothing) {
  show(targets({zone("left", 10, 300)}));
  auto sweep = side("left").shimmer->animation("sweep");
  ASSERT_TRUE(sweep);

  show(targets({zone("left", 10, 300, true)}));
  auto grow = keyframes("left", "transform");
  ASSERT_TRUE(grow);
  EXPECT_FALSE(keyframes("left", "position"));
  EXPECT_EQ(grow->values.size(), 19u);
  EXPECT_NEAR(grow->duration, 0.3, 1e-12);
  double peak = 0;
  for (const auto& v : grow->values) peak = std::max(peak, std::get<ui::Transform3D>(v).m11);
  EXPECT_NEAR(peak, 1.055, 1e-3);
  advance(0.5);

  show(targets({zone("left", 10, 300)}));
  double dip = 2;
  for (const auto& v : keyframes("left", "transform")->values) dip = std::min(dip, std::get<ui::Transform3D>(v).m11);
  EXPECT_NEAR(dip, 0.995, 1e-3);
  advance(0.5);

  show(targets({zone("left", 60, 300)}));
  auto move = keyframes("left", "position");
  ASSERT_TRUE(move);
  EXPECT_NEAR(std::get<ui::Point>(move->values.front()).x, 160, 1e-4);
  EXPECT_NEAR(std::get<ui::Point>(move->values.back()).x, 210, 1e-9);
  EXPECT_NEAR(std::get<ui::Point>(move->values.back()).y, 170, 1e-9);
  advance(0.5);

  show(targets({zone("left", 60, 300)}));
  EXPECT_TRUE(side("left").card->animationKeys().empty());
  EXPECT_EQ(side("left").shimmer->animation("sweep"), sweep);  // the running sweep goes on
}

TEST_F(DropZones, AnotherStatusOrNoTargetsRemovesTheZonesAtOnce) {
  for (const std::string& body : {targets({zone("left", 10, 300)}, "#ff0000", "disabled").dump(), std::string("null"),
                                  std::string(R"({"status":"enabled"})")}) {
    SCOPED_TRACE(body);
    show(targets({zone("left", 10, 300), zone("right", 330, 300)}));
    auto card = side("left").card;
    ASSERT_TRUE(card->superlayer());
    state("ui.tabDragTargets", "l1", body);
    EXPECT_TRUE(overlay->zones().empty());
    EXPECT_FALSE(card->superlayer());
    EXPECT_TRUE(overlay->layer()->sublayers().empty());
  }
}

TEST_F(DropZones, ASideListedTwiceIsOneCardWithTheLaterGeometry) {
  show(targets({zone("left", 10, 300, true), zone("left", 100, 200)}));
  ASSERT_EQ(overlay->zones().size(), 1u);
  EXPECT_EQ(overlay->layer()->sublayers().size(), 1u);
  EXPECT_EQ(side("left").card->position(), (ui::Point{200, 170}));
  EXPECT_TRUE(side("left").card->transform().isIdentity());
}

TEST_F(DropZones, TheColumnIsAtLeastTwentyFourAndNeverWiderThanTheZone) {
  double text = std::ceil(ui::measureText("Split to left", ui::Font::systemFont(14, ui::FontWeight::medium)).width);
  struct Case {
    double zoneWidth;
    double column;
  };
  for (const auto& c : {Case{300, text}, Case{60, 60}, Case{24, 24}, Case{10, 10}}) {
    SCOPED_TRACE(c.zoneWidth);
    show(targets({zone("left", 10, c.zoneWidth)}));
    const auto& z = side("left");
    EXPECT_EQ(z.column->bounds().width(), c.column);
    EXPECT_EQ(z.column->frame().minX(), (c.zoneWidth - c.column) / 2);
    EXPECT_EQ(z.column->frame().minY(), 150 - 28);
    EXPECT_EQ(z.icon->frame(), (ui::Rect{c.column / 2 - 12, 0, 24, 24}));
    EXPECT_EQ(z.label->frame(), (ui::Rect{0, 34, c.column, 20}));
  }
}

TEST_F(DropZones, TheAccentColoursTheHighlightedZoneOrFallsBackToTheSystemAccent) {
  struct Case {
    const char* accent;
    ui::Rgba colour;
  };
  for (const auto& c : {Case{"#ff0000", {1, 0, 0, 1}}, Case{"red", {0, 122 / 255.0, 1, 1}}}) {
    SCOPED_TRACE(c.accent);
    show(targets({zone("left", 10, 300, true)}, c.accent));
    const auto& z = side("left");
    EXPECT_EQ(z.dash->strokeColor(), c.colour);
    EXPECT_EQ(z.icon->backgroundColor(), c.colour);
    EXPECT_EQ(z.label->foregroundColor(), c.colour);
  }
}

TEST_F(DropZones, ReducedMotionJumpsAndHasNoShimmer) {
  show(targets({zone("left", 10, 300)}));
  ASSERT_EQ(side("left").column->mask(), side("left").shimmer);
  ui::Application::shared().setAccessibilityDisplayShouldReduceMotion(true);
  show(targets({zone("left", 60, 300, true)}));
  EXPECT_TRUE(side("left").card->animationKeys().empty());
  EXPECT_EQ(side("left").card->position(), (ui::Point{210, 170}));
  EXPECT_FALSE(side("left").column->mask());
  EXPECT_TRUE(side("left").shimmer->animationKeys().empty());
}

TEST_F(DropZones, ABackingScaleChangeSharpensLabelAndIcon) {
  show(targets({zone("left", 10, 300)}));
  EXPECT_EQ(side("left").label->contentsScale(), 1);
  window->setBackingScaleFactor(3);
  EXPECT_EQ(side("left").label->contentsScale(), 3);
  EXPECT_EQ(side("left").iconShape->contentsScale(), 3);
}

TEST_F(DropZones, ClicksInsideAreTakenAndNothingIsSent) {
  show(targets({zone("left", 10, 300)}));
  EXPECT_EQ(overlay->hitTest({5, 5}), overlay);
  EXPECT_EQ(overlay->hitTest({639, 339}), overlay);
  EXPECT_FALSE(overlay->hitTest({641, 10}));
  EXPECT_FALSE(overlay->hitTest({-1, 10}));
  takeCommands();
  window->sendEvent(ui::Event::mouse(ui::EventType::leftMouseDown, {100, 100}, window));
  window->sendEvent(ui::Event::mouse(ui::EventType::leftMouseUp, {100, 100}, window));
  // The press is the overlay's own (it may take the keyboard), but no press is reported.
  for (const auto& c : commands()) EXPECT_NE(c["payload"]["kind"].string(), "press");
}

}  // namespace
}  // namespace tamsel_ui
