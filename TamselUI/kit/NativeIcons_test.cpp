#include "TamselUI/kit/NativeIcons.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace tamsel_ui {
namespace {

struct NativeIconsTest : ::testing::Test {
  void SetUp() override { NativeIcons::clearCache(); }
  void TearDown() override { NativeIcons::clearCache(); }
};

TEST_F(NativeIconsTest, EveryIconDecodesWithThreeRepresentationsOfExactPixelSize) {
  ASSERT_EQ(NativeIcons::count(), 143u);
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < NativeIcons::count(); ++i) {
    auto name = NativeIcons::name(i);
    EXPECT_TRUE(names.insert(name).second) << "twice: " << name;
    auto image = NativeIcons::image(name);
    ASSERT_TRUE(image) << name;
    const auto* src = NativeIcons::source(name);
    EXPECT_EQ(image->size(), src->size) << name;
    EXPECT_EQ(image->isTemplate(), src->isTemplate) << name;
    ASSERT_EQ(image->representations().size(), 3u) << name;
    for (int k = 0; k < 3; ++k) {
      const auto& rep = image->representations()[k];
      EXPECT_EQ(rep.size, src->size) << name;
      EXPECT_EQ(rep.bitmap->width(), std::lround(src->size.width * (k + 1))) << name << " @" << k + 1;
      EXPECT_EQ(rep.bitmap->height(), std::lround(src->size.height * (k + 1))) << name << " @" << k + 1;
    }
    // Something is drawn: some pixel is not transparent.
    const auto& bmp = *image->representations()[1].bitmap;
    bool ink = false;
    for (int y = 0; y < bmp.height() && !ink; ++y)
      for (int x = 0; x < bmp.width() && !ink; ++x) ink = (bmp.pixel(x, y) >> 24) > 0;
    EXPECT_TRUE(ink) << name;
  }
}

TEST_F(NativeIconsTest, SizesAndFlagsOfTheTableGroups) {
  struct Case {
    const char* name;
    double w, h;
    bool isTemplate;
  } cases[] = {
      {"bookmark", 15, 15, true},
      {"tamsel", 15, 15, false},
      {"claude", 15, 15, false},
      {"theme-moon", 16, 16, true},
      {"submenu-chevron", 13, 13, true},
      {"zoom-maximize", 13, 13, true},
      {"profile-user", 11, 11, true},
      {"selection-check", 10, 10, true},
      {"layout-modern-dark", 234, 86.4, false},
      {"layout-modern-mask", 234, 86.4, true},
  };
  for (auto& c : cases) {
    auto image = NativeIcons::image(c.name);
    ASSERT_TRUE(image) << c.name;
    EXPECT_EQ(image->size(), (ui::Size{c.w, c.h})) << c.name;
    EXPECT_EQ(image->isTemplate(), c.isTemplate) << c.name;
  }
  // A template glyph carries only alpha: every pixel is black at some opacity.
  const auto& bmp = *NativeIcons::image("check")->representations()[0].bitmap;
  for (int y = 0; y < bmp.height(); ++y)
    for (int x = 0; x < bmp.width(); ++x) EXPECT_EQ(bmp.pixel(x, y) & 0x00FFFFFF, 0u);
}

TEST_F(NativeIconsTest, UnknownNamesGiveNothingAndNamesMatchExactly) {
  EXPECT_EQ(NativeIcons::image("Bookmark"), nullptr);
  EXPECT_EQ(NativeIcons::image("no-such-icon"), nullptr);
  EXPECT_EQ(NativeIcons::image(""), nullptr);
  EXPECT_EQ(NativeIcons::image("bookmark "), nullptr);
}

TEST_F(NativeIconsTest, TheCacheReturnsTheSameObjectUntilCleared) {
  auto first = NativeIcons::image("bookmark");
  EXPECT_EQ(NativeIcons::image("bookmark"), first);
  NativeIcons::clearCache();
  auto second = NativeIcons::image("bookmark");
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(first->representations().size(), 3u);  // handed-out images stay valid
}

}  // namespace
}  // namespace tamsel_ui
