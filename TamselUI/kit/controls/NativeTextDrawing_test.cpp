#include "TamselUI/kit/controls/NativeTextDrawing.hpp"

#include <gtest/gtest.h>

#include "TamselUI/kit/NativeControls_test_support.hpp"
#include "TamselUI/kit/NativePalette.hpp"
#include "platform/ui/graphics_context.hpp"

namespace tamsel_ui {
namespace {

using testing::KitTest;

struct TextView : ui::testing::Flipped {
  using Flipped::Flipped;
  std::string text;
  bool fades = false;
  ui::Rect box;
  void draw(ui::GraphicsContext&, const ui::Rect&) override {
    drawNativeText(text, box, ui::Font::systemFont(13), ui::Color::black(), ui::TextAlignment::left, fades);
  }
};

struct NativeTextTest : KitTest {
  std::shared_ptr<TextView> view = std::make_shared<TextView>(ui::Rect{0, 0, 200, 40});
  void SetUp() override {
    KitTest::SetUp();
    openWindow({200, 40});
    root->addSubview(view);
  }
  std::shared_ptr<ui::Bitmap> draw(std::string text, ui::Rect box, bool fades) {
    view->text = std::move(text);
    view->box = box;
    view->fades = fades;
    return render();
  }
  // Darkest ink (0 white … 1 black) in one column of the render.
  static double columnInk(const ui::Bitmap& b, int x) {
    double darkest = 0;
    for (int y = 0; y < b.height(); ++y) darkest = std::max(darkest, 1 - channel(b.pixel(x, y), 16));
    return darkest;
  }
};

constexpr const char* kLongLine = "Downloads, bookmarks and every history entry";

TEST_F(NativeTextTest, AnOverlongLineEndsInAnEllipsisOrAFade) {
  ui::Rect box{10, 10, 150, 20};
  auto ellipsis = draw(kLongLine, box, false);
  expectGolden(*ellipsis, "native_text_ellipsis.png");
  auto faded = draw(kLongLine, box, true);
  expectGolden(*faded, "native_text_fade.png");
  // Nothing past the box either way.
  EXPECT_EQ(ink(*ellipsis, {161, 0, 39, 40}), 0);
  EXPECT_EQ(ink(*faded, {161, 0, 39, 40}), 0);
  // The fade starts at 82 % of the width: full ink before it, almost none at the edge.
  double before = 0, edge = 0;
  for (int x = 10; x < 10 + 0.8 * 150; ++x) before = std::max(before, columnInk(*faded, x));
  for (int x = 158; x < 160; ++x) edge = std::max(edge, columnInk(*faded, x));
  EXPECT_GT(before, 0.9);
  EXPECT_LT(edge, 0.15);
  // The ellipsed line keeps full-strength ink up to its last glyphs.
  double tail = 0;
  for (int x = 140; x < 160; ++x) tail = std::max(tail, columnInk(*ellipsis, x));
  EXPECT_GT(tail, 0.6);
}

bool samePixels(const ui::Bitmap& a, const ui::Bitmap& b) {
  return a.width() == b.width() && a.height() == b.height() &&
         std::equal(a.data(), a.data() + a.width() * a.height(), b.data());
}

TEST_F(NativeTextTest, ALineThatFitsDrawsUnchangedCentredAtItsMeasuredHeight) {
  auto plain = draw("Fits", {10, 0, 150, 40}, false);
  auto faded = draw("Fits", {10, 0, 150, 40}, true);
  EXPECT_GT(ink(*plain, {0, 0, 200, 40}), 20);
  EXPECT_TRUE(samePixels(*plain, *faded));
  // A rectangle twice as tall with the same middle draws the very same line.
  auto tight = draw("Fits", {10, 10, 150, 20}, false);
  EXPECT_TRUE(samePixels(*plain, *tight));
  // No width, nothing drawn.
  EXPECT_EQ(ink(*draw(kLongLine, {10, 10, 0, 20}, false), {0, 0, 200, 40}), 0);
}

TEST(NativeLabel, WrapsByWordsInTheForegroundColour) {
  auto label = nativeLabel("Hello there");
  EXPECT_EQ(label->stringValue(), "Hello there");
  EXPECT_EQ(label->font(), ui::Font::systemFont(13, ui::FontWeight::regular));
  EXPECT_TRUE(label->textColor().identical(tamselForeground()));
  EXPECT_FALSE(label->isSelectable());
  EXPECT_FALSE(label->isEditable());
  EXPECT_EQ(label->lineBreakMode(), ui::LineBreakMode::wordWrapping);
  EXPECT_EQ(label->maximumNumberOfLines(), 0);
  EXPECT_EQ(nativeLabel("Bold", 15, ui::FontWeight::semibold)->font(),
            ui::Font::systemFont(15, ui::FontWeight::semibold));
}

// Hex colours

}  // namespace
}  // namespace tamsel_ui
