#include "TamselUI/kit/controls/NativeSwitch.hpp"

#include <gtest/gtest.h>

#include "TamselUI/kit/NativeControls_test_support.hpp"
#include "TamselUI/kit/NativePalette.hpp"
#include "platform/ui/graphics_context.hpp"

namespace tamsel_ui {
namespace {

using nlohmann::json;
using testing::KitTest;

json rgba(const ui::Rgba& c) { return ui::toJson(c); }
json rgba(const ui::Color& c, const ui::Appearance& a) { return ui::toJson(c.resolved(a)); }

struct NativeSwitchTest : KitTest {
  std::shared_ptr<NativeSwitch> view = std::make_shared<NativeSwitch>();
  void SetUp() override {
    KitTest::SetUp();
    root->addSubview(view);
    window->layoutIfNeeded();
  }
  json thumb() { return ui::dumpLayer(*view->thumb()); }
  json track() { return ui::dumpLayer(*view->track()); }
  void settle() { advance(1); }
  static std::vector<std::string> keys(const json& layer) {
    std::vector<std::string> out;
    for (auto& a : layer.value("animations", json::array())) out.push_back(a["key"]);
    return out;
  }
};

TEST_F(NativeSwitchTest, TheFirstValueJumpsALaterChangeInAWindowAnimates) {
  EXPECT_TRUE(view->track()->sublayers().size() == 1);
  view->set(true, NativeSwitch::Style::settings);
  EXPECT_TRUE(keys(thumb()).empty());
  EXPECT_TRUE(keys(track()).empty());
  EXPECT_EQ(thumb()["frame"], json::array({14, 2, 24, 16}));  // 2 + 12 from the left, 2 from the right
  view->set(false, NativeSwitch::Style::settings);
  json t = thumb();
  ASSERT_EQ(keys(t), (std::vector<std::string>{"position"}));
  EXPECT_EQ(t["animations"][0]["duration"], 0.2);
  EXPECT_EQ(t["frame"], json::array({2, 2, 24, 16}));
  json tr = track();
  ASSERT_EQ(keys(tr), (std::vector<std::string>{"backgroundColor"}));
  EXPECT_EQ(tr["animations"][0]["duration"], 0.2);
  settle();
  // The same value and style again: nothing at all.
  view->set(false, NativeSwitch::Style::settings);
  EXPECT_TRUE(keys(thumb()).empty());
  EXPECT_TRUE(keys(track()).empty());
}

TEST_F(NativeSwitchTest, AStyleChangeAndReducedMotionJump) {
  view->set(true, NativeSwitch::Style::settings);
  view->set(false, NativeSwitch::Style::menu);
  EXPECT_TRUE(keys(thumb()).empty());
  EXPECT_EQ(thumb()["frame"], json::array({2, 2, 10, 10}));
  EXPECT_EQ(thumb()["cornerRadius"], 5);
  EXPECT_EQ(track()["cornerRadius"], 7);
  ui::Application::shared().setAccessibilityDisplayShouldReduceMotion(true);
  view->set(true, NativeSwitch::Style::menu);
  EXPECT_TRUE(keys(thumb()).empty());
  EXPECT_TRUE(keys(track()).empty());
  EXPECT_EQ(thumb()["frame"], json::array({10, 2, 10, 10}));
  // Out of a window nothing animates either.
  ui::Application::shared().setAccessibilityDisplayShouldReduceMotion(false);
  auto loose = std::make_shared<NativeSwitch>();
  loose->set(true);
  loose->set(false);
  EXPECT_TRUE(loose->thumb()->animationKeys().empty());
}

TEST_F(NativeSwitchTest, ColoursOfBothStylesFollowTheAppearanceWithoutAnimating) {
  view->set(true, NativeSwitch::Style::settings);
  EXPECT_EQ(track()["backgroundColor"], rgba(ui::Rgba{0, 201 / 255.0, 80 / 255.0, 1}));
  EXPECT_EQ(thumb()["backgroundColor"], rgba(ui::Rgba{1, 1, 1, 1}));
  EXPECT_EQ(thumb()["shadow"]["opacity"], 0.12);
  view->set(true, NativeSwitch::Style::menu);
  auto light = ui::Appearance::aqua(), dark = ui::Appearance::darkAqua();
  EXPECT_EQ(track()["backgroundColor"], rgba(tamselForeground(), light));
  EXPECT_EQ(thumb()["backgroundColor"], rgba(tamselPrimaryBackground(), light));
  EXPECT_FALSE(thumb().contains("shadow"));
  window->setAppearance(dark);
  EXPECT_EQ(track()["backgroundColor"], rgba(tamselForeground(), dark));
  EXPECT_EQ(thumb()["backgroundColor"], rgba(tamselPrimaryBackground(), dark));
  EXPECT_TRUE(keys(thumb()).empty());
  EXPECT_TRUE(keys(track()).empty());
  view->set(false, NativeSwitch::Style::menu);
  settle();
  EXPECT_EQ(track()["backgroundColor"], rgba(tamselInput(), dark));
  EXPECT_EQ(thumb()["backgroundColor"], rgba(tamselMuted(), dark));
  // A switch never set draws nothing.
  auto unset = std::make_shared<NativeSwitch>();
  root->addSubview(unset);
  EXPECT_FALSE(unset->track()->backgroundColor());
}

// Chevron

}  // namespace
}  // namespace tamsel_ui
