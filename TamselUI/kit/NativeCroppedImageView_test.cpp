#include "TamselUI/kit/NativeCroppedImageView.hpp"

#include <set>

#include "TamselUI/kit/NativeControls_test_support.hpp"
#include "TamselUI/kit/NativeIcons.hpp"
#include "TamselUI/kit/NativePalette.hpp"

namespace tamsel_ui {
namespace {

using testing::KitTest;

constexpr std::uint32_t kRed = 0xFFFF0000, kGreen = 0xFF00FF00, kBlue = 0xFF0000FF;

// A picture in horizontal or vertical bands of colour, top or left first.
ui::ImagePtr bands(int width, int height, bool vertical, std::vector<std::pair<int, std::uint32_t>> runs) {
  auto bitmap = std::make_shared<ui::Bitmap>(width, height);
  int at = 0;
  for (auto& [n, colour] : runs) {
    for (int i = at; i < at + n; ++i)
      for (int j = 0; j < (vertical ? height : width); ++j)
        vertical ? bitmap->setPixel(i, j, colour) : bitmap->setPixel(j, i, colour);
    at += n;
  }
  return ui::Image::fromBitmap(bitmap);
}

struct CroppedImageTest : KitTest {
  std::shared_ptr<NativeCroppedImageView> view(ui::Rect frame) {
    auto v = NativeCroppedImageView::make(frame);
    root->addSubview(v);
    v->layout();
    return v;
  }
  // The colours seen in a rectangle of a render.
  static std::set<std::uint32_t> colours(const ui::Bitmap& b, const ui::Rect& r) {
    std::set<std::uint32_t> out;
    for (int y = static_cast<int>(r.minY()); y < static_cast<int>(r.maxY()); ++y)
      for (int x = static_cast<int>(r.minX()); x < static_cast<int>(r.maxX()); ++x) out.insert(b.pixel(x, y));
    return out;
  }
};

TEST_F(CroppedImageTest, PicturesFillTheViewCentredAcrossAndTopAligned) {
  // Wider: 120 × 40 into 60 × 40 loses 30 on each side, leaving the green middle.
  auto wide = view({{10, 10}, {60, 40}});
  wide->update(bands(120, 40, true, {{30, kRed}, {60, kGreen}, {30, kBlue}}), NativeIcons::image("world"));
  // Taller: 60 × 80 into 60 × 40 keeps the red top half.
  auto tall = view({{80, 10}, {60, 40}});
  tall->update(bands(60, 80, false, {{40, kRed}, {40, kBlue}}), nullptr);
  // Same proportions: the whole picture, scaled.
  auto same = view({{150, 10}, {40, 40}});
  same->update(bands(20, 20, false, {{10, kGreen}, {10, kBlue}}), nullptr);
  EXPECT_TRUE(wide->fallback()->isHidden());

  auto frame = render();
  EXPECT_EQ(colours(*frame, {{10, 10}, {60, 40}}), std::set<std::uint32_t>{kGreen});
  EXPECT_EQ(colours(*frame, {{80, 10}, {60, 40}}), std::set<std::uint32_t>{kRed});
  // Scaling blends the edges; inside them the two halves are plain.
  EXPECT_EQ(colours(*frame, {{152, 12}, {36, 14}}), std::set<std::uint32_t>{kGreen});
  EXPECT_EQ(colours(*frame, {{152, 34}, {36, 14}}), std::set<std::uint32_t>{kBlue});
  expectGolden(*frame, "native_cropped_image.png");
}

TEST_F(CroppedImageTest, WithoutAPictureTheFallbackShowsCentredAndMuted) {
  auto v = view({{20, 20}, {100, 60}});
  v->update(nullptr, NativeIcons::image("world"));
  EXPECT_FALSE(v->fallback()->isHidden());
  EXPECT_EQ(v->fallback()->frame(), (ui::Rect{{38, 18}, {24, 24}}));
  EXPECT_FALSE(v->fallback()->isAccessibilityElement());
  ASSERT_TRUE(v->fallback()->contentTintColor());
  EXPECT_EQ(v->fallback()->contentTintColor()->cgColor(), tamselMuted().cgColor());
  auto frame = render();
  EXPECT_EQ(ink(*frame, {{20, 20}, {100, 60}}), ink(*frame, {{58, 38}, {24, 24}}));
  EXPECT_GT(ink(*frame, {{58, 38}, {24, 24}}), 0);
  expectGolden(*frame, "native_cropped_image_fallback.png");

  // A picture of zero size draws nothing, and the fallback stays hidden.
  v->update(std::make_shared<ui::Image>(ui::Size{0, 10}), NativeIcons::image("world"));
  EXPECT_TRUE(v->fallback()->isHidden());
  EXPECT_EQ(ink(*render(), {{20, 20}, {100, 60}}), 0);
}

TEST_F(CroppedImageTest, TheSamePictureAgainAsksForNoRedraw) {
  auto v = view({{0, 0}, {40, 40}});
  auto picture = bands(10, 10, false, {{10, kRed}});
  v->update(picture, nullptr);
  render();
  ASSERT_FALSE(v->needsDisplay());
  v->update(picture, NativeIcons::image("world"));
  EXPECT_FALSE(v->needsDisplay());
  EXPECT_TRUE(v->fallback()->isHidden());
  EXPECT_EQ(v->fallback()->image(), NativeIcons::image("world"));
  v->update(bands(10, 10, false, {{10, kRed}}), nullptr);
  EXPECT_TRUE(v->needsDisplay());
  v->update(nullptr, nullptr);
  EXPECT_FALSE(v->fallback()->isHidden());
}

}  // namespace
}  // namespace tamsel_ui
