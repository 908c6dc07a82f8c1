#pragma once
// What the main menu's flyouts share beyond the menu class, whose methods
// build them (SettingsFlyouts.cpp): the zoom strip's percentage and the
// combined logo of two or more connected outside plans. The outside pages
// they open are the kit's (kit/SettingsOutsidePages.hpp).

#include <cstdint>
#include <string>

#include "TamselUI/kit/SettingsOutsidePages.hpp"
#include "platform/ui/image.hpp"

namespace tamsel_ui {

// The zoom factor as a whole percentage, halves away from zero. A factor
// whose percentage is not finite reads 100; one beyond the 64-bit range is
// clamped to it, so the conversion is always defined.
std::int64_t settingsZoomPercent(double factor);

// The logo of two or more connected plans: the product's chat mark in the
// upper left 9-point square, recoloured with the foreground of whatever
// appearance it is drawn in, and the "claude" mark over the lower right one.
// Made on first use and kept for the process; none when either icon is
// missing from the icon table.
struct PlanLogoPair {
  static ui::ImagePtr image();
};

}  // namespace tamsel_ui
