#pragma once
// Where a tab's screenshot is fetched from, as the tab hover card and the
// recent-tabs switcher both ask for it.

#include <optional>
#include <string>

namespace tamsel_ui {

// The address a region's screenshot is fetched from: its path as a URL
// reference, with "v" (the update time) after the path's own query items.
// Nothing when the path is no URL reference.
std::optional<std::string> tabHoverScreenshotSource(const std::string& path, std::optional<double> updatedAt);

// The shortest decimal text that reads back as the same double, never in
// exponent form, whole numbers with ".0" (5 → "5.0", 0.25 → "0.25").
std::string tabHoverVersionText(double value);

}  // namespace tamsel_ui
