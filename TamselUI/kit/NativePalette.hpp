#pragma once
// The kit's neutral palette: greys given as perceptual lightness (the L of
// OKLab), one for the light look and one for the dark, turned into sRGB greys
// when the colour is resolved for an appearance.

#include "platform/ui/color.hpp"

namespace tamsel_ui {

// The sRGB component of the grey whose OKLab lightness is `lightness`.
double neutralComponent(double lightness);

// A dynamic grey: `dark` under an appearance whose best match among aqua and
// dark aqua is dark aqua, `light` under any other.
ui::Color neutral(double light, double dark);

// Each is made on first use and the same object is returned afterwards.
const ui::Color& tamselBackground();
const ui::Color& tamselForeground();
const ui::Color& tamselMuted();
const ui::Color& tamselMutedBackground();
const ui::Color& tamselHover();
const ui::Color& tamselCard();
const ui::Color& tamselInput();
const ui::Color& tamselPrimaryBackground();
const ui::Color& tamselChrome();
const ui::Color& tamselPreviewChrome();
const ui::Color& tamselBorder();
const ui::Color& tamselEdge();
const ui::Color& tamselEdgeHairline();
const ui::Color& tamselDarkSurface();
const ui::Color& tamselDarkSurfaceEdge();
const ui::Color& tamselDarkSurfaceHairline();

}  // namespace tamsel_ui
