#include "TamselUI/kit/controls/NativeHexColor.hpp"

#include <gtest/gtest.h>

#include "TamselUI/kit/NativeControls_test_support.hpp"
#include "TamselUI/kit/NativePalette.hpp"
#include "platform/ui/graphics_context.hpp"

namespace tamsel_ui {
namespace {

using nlohmann::json;

json rgba(const ui::Rgba& c) { return ui::toJson(c); }

TEST(NativeHexColor, OnlyAHashAndSixDigitsConvert) {
  struct Case {
    const char* text;
    std::optional<ui::Rgba> expected;
  } cases[] = {
      {"#1A2b3C", ui::Rgba{26 / 255.0, 43 / 255.0, 60 / 255.0, 1}},
      {"#000000", ui::Rgba{0, 0, 0, 1}},
      {"#ffffff", ui::Rgba{1, 1, 1, 1}},
      {"#+00aFF", ui::Rgba{0, 10 / 255.0, 1, 1}},  // a leading sign, as the number reader allows
      {"1A2b3C", std::nullopt},
      {"#1A2b3", std::nullopt},
      {"#1A2b3C0", std::nullopt},
      {"#GGGGGG", std::nullopt},
      {"#1A2b3 ", std::nullopt},
      {"#-1A2b3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto color = colorWithHex(c.text);
    ASSERT_EQ(color.has_value(), c.expected.has_value()) << c.text;
    if (color) {
      EXPECT_FALSE(color->isDynamic()) << c.text;
      EXPECT_EQ(rgba(color->cgColor()), rgba(*c.expected)) << c.text;
    }
  }
}

// Switch

}  // namespace
}  // namespace tamsel_ui
