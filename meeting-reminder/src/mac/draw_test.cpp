// The card bitmap: sizes, the colours that matter, the close button that
// follows the pointer, the detail cut short inside its box, the baseline
// and pixel rules, and golden images of the four looks.

#include "meeting-reminder/src/mac/draw.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/ui/test_support.hpp"
#include "platform/ui/text_layout.hpp"

namespace meeting_reminder {
namespace {

Card card_for(std::string provider, std::string title = "Stand-up") {
  api::Meeting m{"p", "e", std::move(title), 1'000'000, std::nullopt, "https://meet.example/a", std::move(provider)};
  return Card::make(m, "09:30");
}

const ui::Bitmap& bitmap_of(const ui::ImagePtr& image) { return *image->representations().front().bitmap; }

// The un-premultiplied colour at a point (in points) as RRGGBB, and its alpha.
std::uint32_t rgb_at(const ui::Bitmap& b, double x, double y, double scale) {
  const std::uint32_t p = b.pixel(static_cast<int>(x * scale), static_cast<int>(y * scale));
  const std::uint32_t a = p >> 24;
  if (a == 0) return 0;
  auto channel = [&](int shift) { return static_cast<std::uint32_t>(std::lround(((p >> shift) & 0xFF) * 255.0 / a)); };
  return channel(16) << 16 | channel(8) << 8 | channel(0);
}
std::uint32_t alpha_at(const ui::Bitmap& b, double x, double y, double scale) {
  return b.pixel(static_cast<int>(x * scale), static_cast<int>(y * scale)) >> 24;
}

class CardDrawing : public ui::testing::UiTest {
 protected:
  Painter painter = Painter::make_default();
};

TEST_F(CardDrawing, ImageSizeFollowsTheScale) {
  const Card card = card_for("zoom");
  for (auto [scale, w, h] : {std::tuple{2.0, 760, 306}, {1.0, 380, 153}, {1.5, 570, 230}, {3.0, 1140, 459}}) {
    auto image = painter.paint(card, painter.layout(card), Hit::None, scale);
    ASSERT_TRUE(image);
    EXPECT_EQ(bitmap_of(image).width(), w) << scale;
    EXPECT_EQ(bitmap_of(image).height(), h) << scale;
    EXPECT_EQ(image->size().width, 380);
  }
  EXPECT_FALSE(painter.paint(card, painter.layout(card), Hit::None, 0));
}

TEST_F(CardDrawing, BodyButtonAndCloseButtonColours) {
  const Card card = card_for("google-meet");
  const Layout l = painter.layout(card);
  for (double scale : {1.0, 2.0}) {
    auto plain = painter.paint(card, l, Hit::None, scale);
    auto on_card = painter.paint(card, l, Hit::Card, scale);
    auto on_button = painter.paint(card, l, Hit::JoinButton, scale);
    const double bx = l.join_button.x0 + 4, by = (l.join_button.y0 + l.join_button.y1) / 2;
    EXPECT_EQ(rgb_at(bitmap_of(plain), 200, 120, scale), 0x1A1A1Au) << scale;
    EXPECT_EQ(alpha_at(bitmap_of(plain), 200, 120, scale), 255u);
    EXPECT_EQ(rgb_at(bitmap_of(plain), bx, by, scale), 0xFFFFFFu);
    EXPECT_EQ(rgb_at(bitmap_of(on_card), bx, by, scale), 0xFFFFFFu);
    EXPECT_EQ(rgb_at(bitmap_of(on_button), bx, by, scale), 0xE6E6E6u);
    // Below the card only its shadow, never opaque.
    EXPECT_GT(alpha_at(bitmap_of(plain), 190, 132, scale), 0u);
    EXPECT_LT(alpha_at(bitmap_of(plain), 190, 132, scale), 110u);
    // The close button's white disc only while the pointer is over the card.
    EXPECT_EQ(rgb_at(bitmap_of(on_card), 355, 13, scale), 0xFFFFFFu);
    EXPECT_EQ(rgb_at(bitmap_of(on_button), 355, 13, scale), 0xFFFFFFu);
    EXPECT_NE(rgb_at(bitmap_of(plain), 355, 13, scale), 0xFFFFFFu);
    EXPECT_LT(rgb_at(bitmap_of(on_card), 355, 21, scale) & 0xFF, 0x20u);  // the black cross at its centre
  }
}

TEST_F(CardDrawing, JoinButtonStartsAfterTheIconAndFitsItsTitle) {
  const double w = ui::TextLayout("Join and record", painter.button().font, ui::Color::labelColor()).usedWidth();
  for (auto [provider, start] :
       {std::pair{"google-meet", 69.0f}, {"zoom", 69.0f}, {"teams", 69.0f}, {"lumenroom", 67.0f}, {"Zoom", 67.0f}}) {
    const Layout l = painter.layout(card_for(provider));
    EXPECT_EQ(l.join_button.x0, start) << provider;
    EXPECT_EQ(l.join_button.x1 - l.join_button.x0, std::ceil(static_cast<float>(w) + 43)) << provider;
  }
}

TEST_F(CardDrawing, ALongDetailIsCutShortBeforeTheBoxEnd) {
  const Card card = card_for("zoom", std::string(40, 'W') + " quarterly planning with everyone");
  const Layout l = painter.layout(card);
  auto image = painter.paint(card, l, Hit::None, 2);
  const auto& b = bitmap_of(image);
  // Detail grey appears near the box's end and never at or past x 343.
  bool near_end = false;
  for (double y = l.detail.y0; y < l.detail.y1; y += 0.5) {
    for (double x = 343; x < 356; x += 0.5) EXPECT_EQ(rgb_at(b, x, y, 2), 0x1A1A1Au) << x << "," << y;
    for (double x = 320; x < 343; x += 0.5) near_end |= rgb_at(b, x, y, 2) != 0x1A1A1Au;
  }
  EXPECT_TRUE(near_end);
  ui::TextLayoutOptions options;
  options.width = l.detail.x1 - l.detail.x0;
  options.maximumNumberOfLines = 1;
  options.lineBreakMode = ui::LineBreakMode::truncatingTail;
  EXPECT_TRUE(ui::TextLayout(card.detail, painter.detail().font, ui::Color::labelColor(), options).isEllipsized());
}

TEST_F(CardDrawing, BaselineAndPixelRules) {
  // baseline = y0 + a + floor(h − a − d, at 1/128) / 2
  EXPECT_DOUBLE_EQ(draw::baseline(33, 18.2, 13.5, 3.5), 47.0);
  EXPECT_DOUBLE_EQ(draw::baseline(0, 13, 8, 2), 9.5);
  EXPECT_DOUBLE_EQ(draw::baseline(0, 13, 12.5, 3), 11);  // a negative remainder rounds down
  // Within 1/256 of a whole point counts as that point, not the one below.
  EXPECT_DOUBLE_EQ(draw::baseline(0, 10, 6, 3 + 1e-5), 6.5);
  const Rect r{20, 16, 360, 128.2f};
  EXPECT_EQ(draw::to_pixels(r, 2), (Rect{20, 16, 360, 128}));
  EXPECT_EQ(draw::to_pixels(r, 1), (Rect{20, 16, 360, 128}));
  EXPECT_EQ(draw::to_pixels({0.25f, 0.75f, 1.25f, -0.25f}, 2), (Rect{0.5f, 1, 1.5f, -0.5f}));
  // Fonts carry half-point metrics.
  for (const auto* f : {&painter.heading(), &painter.detail(), &painter.button()}) {
    EXPECT_EQ(f->ascent * 2, std::round(f->ascent * 2));
    EXPECT_EQ(f->descent * 2, std::round(f->descent * 2));
  }
}

TEST_F(CardDrawing, LooksMatchTheirGoldenImages) {
  const std::string data = MEETING_REMINDER_TEST_DATA;
  struct Case {
    const char* file;
    Card card;
    Hit hover;
  } cases[] = {
      {"card_logo.png", card_for("google-meet"), Hit::None},
      {"card_generic.png", card_for("lumenroom", "Design review"), Hit::None},
      {"card_hovered.png", card_for("teams", "Planning"), Hit::JoinButton},
      {"card_truncated.png", card_for("zoom", "A very long meeting title that goes on and on past the box"), Hit::None},
  };
  for (const auto& c : cases) {
    auto image = painter.paint(c.card, painter.layout(c.card), c.hover, 2);
    ASSERT_TRUE(image);
    ui::testing::expectMatchesGolden(bitmap_of(image), data + "/" + c.file);
  }
}

}  // namespace
}  // namespace meeting_reminder
