#include "TamselUI/kit/controls/NativeProfileColorSlider.hpp"

#include <gtest/gtest.h>

#include "TamselUI/kit/NativeControls_test_support.hpp"
#include "TamselUI/kit/NativePalette.hpp"
#include "platform/ui/graphics_context.hpp"

namespace tamsel_ui {
namespace {

using nlohmann::json;
using testing::KitTest;

json rgba(const ui::Rgba& c) { return ui::toJson(c); }

NativeAppearanceSnapshotColorsItem colour(std::string id, std::string light, std::string dark = "") {
  NativeAppearanceSnapshotColorsItem c;
  c.id = id;
  c.label = "Label " + id;
  c.light = light;
  c.dark = dark.empty() ? light : dark;
  return c;
}

struct NativeProfileColorSliderTest : KitTest {
  std::vector<std::string> picked;
  std::shared_ptr<NativeProfileColorSlider> make(NativeProfileColorSlider::Colors colors,
                                                 std::optional<std::string> selected = std::nullopt) {
    auto s = std::make_shared<NativeProfileColorSlider>(std::move(colors), selected,
                                                        [this](const std::string& id) { picked.push_back(id); });
    s->setFrame({0, 0, 122, 30});
    root->addSubview(s);
    return s;
  }
};

TEST_F(NativeProfileColorSliderTest, EmptyAndSingleLists) {
  auto empty = make({});
  EXPECT_EQ(empty->minValue(), 0);
  EXPECT_EQ(empty->maxValue(), 0);
  EXPECT_EQ(empty->numberOfTickMarks(), 0);
  EXPECT_TRUE(empty->dotCenters().empty());
  EXPECT_EQ(empty->knobCenter(), (ui::Point{13, 15}));
  empty->changed();
  EXPECT_TRUE(picked.empty());
  EXPECT_EQ(empty->accessibilityLabel(), "Profile color");

  auto one = make({colour("a", "#336699")});
  EXPECT_EQ(one->maxValue(), 0);
  EXPECT_EQ(one->numberOfTickMarks(), 1);
  EXPECT_EQ(one->dotCenters(), (std::vector<ui::Point>{{11, 15}}));
  EXPECT_EQ(one->knobCenter(), (ui::Point{13, 15}));
  one->changed();
  EXPECT_EQ(picked, (std::vector<std::string>{"a"}));
  EXPECT_EQ(one->accessibilityValueDescription(), "Label a");
}

TEST_F(NativeProfileColorSliderTest, SelectionValuesAndTheColoursThatCount) {
  auto slider = make({colour("a", "#ff0000", "#800000"), colour("b", "nope"), colour("c", "#0000ff", "#000080")}, "c");
  EXPECT_EQ(slider->maxValue(), 2);
  EXPECT_EQ(slider->numberOfTickMarks(), 3);
  EXPECT_TRUE(slider->allowsTickMarkValuesOnly());
  EXPECT_EQ(slider->integerValue(), 2);
  EXPECT_EQ(slider->knobCenter(), (ui::Point{109, 15}));
  // "b" counts as a value but gives no stop and no dot; the dots spread over the two that convert.
  EXPECT_EQ(slider->trackColors().size(), 2u);
  EXPECT_EQ(slider->dotCenters(), (std::vector<ui::Point>{{11, 15}, {111, 15}}));
  EXPECT_EQ(rgba(slider->trackColors()[0]), rgba(ui::Rgba{1, 0, 0, 1}));
  window->setAppearance(ui::Appearance::darkAqua());
  EXPECT_EQ(rgba(slider->trackColors()[0]), rgba(ui::Rgba{128 / 255.0, 0, 0, 1}));
  slider->setIntegerValue(1);
  slider->changed();
  slider->changed();  // dragging repeats the same id
  EXPECT_EQ(picked, (std::vector<std::string>{"b", "b"}));
  // An unknown or no selection picks the first.
  slider->update(slider->colors(), std::string("zzz"));
  EXPECT_EQ(slider->integerValue(), 0);
  slider->update(slider->colors(), "c");
  slider->update(slider->colors(), std::nullopt);
  EXPECT_EQ(slider->integerValue(), 0);
}

TEST_F(NativeProfileColorSliderTest, SameIdsWithNewValuesKeepTheValueAndRepaint) {
  auto slider = make({colour("a", "#ff0000"), colour("b", "#00ff00"), colour("c", "#0000ff")}, "b");
  auto before = render();
  EXPECT_FALSE(slider->needsDisplay());
  slider->update({colour("a", "#ffff00"), colour("b", "#00ffff"), colour("c", "#ff00ff")}, "b");
  EXPECT_EQ(slider->integerValue(), 1);
  EXPECT_EQ(slider->maxValue(), 2);
  EXPECT_TRUE(slider->needsDisplay());
  auto after = render();
  // The track's left end was red and is now yellow.
  EXPECT_LT(channel(before->pixel(4, 15), 8), 0.2);
  EXPECT_GT(channel(after->pixel(4, 15), 8), 0.8);
  // New ids reset the range.
  slider->update({colour("x", "#ffffff"), colour("y", "#000000")}, "y");
  EXPECT_EQ(slider->maxValue(), 1);
  EXPECT_EQ(slider->numberOfTickMarks(), 2);
  EXPECT_EQ(slider->integerValue(), 1);
  expectGolden(*render(), "native_profile_color_slider.png");
}

}  // namespace
}  // namespace tamsel_ui
