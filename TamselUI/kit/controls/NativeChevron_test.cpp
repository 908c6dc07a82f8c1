#include "TamselUI/kit/controls/NativeChevron.hpp"

#include <gtest/gtest.h>

#include <numbers>

#include "TamselUI/kit/NativeControls_test_support.hpp"
#include "TamselUI/kit/NativePalette.hpp"
#include "platform/ui/graphics_context.hpp"

namespace tamsel_ui {
namespace {

using nlohmann::json;
using testing::KitTest;

json rgba(const ui::Rgba& c) { return ui::toJson(c); }
json rgba(const ui::Color& c, const ui::Appearance& a) { return ui::toJson(c.resolved(a)); }

struct NativeChevronTest : KitTest {
  std::shared_ptr<NativeChevron> make(std::string_view icon) {
    auto chevron = std::make_shared<NativeChevron>(icon, 90, 0.2);
    chevron->setFrame({20, 20, 13, 13});
    root->addSubview(chevron);
    window->layoutIfNeeded();
    return chevron;
  }
  static double rotation(const NativeChevron& c) {
    return std::get<double>(*c.glyph()->valueForKeyPath("transform.rotation.z"));
  }
};

TEST_F(NativeChevronTest, AnUnknownIconDrawsNothingButStillTurnsAndOpeningTwiceTurnsOnce) {
  auto known = make("submenu-chevron");
  auto unknown = make("no-such-icon");
  unknown->setFrame({60, 20, 13, 13});
  EXPECT_FALSE(unknown->image());
  auto bmp = render();
  EXPECT_GT(ink(*bmp, {20, 20, 13, 13}), 5);
  EXPECT_EQ(ink(*bmp, {60, 20, 13, 13}), 0);

  unknown->set(false);  // the first state never animates
  EXPECT_TRUE(unknown->glyph()->animationKeys().empty());
  unknown->set(true);
  EXPECT_EQ(unknown->glyph()->animationKeys(), (std::vector<std::string>{"transform"}));
  EXPECT_NEAR(rotation(*unknown), std::numbers::pi / 2, 1e-9);  // clockwise on screen
  EXPECT_EQ(unknown->glyph()->animation("transform")->effectiveDuration(), 0.2);
  advance(0.3);
  unknown->set(true);
  EXPECT_TRUE(unknown->glyph()->animationKeys().empty());
  // Layout keeps the turn.
  unknown->setFrame({60, 20, 20, 20});
  window->layoutIfNeeded();
  EXPECT_NEAR(rotation(*unknown), std::numbers::pi / 2, 1e-9);
  EXPECT_EQ(unknown->glyph()->position(), (ui::Point{10, 10}));
}

TEST_F(NativeChevronTest, TintAndAppearanceRecolourAtOnce) {
  auto chevron = make("submenu-chevron");
  EXPECT_EQ(rgba(*chevron->glyph()->backgroundColor()), rgba(tamselMuted(), ui::Appearance::aqua()));
  window->setAppearance(ui::Appearance::darkAqua());
  EXPECT_EQ(rgba(*chevron->glyph()->backgroundColor()), rgba(tamselMuted(), ui::Appearance::darkAqua()));
  chevron->setTint(ui::Color::systemRed());
  EXPECT_EQ(rgba(*chevron->glyph()->backgroundColor()), rgba(ui::Color::systemRed(), ui::Appearance::darkAqua()));
  EXPECT_TRUE(chevron->glyph()->animationKeys().empty());
  ui::Application::shared().setAccessibilityDisplayShouldReduceMotion(true);
  chevron->set(false);
  chevron->set(true);
  EXPECT_TRUE(chevron->glyph()->animationKeys().empty());
}

// Panel

}  // namespace
}  // namespace tamsel_ui
