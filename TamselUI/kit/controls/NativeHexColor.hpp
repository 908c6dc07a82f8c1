#pragma once
// Colours as the host sends them: "#" and six hexadecimal digits.

#include <optional>
#include <string_view>

#include "platform/ui/color.hpp"

namespace tamsel_ui {

// A colour from "#" and six hexadecimal digits, as the host sends colours.
std::optional<ui::Color> colorWithHex(std::string_view hex);

}  // namespace tamsel_ui
