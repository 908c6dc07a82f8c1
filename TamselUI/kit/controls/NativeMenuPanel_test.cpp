#include "TamselUI/kit/controls/NativeMenuPanel.hpp"

#include <gtest/gtest.h>

#include "TamselUI/kit/NativeControls_test_support.hpp"
#include "TamselUI/kit/NativePalette.hpp"
#include "platform/ui/graphics_context.hpp"

namespace tamsel_ui {
namespace {

using nlohmann::json;
using testing::KitTest;

json rgba(const ui::Color& c, const ui::Appearance& a) { return ui::toJson(c.resolved(a)); }

struct NativeMenuPanelTest : KitTest {
  std::shared_ptr<NativeMenuPanel> panel = std::make_shared<NativeMenuPanel>(ui::Rect{30, 20, 100, 50});
  void SetUp() override {
    KitTest::SetUp();
    openWindow({160, 100});
    root->addSubview(panel);
  }
  json layer() { return ui::dumpView(*panel)["layer"]; }
  json hairline() { return layer()["sublayers"][0]; }
};

TEST_F(NativeMenuPanelTest, ANewPanelHasItsBorderHairlineAndMediumShadow) {
  json l = layer();
  EXPECT_EQ(l["cornerRadius"], 12);
  EXPECT_EQ(l["borderWidth"], 1);
  EXPECT_EQ(l["borderColor"], rgba(tamselEdge(), ui::Appearance::aqua()));
  EXPECT_EQ(l["backgroundColor"], rgba(tamselBackground(), ui::Appearance::aqua()));
  json h = hairline();
  EXPECT_EQ(h["name"], "edge-hairline");
  EXPECT_EQ(h["borderWidth"], 0.5);
  EXPECT_EQ(h["frame"], json::array({-0.5, -0.5, 101, 51}));
  EXPECT_EQ(h["cornerRadius"], 12.5);
  EXPECT_EQ(panel->layer()->sublayerNamed(NativeMenuPanel::hairlineName), panel->hairline());
  EXPECT_EQ(l["shadow"], (json{{"color", json::array({0, 0, 0, 0.1})},
                               {"opacity", 1},
                               {"radius", 5},
                               {"offset", json::array({0, 4})},
                               {"path", json::array({2, 2, 96, 46})}}));
  EXPECT_EQ(*panel->layer()->shadowPath(), ui::Path::roundedRect({2, 2, 96, 46}, 10, 10));
  EXPECT_EQ(panel->accessibilityRole(), "AXMenu");
  // A new size moves the hairline and the shadow with it.
  panel->setFrameSize({120, 60});
  EXPECT_EQ(hairline()["frame"], json::array({-0.5, -0.5, 121, 61}));
  EXPECT_EQ(*panel->layer()->shadowPath(), ui::Path::roundedRect({2, 2, 116, 56}, 10, 10));
  panel->setFrameSize({100, 50});
  root->setWantsLayer(true);
  {
    ui::TransactionScope quiet(true);
    root->layer()->setBackgroundColor(ui::Rgba{0.94, 0.94, 0.94, 1});
  }
  expectGolden(*render(), "native_menu_panel.png");
}

TEST_F(NativeMenuPanelTest, ShadowsThatLeaveNoShapeOrNoShadow) {
  panel->setFrameSize({30, 20});
  panel->setBoxShadow(NativeBoxShadow::xl2);
  EXPECT_FALSE(panel->layer()->shadowPath());
  EXPECT_EQ(layer()["shadow"]["radius"], 26);
  EXPECT_EQ(layer()["shadow"]["color"], json::array({0, 0, 0, 0.25}));
  EXPECT_EQ(layer()["shadow"]["offset"], json::array({0, 24}));
  panel->setBoxShadow(std::nullopt);
  EXPECT_FALSE(layer().contains("shadow"));
  EXPECT_FALSE(panel->layer()->shadowPath());
  panel->setDrawsHairline(false);
  EXPECT_EQ(hairline()["hidden"], true);
  EXPECT_EQ(layer()["borderWidth"], 1);
}

TEST_F(NativeMenuPanelTest, DarkOpacityAndCornerRadius) {
  panel->setBoxShadow(NativeBoxShadow{.y = 4, .blur = 10, .spread = -2, .opacity = 0.1, .darkOpacity = 0.3});
  EXPECT_EQ(layer()["shadow"]["color"], json::array({0, 0, 0, 0.1}));
  window->setAppearance(ui::Appearance::darkAqua());
  EXPECT_EQ(layer()["shadow"]["color"], json::array({0, 0, 0, 0.3}));
  EXPECT_EQ(layer()["backgroundColor"], rgba(tamselBackground(), ui::Appearance::darkAqua()));
  EXPECT_EQ(hairline()["borderColor"], rgba(tamselEdgeHairline(), ui::Appearance::darkAqua()));
  panel->setBoxShadow(NativeBoxShadow::md);
  EXPECT_EQ(layer()["shadow"]["color"], json::array({0, 0, 0, 0.1}));
  panel->setCornerRadius(8);
  EXPECT_EQ(panel->cornerRadius(), 8);
  EXPECT_EQ(hairline()["cornerRadius"], 8.5);
  EXPECT_EQ(*panel->layer()->shadowPath(), ui::Path::roundedRect({2, 2, 96, 46}, 6, 6));
  EXPECT_EQ((NativeBoxShadow{4, 10, -2, 0.1, std::nullopt}), NativeBoxShadow::md);
  EXPECT_NE((NativeBoxShadow{4, 10, -2, 0.1, 0.1}), NativeBoxShadow::md);
  EXPECT_EQ(NativeAnchor(), (NativeAnchor{false, false}));
  EXPECT_NE(NativeAnchor(), (NativeAnchor{.right = true}));
}

// Spinner

}  // namespace
}  // namespace tamsel_ui
