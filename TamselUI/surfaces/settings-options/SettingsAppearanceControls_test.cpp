#include "TamselUI/surfaces/settings-options/SettingsAppearanceControls.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TamselUI/kit/NativeControls_test_support.hpp"
#include "TamselUI/kit/NativeIcons.hpp"
#include "TamselUI/kit/NativePalette.hpp"
#include "platform/ui/animation.hpp"
#include "platform/ui/text_layout.hpp"
#include "platform/ui/window.hpp"

namespace tamsel_ui {
namespace {

using nlohmann::json;

json frame(double x, double y, double w, double h) { return json::array({x, y, w, h}); }

struct AppearancePickerTest : testing::KitTest {
  std::vector<std::string> chosen;
  const ui::Color chrome = ui::Color(ui::Rgba{0.9, 0.45, 0.1, 1});

  std::function<void(const std::string&)> record() {
    return [this](const std::string& id) { chosen.push_back(id); };
  }

  std::shared_ptr<SettingsThemePicker> placeTheme(const std::string& selected, double width = 232) {
    auto picker = SettingsThemePicker::make(selected, record());
    picker->setFrame({10, 10, width, 40});
    root->addSubview(picker);
    window->layoutIfNeeded();
    return picker;
  }

  std::shared_ptr<SettingsLayoutPicker> placeLayout(const std::string& orientation) {
    auto picker = SettingsLayoutPicker::make(orientation, chrome, record());
    picker->setFrame({10, 60, 220, 84});
    root->addSubview(picker);
    window->layoutIfNeeded();
    return picker;
  }

  // The pill as the tree dump shows it: the picker layer's first sublayer.
  static json pillDump(const SettingsThemePicker& picker) { return ui::dumpView(picker)["layer"]["sublayers"][0]; }

  static std::vector<bool> current(const SettingsThemePicker& picker) {
    std::vector<bool> out;
    for (const auto& o : picker.options()) out.push_back(o->isCurrent());
    return out;
  }
  static std::vector<bool> current(const SettingsLayoutPicker& picker) {
    std::vector<bool> out;
    for (const auto& c : picker.choices()) out.push_back(c->isCurrent());
    return out;
  }

  void pointAt(const std::shared_ptr<ui::View>& view) {
    ui::Point p = view->convertPointTo({view->bounds().midX(), view->bounds().midY()}, nullptr);
    window->sendEvent(ui::Event::mouse(ui::EventType::mouseMoved, p, window));
  }
  void pointAway() { window->sendEvent(ui::Event::mouse(ui::EventType::mouseMoved, {1, 1}, window)); }

  void setDark(bool dark) {
    window->setAppearance(dark ? ui::Appearance::darkAqua() : ui::Appearance::aqua());
    window->layoutIfNeeded();
  }
};

// Theme picker

TEST_F(AppearancePickerTest, TheThemeSegmentsAndPillShareOneThirdOfTheInnerWidth) {
  openWindow({260, 60});
  auto picker = placeTheme("dark");
  json dump = ui::dumpView(*picker);
  EXPECT_EQ(pillDump(*picker)["frame"], frame(78.6667, 4, 74.6667, 32));
  EXPECT_EQ(pillDump(*picker)["cornerRadius"], 16);
  ASSERT_EQ(dump["subviews"].size(), 3u);
  const char* labels[] = {"Light", "Dark", "System"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const json& option = dump["subviews"][i];
    EXPECT_EQ(option["class"], "SettingsThemeOption");
    EXPECT_EQ(option["label"], labels[i]);
    EXPECT_EQ(option["frame"][0], std::round((4 + i * 224.0 / 3) * 10000) / 10000);
    EXPECT_EQ(option["value"], i == 1);
    // The glyph, 16 points, 6 points before the label, the pair centred.
    double labelWidth = ui::measureText(labels[i], ui::Font::systemFont(14)).width;
    ui::Rect glyph = picker->options()[i]->glyph()->frame();
    EXPECT_NEAR(glyph.minX(), (224.0 / 3 - labelWidth - 22) / 2, 1e-9);
    EXPECT_EQ(glyph.minY(), 8);
    EXPECT_EQ(glyph.size, (ui::Size{16, 16}));
    EXPECT_FALSE(picker->options()[i]->glyph()->isAccessibilityElement());
  }
  EXPECT_EQ(picker->options()[0]->glyph()->image(), NativeIcons::image("theme-sun"));
  EXPECT_EQ(picker->options()[2]->glyph()->image(), NativeIcons::image("theme-device-desktop"));
  EXPECT_EQ(picker->ids(), (std::vector<std::string>{"light", "dark", "system"}));

  // Glyph and label in the foreground while current or hovered, else muted.
  picker->options()[2]->setMenuHighlighted(true);
  render();
  ui::Rgba foreground = tamselForeground().resolved(ui::Appearance::aqua());
  ui::Rgba muted = tamselMuted().resolved(ui::Appearance::aqua());
  EXPECT_EQ(picker->options()[0]->glyph()->contentTintColor()->cgColor(), muted);
  EXPECT_EQ(picker->options()[1]->glyph()->contentTintColor()->cgColor(), foreground);
  EXPECT_EQ(picker->options()[2]->glyph()->contentTintColor()->cgColor(), foreground);
}

TEST_F(AppearancePickerTest, TheFirstUpdateAndARepeatedValueNeverAnimate) {
  openWindow({260, 60});
  auto picker = placeTheme("system");
  EXPECT_EQ(picker->pillIndex(), 2u);
  EXPECT_TRUE(picker->pill()->animationKeys().empty());
  EXPECT_FALSE(pillDump(*picker).contains("animations"));

  picker->update("system");
  EXPECT_TRUE(picker->pill()->animationKeys().empty());
  EXPECT_EQ(current(*picker), (std::vector<bool>{false, false, true}));

  // Built outside a window, the first real change jumps as well.
  auto loose = SettingsThemePicker::make("light", nullptr);
  loose->setFrame({0, 0, 232, 40});
  loose->update("dark");
  EXPECT_TRUE(loose->pill()->animationKeys().empty());
  EXPECT_NEAR(loose->pill()->frame().minX(), 4 + 224.0 / 3, 1e-9);
}

TEST_F(AppearancePickerTest, AChangeInAWindowSlidesThePillUnlessMotionIsReduced) {
  openWindow({260, 60});
  auto picker = placeTheme("light");
  picker->update("system");
  EXPECT_EQ(picker->pillIndex(), 2u);
  EXPECT_EQ(current(*picker), (std::vector<bool>{false, false, true}));
  json pill = pillDump(*picker);
  EXPECT_EQ(pill["frame"], frame(153.3333, 4, 74.6667, 32));
  ASSERT_TRUE(pill.contains("animations"));
  auto position = picker->pill()->animation("position");
  ASSERT_TRUE(position);
  EXPECT_DOUBLE_EQ(position->duration, 0.2);
  EXPECT_EQ(position->timingFunction, (ui::TimingFunction{0, 0, 0.2, 1}));
  // Halfway through, the pill is between its two ends; at 0.2 s at the end.
  double startX = 4 + 74.6667 / 2, endX = 153.3333 + 74.6667 / 2;
  double midX = picker->pill()->presentation(clock->now() + 0.1)->position().x;
  EXPECT_GT(midX, startX + 1);
  EXPECT_LT(midX, endX - 1);
  advance(0.25);
  EXPECT_TRUE(picker->pill()->animationKeys().empty());
  EXPECT_NEAR(picker->pill()->presentation()->position().x, endX, 1e-3);

  ui::Application::shared().setAccessibilityDisplayShouldReduceMotion(true);
  picker->update("light");
  EXPECT_TRUE(picker->pill()->animationKeys().empty());
  EXPECT_EQ(pillDump(*picker)["frame"], frame(4, 4, 74.6667, 32));
}

TEST_F(AppearancePickerTest, AnUnknownThemeMarksNoSegmentAndParksThePillOnTheFirst) {
  openWindow({260, 60});
  auto picker = placeTheme("sepia");
  EXPECT_EQ(current(*picker), (std::vector<bool>{false, false, false}));
  EXPECT_EQ(picker->pillIndex(), 0u);
  EXPECT_EQ(pillDump(*picker)["frame"], frame(4, 4, 74.6667, 32));
  json dump = ui::dumpView(*picker);
  for (const auto& option : dump["subviews"]) EXPECT_EQ(option["value"], false);

  picker->update("dark");
  picker->update("");
  EXPECT_EQ(current(*picker), (std::vector<bool>{false, false, false}));
  EXPECT_EQ(picker->pillIndex(), 0u);
}

TEST_F(AppearancePickerTest, ChoosingASegmentReportsItsIdAndLeavesTheSelectionToTheOwner) {
  openWindow({260, 60});
  auto picker = placeTheme("light");
  picker->options()[1]->performClick();
  picker->options()[0]->performClick();
  EXPECT_EQ(chosen, (std::vector<std::string>{"dark", "light"}));
  EXPECT_EQ(current(*picker), (std::vector<bool>{true, false, false}));
  EXPECT_EQ(picker->pillIndex(), 0u);
  // A real click goes through the row's own handling too.
  ui::Point p = picker->options()[2]->convertPointTo({37, 20}, nullptr);
  window->sendEvent(ui::Event::mouse(ui::EventType::leftMouseDown, p, window));
  window->sendEvent(ui::Event::mouse(ui::EventType::leftMouseUp, p, window));
  EXPECT_EQ(chosen.back(), "system");
}

TEST_F(AppearancePickerTest, ThePillBorderFollowsTheAppearanceWithoutAnimation) {
  openWindow({260, 60});
  auto picker = placeTheme("dark");
  json light = pillDump(*picker);
  EXPECT_FALSE(light.contains("borderWidth"));
  ui::Rgba card = tamselCard().resolved(ui::Appearance::aqua());
  EXPECT_EQ(light["backgroundColor"],
            json::array({std::round(card.red * 1e4) / 1e4, std::round(card.green * 1e4) / 1e4,
                         std::round(card.blue * 1e4) / 1e4, std::round(card.alpha * 1e4) / 1e4}));
  setDark(true);
  json dark = pillDump(*picker);
  EXPECT_EQ(dark["borderWidth"], 1);
  EXPECT_EQ(*picker->pill()->borderColor(), tamselBorder().resolved(ui::Appearance::darkAqua()));
  EXPECT_EQ(*picker->pill()->backgroundColor(), tamselCard().resolved(ui::Appearance::darkAqua()));
  EXPECT_TRUE(picker->pill()->animationKeys().empty());
  setDark(false);
  EXPECT_FALSE(pillDump(*picker).contains("borderWidth"));
  EXPECT_TRUE(picker->pill()->animationKeys().empty());
}

// Layout picker

TEST_F(AppearancePickerTest, TheLayoutCardsShowTheTopLeftOfAnEnlargedWindowPicture) {
  openWindow({240, 150});
  auto picker = placeLayout("horizontal");
  json dump = ui::dumpView(*picker);
  ASSERT_EQ(dump["subviews"].size(), 2u);
  const char* labels[] = {"Classic", "Modern"};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const json& card = dump["subviews"][i];
    EXPECT_EQ(card["class"], "SettingsLayoutOption");
    EXPECT_EQ(card["label"], labels[i]);
    EXPECT_EQ(card["frame"], frame(i * 113, 0, 107, 84));
    const json& preview = card["subviews"].back();
    EXPECT_EQ(preview["frame"], frame(10, 28, 95, 54));
    EXPECT_EQ(preview["layer"]["masksToBounds"], true);
    EXPECT_EQ(preview["layer"]["borderWidth"], 1);
    EXPECT_EQ(preview["layer"]["cornerRadius"], 6);
    EXPECT_EQ(preview["layer"]["maskedCorners"], ui::Path::minXMinYCorner);  // the top-left corner only
    ASSERT_EQ(preview["subviews"].size(), 2u);
    for (const json& image : preview["subviews"]) EXPECT_EQ(image["frame"], frame(1, 1, 167.4, 61.8092));
    // The radio ring and its dot share the centre (90, 16).
    const json& sublayers = card["layer"]["sublayers"];
    ASSERT_EQ(sublayers.size(), 2u);
    EXPECT_EQ(sublayers[0]["class"], "ShapeLayer");
    EXPECT_EQ(sublayers[0]["frame"], frame(83.75, 9.75, 12.5, 12.5));
    EXPECT_EQ(sublayers[0]["path"], frame(0, 0, 12.5, 12.5));
    EXPECT_EQ(sublayers[0]["lineWidth"], 1.5);
    EXPECT_EQ(sublayers[1]["frame"], frame(87, 13, 6, 6));
    EXPECT_EQ(sublayers[1]["cornerRadius"], 3);
    EXPECT_EQ(sublayers[1].value("hidden", false), i != 0);
  }
  const auto& classic = picker->choices()[0];
  EXPECT_EQ(classic->asset(), "classic");
  EXPECT_EQ(classic->chromeImage()->image(), NativeIcons::image("layout-classic-mask"));
  EXPECT_EQ(classic->detailImage()->image(), NativeIcons::image("layout-classic-light"));
  EXPECT_EQ(picker->choices()[1]->chromeImage()->image(), NativeIcons::image("layout-modern-mask"));
  EXPECT_EQ(classic->chromeImage()->contentTintColor()->cgColor(), chrome.cgColor());
  // The current card is lifted: a one-point shadow falling downward.
  json shadow = dump["subviews"][0]["layer"]["shadow"];
  EXPECT_EQ(shadow["opacity"], 0.05);
  EXPECT_EQ(shadow["radius"], 1);
  EXPECT_EQ(shadow["offset"], json::array({0, 1}));
  EXPECT_EQ(shadow["path"], frame(0, 0, 107, 84));
  EXPECT_FALSE(dump["subviews"][1]["layer"].contains("shadow"));
}

TEST_F(AppearancePickerTest, EveryOrientationButHorizontalSelectsModern) {
  openWindow({240, 150});
  struct Case {
    const char* orientation;
    std::vector<bool> current;
  } cases[] = {{"horizontal", {true, false}},
               {"activity-sidebar", {false, true}},
               {"vertical", {false, true}},
               {"", {false, true}},
               {"Horizontal", {false, true}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.orientation);
    auto made = SettingsLayoutPicker::make(c.orientation, chrome, nullptr);
    EXPECT_EQ(current(*made), c.current);
    auto updated = SettingsLayoutPicker::make(c.current[0] ? "vertical" : "horizontal", chrome, nullptr);
    updated->update(c.orientation, chrome);
    EXPECT_EQ(current(*updated), c.current);
    for (std::size_t i = 0; i < 2; ++i)
      EXPECT_EQ(updated->choices()[i]->accessibilityValue(), ui::AccessibilityValue(bool(c.current[i])));
  }
}

TEST_F(AppearancePickerTest, ChoosingALayoutReportsItEvenWhenItIsCurrent) {
  openWindow({240, 150});
  auto picker = placeLayout("horizontal");
  picker->choices()[0]->performClick();
  picker->choices()[1]->performClick();
  EXPECT_EQ(chosen, (std::vector<std::string>{"horizontal", "activity-sidebar"}));
  EXPECT_EQ(current(*picker), (std::vector<bool>{true, false}));

  // The owner's update with the unchanged value leaves the radio still.
  picker->update("horizontal", chrome);
  for (const auto& c : picker->choices()) EXPECT_TRUE(c->radio()->animationKeys().empty());

  // A real change cross-fades the ring for 0.15 s; the dot switches at once.
  picker->update("activity-sidebar", ui::Color(ui::Rgba{0.2, 0.4, 0.8, 1}));
  const auto& modern = picker->choices()[1];
  auto fill = modern->radio()->animation("fillColor");
  ASSERT_TRUE(fill);
  EXPECT_DOUBLE_EQ(fill->duration, 0.15);
  EXPECT_EQ(fill->timingFunction, (ui::TimingFunction{0.4, 0, 0.2, 1}));
  EXPECT_TRUE(modern->radio()->animation("strokeColor"));
  EXPECT_TRUE(modern->radioDot()->animationKeys().empty());
  EXPECT_FALSE(modern->radioDot()->isHidden());
  EXPECT_TRUE(picker->choices()[0]->radioDot()->isHidden());
  EXPECT_EQ(*modern->radio()->fillColor(), tamselForeground().resolved(ui::Appearance::aqua()));
  EXPECT_EQ(picker->choices()[0]->radio()->fillColor()->alpha, 0);
  EXPECT_EQ(*picker->choices()[0]->radio()->strokeColor(),
            tamselMuted().resolved(ui::Appearance::aqua()).withAlpha(0.3));
  EXPECT_EQ(modern->chromeImage()->contentTintColor()->cgColor(), (ui::Rgba{0.2, 0.4, 0.8, 1}));
  // The shadow moves from the old current card to the new one.
  EXPECT_TRUE(modern->layer()->animation("shadowOpacity"));
  EXPECT_EQ(modern->layer()->shadowOpacity(), 0.05);
  EXPECT_EQ(picker->choices()[0]->layer()->shadowOpacity(), 0);

  ui::Application::shared().setAccessibilityDisplayShouldReduceMotion(true);
  advance(1);
  picker->update("horizontal", chrome);
  for (const auto& c : picker->choices()) {
    EXPECT_TRUE(c->radio()->animationKeys().empty());
    EXPECT_TRUE(c->layer()->animationKeys().empty());
  }
}

TEST_F(AppearancePickerTest, HoveringACardScalesItAndRaisesItsShadow) {
  openWindow({240, 150});
  auto picker = placeLayout("horizontal");
  const auto& modern = picker->choices()[1];
  pointAt(modern);
  EXPECT_TRUE(modern->hovering());
  auto scale = modern->layer()->animation("nativeScale");
  ASSERT_TRUE(scale);
  EXPECT_DOUBLE_EQ(scale->duration, 0.3);
  EXPECT_EQ(scale->timingFunction, (ui::TimingFunction{0.22, 1, 0.36, 1}));
  auto shadow = modern->layer()->animation("shadowOpacity");
  ASSERT_TRUE(shadow);
  EXPECT_EQ(shadow->timingFunction, (ui::TimingFunction{0.22, 1, 0.36, 1}));
  advance(0.5);
  auto shown = modern->layer()->presentation();
  EXPECT_NEAR(shown->transform().m11, 1.012, 1e-9);
  EXPECT_EQ(shown->shadowOpacity(), 0.05);

  pointAway();
  EXPECT_FALSE(modern->hovering());
  advance(0.5);
  EXPECT_TRUE(modern->layer()->presentation()->transform().isIdentity());
  EXPECT_EQ(modern->layer()->shadowOpacity(), 0);

  // The current card keeps its lift when the pointer leaves.
  const auto& classic = picker->choices()[0];
  pointAt(classic);
  EXPECT_TRUE(classic->hovering());
  EXPECT_FALSE(classic->layer()->animation("shadowOpacity"));
  pointAway();
  advance(0.5);
  EXPECT_EQ(classic->layer()->shadowOpacity(), 0.05);
  EXPECT_TRUE(classic->layer()->presentation()->transform().isIdentity());
}

TEST_F(AppearancePickerTest, AnAppearanceSwitchSwapsThePreviewsAtOnce) {
  openWindow({240, 150});
  auto picker = placeLayout("activity-sidebar");
  const auto& modern = picker->choices()[1];
  const ui::Rgba white{1, 1, 1, 1}, grey{43 / 255.0, 43 / 255.0, 43 / 255.0, 1};
  EXPECT_EQ(modern->detailImage()->image(), NativeIcons::image("layout-modern-light"));
  EXPECT_EQ(*modern->preview()->layer()->backgroundColor(), white);
  for (bool dark : {true, false}) {
    SCOPED_TRACE(dark);
    setDark(dark);
    ui::Appearance appearance = dark ? ui::Appearance::darkAqua() : ui::Appearance::aqua();
    for (const auto& card : picker->choices()) {
      EXPECT_EQ(card->detailImage()->image(),
                NativeIcons::image("layout-" + card->asset() + (dark ? "-dark" : "-light")));
      EXPECT_EQ(*card->preview()->layer()->backgroundColor(), dark ? grey : white);
      EXPECT_EQ(*card->preview()->layer()->borderColor(), tamselBorder().resolved(appearance).withAlpha(0.6));
      EXPECT_TRUE(card->radio()->animationKeys().empty());
      EXPECT_TRUE(card->preview()->layer()->animationKeys().empty());
      EXPECT_EQ(card->radioShown(), card->isCurrent());
    }
    EXPECT_EQ(*modern->radio()->fillColor(), tamselForeground().resolved(appearance));
    EXPECT_EQ(*modern->radioDot()->backgroundColor(), tamselBackground().resolved(appearance));
  }
}

// Pictures

TEST_F(AppearancePickerTest, PicturesInLightAndDarkWithAHoveredCard) {
  openWindow({252, 164});
  auto theme = placeTheme("dark");
  // A profile's preview chrome, as the menu hands it over: one tone per appearance.
  ui::Color peach = ui::Color::dynamic([](const ui::Appearance& a) {
    return a.isDark() ? ui::Rgba{0.36, 0.27, 0.2, 1} : ui::Rgba{0.96, 0.87, 0.78, 1};
  });
  auto layout = SettingsLayoutPicker::make("horizontal", peach, nullptr);
  layout->setFrame({16, 66, 220, 84});
  root->addSubview(layout);
  window->layoutIfNeeded();
  pointAt(layout->choices()[1]);
  advance(0.5);
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark);
    setDark(dark);
    auto bitmap = ui::renderWindow(
        *window, {.scale = 2, .background = dark ? ui::Rgba{0.12, 0.12, 0.13, 1} : ui::Rgba{1, 1, 1, 1}});
    expectGolden(*bitmap, std::string("appearance-pickers-") + (dark ? "dark" : "light") + ".png");
  }
}

}  // namespace
}  // namespace tamsel_ui
