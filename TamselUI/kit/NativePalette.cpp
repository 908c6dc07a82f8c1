#include "TamselUI/kit/NativePalette.hpp"

#include <cmath>

namespace tamsel_ui {

double neutralComponent(double lightness) {
  // OKLab lightness of a grey, cubed, is its linear luminance.
  double c = lightness * lightness * lightness;
  if (c <= 0.0031308) return 12.92 * c;
  return 1.055 * std::pow(c, 0.4166666666666667) - 0.055;
}

ui::Color neutral(double light, double dark) {
  return ui::Color::dynamic([light, dark](const ui::Appearance& appearance) {
    auto match = appearance.bestMatch({ui::AppearanceName::aqua, ui::AppearanceName::darkAqua});
    double s = neutralComponent(match == ui::AppearanceName::darkAqua ? dark : light);
    return ui::Rgba{s, s, s, 1};
  });
}

#define TAMSEL_NEUTRAL(name, light, dark)                \
  const ui::Color& name() {                              \
    static const ui::Color color = neutral(light, dark); \
    return color;                                        \
  }

TAMSEL_NEUTRAL(tamselBackground, 1.0, 0.228)
TAMSEL_NEUTRAL(tamselForeground, 0.145, 1.0)
TAMSEL_NEUTRAL(tamselMuted, 0.556, 0.708)
TAMSEL_NEUTRAL(tamselMutedBackground, 0.97, 0.2)
TAMSEL_NEUTRAL(tamselHover, 0.97, 0.325)
TAMSEL_NEUTRAL(tamselCard, 0.97, 0.262)
TAMSEL_NEUTRAL(tamselInput, 0.922, 0.305)
TAMSEL_NEUTRAL(tamselPrimaryBackground, 0.985, 0.205)
TAMSEL_NEUTRAL(tamselChrome, 0.95, 0.29)
TAMSEL_NEUTRAL(tamselPreviewChrome, 0.95, 0.26)
TAMSEL_NEUTRAL(tamselBorder, 0.922, 0.36)
TAMSEL_NEUTRAL(tamselEdge, 0.961, 0.36)
TAMSEL_NEUTRAL(tamselEdgeHairline, 0.922, 0)
TAMSEL_NEUTRAL(tamselDarkSurface, 0.218, 0.218)
TAMSEL_NEUTRAL(tamselDarkSurfaceEdge, 0.36, 0.36)
TAMSEL_NEUTRAL(tamselDarkSurfaceHairline, 0, 0)

#undef TAMSEL_NEUTRAL

}  // namespace tamsel_ui
