#include "TamselUI/kit/NativePalette.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tamsel_ui {
namespace {

double under(const ui::Color& c, ui::AppearanceName name) { return c.resolved(ui::Appearance(name)).red; }

TEST(NativePalette, TheTableUnderLightAndDark) {
  struct Row {
    const char* name;
    const ui::Color& (*color)();
    double light, lightByte, dark, darkByte;
  } rows[] = {
      {"tamselBackground", tamselBackground, 1.0000, 255, 0.1112, 28},
      {"tamselForeground", tamselForeground, 0.0394, 10, 1.0000, 255},
      {"tamselMuted", tamselMuted, 0.4515, 115, 0.6302, 161},
      {"tamselMutedBackground", tamselMutedBackground, 0.9606, 245, 0.0861, 22},
      {"tamselHover", tamselHover, 0.9606, 245, 0.2039, 52},
      {"tamselCard", tamselCard, 0.9606, 245, 0.1428, 36},
      {"tamselInput", tamselInput, 0.8982, 229, 0.1841, 47},
      {"tamselPrimaryBackground", tamselPrimaryBackground, 0.9803, 250, 0.0905, 23},
      {"tamselChrome", tamselChrome, 0.9345, 238, 0.1695, 43},
      {"tamselPreviewChrome", tamselPreviewChrome, 0.9345, 238, 0.1409, 36},
      {"tamselBorder", tamselBorder, 0.8982, 229, 0.2392, 61},
      {"tamselEdge", tamselEdge, 0.9488, 242, 0.2392, 61},
      {"tamselEdgeHairline", tamselEdgeHairline, 0.8982, 229, 0.0000, 0},
      {"tamselDarkSurface", tamselDarkSurface, 0.1022, 26, 0.1022, 26},
      {"tamselDarkSurfaceEdge", tamselDarkSurfaceEdge, 0.2392, 61, 0.2392, 61},
      {"tamselDarkSurfaceHairline", tamselDarkSurfaceHairline, 0.0000, 0, 0.0000, 0},
  };
  for (auto& r : rows) {
    ui::Rgba light = r.color().resolved(ui::Appearance::aqua());
    ui::Rgba dark = r.color().resolved(ui::Appearance::darkAqua());
    EXPECT_NEAR(light.red, r.light, 5e-5) << r.name;
    EXPECT_NEAR(dark.red, r.dark, 5e-5) << r.name;
    EXPECT_EQ(std::lround(light.red * 255), r.lightByte) << r.name;
    EXPECT_EQ(std::lround(dark.red * 255), r.darkByte) << r.name;
    EXPECT_EQ(light.green, light.red) << r.name;
    EXPECT_EQ(light.blue, light.red) << r.name;
    EXPECT_EQ(light.alpha, 1) << r.name;
    EXPECT_EQ(dark.alpha, 1) << r.name;
  }
}

TEST(NativePalette, BestMatchDecidesTheShade) {
  using N = ui::AppearanceName;
  EXPECT_NEAR(under(tamselBackground(), N::accessibilityHighContrastDarkAqua), 0.1112, 5e-5);
  EXPECT_NEAR(under(tamselBackground(), N::vibrantDark), 0.1112, 5e-5);
  EXPECT_NEAR(under(tamselBackground(), N::accessibilityHighContrastAqua), 1.0, 1e-12);
  EXPECT_NEAR(under(tamselBackground(), N::vibrantLight), 1.0, 1e-12);
}

TEST(NativePalette, TransferFunctionBranches) {
  EXPECT_NEAR(neutralComponent(0.1), 0.01292, 1e-9);  // linear branch: c = 0.001
  EXPECT_NEAR(neutralComponent(0.5), 0.3886, 5e-5);   // power branch: c = 0.125
  EXPECT_EQ(neutralComponent(0), 0);
  EXPECT_NEAR(neutralComponent(1), 1, 1e-12);
}

TEST(NativePalette, TheSameObjectOnEveryAccess) {
  EXPECT_EQ(&tamselCard(), &tamselCard());
  EXPECT_TRUE(tamselCard().identical(tamselCard()));
  EXPECT_FALSE(tamselCard().identical(tamselHover()));  // equal light shade, another colour
  EXPECT_TRUE(tamselCard().isDynamic());
}

}  // namespace
}  // namespace tamsel_ui
