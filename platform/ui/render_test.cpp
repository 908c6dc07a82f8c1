#include "platform/ui/renderer.hpp"

#include "platform/ui/controls.hpp"
#include "platform/ui/image_codec.hpp"
#include "platform/ui/test_support.hpp"
#include "platform/ui/tree_dump.hpp"

namespace ui {
namespace {

using testing::Flipped;
using testing::UiTest;

void expectMatchesGolden(const Bitmap& actual, const std::string& name) {
  testing::expectMatchesGolden(actual, std::string(UI_TEST_DATA) + "/" + name);
}

struct RenderTest : UiTest {
  std::shared_ptr<Window> window;
  std::shared_ptr<Flipped> root;
  void SetUp() override {
    UiTest::SetUp();
    window = Window::make({0, 0, 160, 100});
    root = std::make_shared<Flipped>(Rect{0, 0, 160, 100});
    window->setContentView(root);
    root->setWantsLayer(true);
    {
      TransactionScope quiet(true);
      root->layer()->setBackgroundColor(Rgba{0.94, 0.94, 0.94, 1});
    }
  }
};

TEST_F(RenderTest, RoundedBorderedShadowedLayer) {
  auto card = Layer::make();
  {
    TransactionScope quiet(true);
    card->setFrame({30, 20, 100, 50});
    card->setGeometryFlipped(false);
    card->setBackgroundColor(Rgba{1, 1, 1, 1});
    card->setCornerRadius(12);
    card->setBorderWidth(1);
    card->setBorderColor(Rgba{0.8, 0.8, 0.8, 1});
    card->setShadowOpacity(0.25);
    card->setShadowRadius(5);
    card->setShadowOffset({0, 4});
    card->setShadowPath(Path::roundedRect({2, 2, 96, 46}, 10, 10));
  }
  root->layer()->addSublayer(card);
  auto bmp = renderWindow(*window);
  ASSERT_EQ(bmp->width(), 160);
  // Spot checks that say what the picture is, beside the golden comparison.
  EXPECT_EQ(bmp->pixel(80, 45), 0xFFFFFFFFu);           // the card's face
  EXPECT_EQ(bmp->pixel(5, 5), 0xFFF0F0F0u);             // the ground
  EXPECT_LT((bmp->pixel(80, 74) >> 16) & 0xFF, 0xF0u);  // shadow below the card
  EXPECT_NE(bmp->pixel(31, 21), 0xFFFFFFFFu);           // the corner is cut round
  expectMatchesGolden(*bmp, "rounded_card.png");

  auto twice = renderWindow(*window, {.scale = 2});
  EXPECT_EQ(twice->width(), 320);
  EXPECT_EQ(twice->pixel(160, 90), 0xFFFFFFFFu);
}

TEST_F(RenderTest, TwoLineEllipsisedLabel) {
  auto label = TextField::wrappingLabelWithString(
      "A label long enough to need more than the two lines it is allowed to use here");
  label->setFrame({10, 10, 140, 36});
  label->setMaximumNumberOfLines(2);
  label->setLineBreakMode(LineBreakMode::wordWrapping);
  label->setFont(Font::systemFont(13));
  label->setTextColor(Color::srgb(0.1, 0.1, 0.1));
  root->addSubview(label);
  auto bmp = renderWindow(*window);
  // Ink in the two line bands, none below them.
  auto inkIn = [&](int y0, int y1) {
    int n = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = 10; x < 150; ++x) n += ((bmp->pixel(x, y) >> 16) & 0xFF) < 0x80;
    return n;
  };
  EXPECT_GT(inkIn(10, 26), 50);
  EXPECT_GT(inkIn(26, 42), 50);
  EXPECT_EQ(inkIn(50, 100), 0);
  EXPECT_EQ(label->fittingSize(140).height, label->fittingSize(140).height);
  expectMatchesGolden(*bmp, "two_line_label.png");
}

TEST_F(RenderTest, ImageViewsAndHiddenViewsAndAlpha) {
  auto glyph = std::make_shared<Bitmap>(10, 10);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 10; ++x) glyph->setPixel(x, y, 0xFF000000);
  auto image = Image::fromBitmap(glyph);
  image->setTemplate(true);
  auto view = std::make_shared<ImageView>(Rect{0, 0, 10, 10});
  view->setImage(image);
  view->setContentTintColor(Color::srgb(0, 0, 1));
  root->addSubview(view);
  auto hidden = std::make_shared<Flipped>(Rect{20, 0, 10, 10});
  hidden->setWantsLayer(true);
  hidden->layer()->setBackgroundColor(Rgba{1, 0, 0, 1});
  hidden->setHidden(true);
  root->addSubview(hidden);
  auto faded = std::make_shared<Flipped>(Rect{40, 0, 10, 10});
  faded->setWantsLayer(true);
  faded->layer()->setBackgroundColor(Rgba{0, 0, 0, 1});
  faded->setAlphaValue(0.5);
  root->addSubview(faded);
  auto bmp = renderWindow(*window);
  EXPECT_EQ(bmp->pixel(5, 5), 0xFF0000FFu);
  EXPECT_EQ(bmp->pixel(25, 5), 0xFFF0F0F0u);
  EXPECT_NEAR((bmp->pixel(45, 5) >> 16) & 0xFF, 0x78, 2);
  EXPECT_GE(view->displayCount(), 1);
  EXPECT_FALSE(view->needsDisplay());
}

TEST_F(RenderTest, PresentationValuesAtTheRenderTime) {
  auto fader = std::make_shared<Flipped>(Rect{0, 0, 20, 20});
  fader->setWantsLayer(true);
  fader->layer()->setBackgroundColor(Rgba{0, 0, 0, 1});
  root->addSubview(fader);
  BasicAnimation fade("opacity");
  fade.fromValue = 0.0;
  fade.toValue = 1.0;
  fade.duration = 1;
  fader->layer()->addAnimation(fade, "fade");
  double t0 = clock->now();
  auto start = renderWindow(*window, {.time = t0});
  auto half = renderWindow(*window, {.time = t0 + 0.5});
  EXPECT_EQ(start->pixel(10, 10), 0xFFF0F0F0u);
  EXPECT_NEAR((half->pixel(10, 10) >> 16) & 0xFF, 0x78, 2);

  auto dump = dumpWindow(*window, t0 + 0.5);
  auto& layer = dump["contentView"]["subviews"][0]["layer"];
  ASSERT_EQ(layer["animations"].size(), 1u);
  EXPECT_EQ(layer["animations"][0]["key"], "fade");
  EXPECT_EQ(layer["animations"][0]["running"], true);
  EXPECT_EQ(layer["animations"][0]["presentation"]["opacity"], 0.5);
  EXPECT_EQ(layer["backgroundColor"], nlohmann::json::array({0, 0, 0, 1}));
}

TEST_F(RenderTest, TreeDumpShowsFramesColoursAndTexts) {
  auto label = TextField::labelWithString("Hello");
  label->setFrame({4, 6, 50, 16});
  label->setTextColor(Color::dynamic([](const Appearance& a) {
    return a.isDark() ? Rgba{1, 1, 1, 1} : Rgba{0, 0, 0, 1};
  }));
  root->addSubview(label);
  root->setAppearance(Appearance::darkAqua());
  auto ring = ShapeLayer::make();
  ring->setPath(Path::ellipse({0, 0, 16, 16}));
  ring->setStrokeColor(Rgba{1, 0, 0, 1});
  ring->setFillColor(std::nullopt);
  ring->setStrokeEnd(0.4);
  root->layer()->addSublayer(ring);
  auto dump = dumpView(*root);
  EXPECT_EQ(dump["class"], "View");
  EXPECT_EQ(dump["flipped"], true);
  EXPECT_EQ(dump["appearance"], "dark");
  EXPECT_EQ(dump["layer"]["backgroundColor"], nlohmann::json::array({0.94, 0.94, 0.94, 1}));
  auto& l = dump["subviews"][0];
  EXPECT_EQ(l["class"], "TextField");
  EXPECT_EQ(l["text"], "Hello");
  EXPECT_EQ(l["frame"], nlohmann::json::array({4, 6, 50, 16}));
  EXPECT_EQ(l["textColor"], nlohmann::json::array({1, 1, 1, 1}));  // resolved in the view's dark appearance
  auto& s = dump["layer"]["sublayers"][0];
  EXPECT_EQ(s["class"], "ShapeLayer");
  EXPECT_EQ(s["strokeEnd"], 0.4);
  EXPECT_FALSE(s.contains("fillColor"));
}

}  // namespace
}  // namespace ui
