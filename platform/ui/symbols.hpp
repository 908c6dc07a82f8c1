#pragma once
// System symbol images by name, as the platform's symbol catalogue gives
// them: template images that take the point size and weight of a symbol
// configuration. The catalogue here is the small table of symbols.def; an
// unknown name gives none.

#include <string>
#include <string_view>

#include "platform/ui/image.hpp"
#include "platform/ui/text.hpp"

namespace ui {

// A fresh image each call, so a caller may configure it; none when unknown.
ImagePtr systemSymbolImage(std::string_view name, std::string accessibilityDescription = {});
// A copy of a symbol image at `pointSize` (square) and weight.
ImagePtr withSymbolConfiguration(const ImagePtr& symbol, double pointSize, FontWeight weight);

}  // namespace ui
