#include "platform/ui/renderer.hpp"

#include <random>
#include <vector>

#include "platform/ui/controls/image_view.hpp"
#include "platform/ui/controls/scroll_view.hpp"
#include "platform/ui/controls/text_field.hpp"
#include "platform/ui/graphics_context.hpp"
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

TEST_F(RenderTest, MaskedCornersRoundOnlyTheCornersListed) {
  // The min-y corners are the top ones of a flipped view's layer.
  auto card = std::make_shared<Flipped>(Rect{20, 20, 60, 40});
  card->setWantsLayer(true);
  {
    TransactionScope quiet(true);
    card->layer()->setBackgroundColor(Rgba{0, 0, 0, 1});
    card->layer()->setCornerRadius(12);
    card->layer()->setMaskedCorners(Path::minXMinYCorner);
    card->layer()->setMasksToBounds(true);
  }
  root->addSubview(card);
  auto bmp = renderWindow(*window);
  EXPECT_EQ(bmp->pixel(21, 21), 0xFFF0F0F0u);  // top left: cut round
  EXPECT_EQ(bmp->pixel(78, 21), 0xFF000000u);  // the other three stay square
  EXPECT_EQ(bmp->pixel(21, 58), 0xFF000000u);
  EXPECT_EQ(bmp->pixel(78, 58), 0xFF000000u);
  EXPECT_EQ(dumpView(*card)["layer"]["maskedCorners"], 1);
  EXPECT_EQ(card->layer()->presentation()->maskedCorners(), Path::minXMinYCorner);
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

TEST_F(RenderTest, AMaskDrawsItsContentsTheWayTheLayerItMasksDoes) {
  // A mask image opaque in its top half only, as a downward arrow's is.
  auto top = std::make_shared<Bitmap>(10, 10);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 10; ++x) top->setPixel(x, y, 0xFF000000);
  auto shape = Layer::make();
  shape->setContents(Image::fromBitmap(top));
  shape->setFrame({0, 0, 10, 10});
  auto glyph = Layer::make();
  {
    TransactionScope quiet(true);
    glyph->setBackgroundColor(Rgba{0, 0, 1, 1});
    glyph->setFrame({0, 0, 10, 10});
  }
  glyph->setMask(shape);
  root->layer()->addSublayer(glyph);
  auto bmp = renderWindow(*window);
  EXPECT_EQ(bmp->pixel(5, 2), 0xFF0000FFu);  // upright in the flipped view
  EXPECT_EQ(bmp->pixel(5, 7), 0xFFF0F0F0u);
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

// A view that fills its bounds with one colour and counts its draws.
class Swatch : public Flipped {
 public:
  Swatch(Rect frame, Rgba color) : Flipped(frame), color_(color) {}
  void draw(GraphicsContext& ctx, const Rect&) override { ctx.fill(bounds(), color_); }

 private:
  Rgba color_;
};

// A scroll view showing 80 points of a 1000-point document, with things
// whose frames lie outside what shows but whose pictures reach into it: the
// cases a renderer that skipped views by their frames alone would lose.
TEST_F(RenderTest, ViewsOutsideTheClipAreSkippedUnlessTheirPictureReachesIn) {
  auto scroll = std::make_shared<ScrollView>(Rect{10, 10, 140, 80});
  root->addSubview(scroll);
  auto document = std::make_shared<Flipped>(Rect{0, 0, 140, 1000});
  document->setWantsLayer(true);
  {
    TransactionScope quiet(true);
    document->layer()->setBackgroundColor(Rgba{1, 1, 1, 1});
  }
  scroll->setDocumentView(document);
  std::vector<std::shared_ptr<Swatch>> stripes;
  for (int y = 0; y < 1000; y += 40) {
    stripes.push_back(std::make_shared<Swatch>(Rect{0, static_cast<double>(y), 20, 20}, Rgba{0.5, 0.5, 0.5, 1}));
    document->addSubview(stripes.back());
  }
  const Rgba red{1, 0, 0, 1}, green{0, 0.6, 0, 1}, orange{1, 0.5, 0, 1}, magenta{1, 0, 1, 1};
  TransactionScope quiet(true);
  // Below the visible part, casting its shadow 50 points up into it.
  auto shadowed = std::make_shared<Flipped>(Rect{30, 490, 40, 30});
  shadowed->setWantsLayer(true);
  shadowed->layer()->setBackgroundColor(Rgba{0, 0, 1, 1});
  shadowed->layer()->setShadowColor(red);
  shadowed->layer()->setShadowOpacity(1);
  shadowed->layer()->setShadowRadius(2);
  shadowed->layer()->setShadowOffset({0, -50});
  document->addSubview(shadowed);
  // Placed far below, moved up into view by its layer's transform.
  auto moved = std::make_shared<Swatch>(Rect{80, 700, 20, 20}, green);
  moved->setWantsLayer(true);
  moved->layer()->setTransform(Transform3D::translation(0, -260));
  document->addSubview(moved);
  // A parent far below with a child that sits up inside the visible part.
  auto parent = std::make_shared<Flipped>(Rect{110, 800, 20, 20});
  parent->addSubview(std::make_shared<Swatch>(Rect{0, -360, 20, 20}, orange));
  document->addSubview(parent);
  // A layer-backed view at the bottom whose sublayer lies far above it.
  auto host = std::make_shared<Flipped>(Rect{50, 950, 20, 20});
  host->setWantsLayer(true);
  auto sublayer = Layer::make();
  sublayer->setFrame({0, -510, 20, 20});
  sublayer->setBackgroundColor(magenta);
  host->layer()->addSublayer(sublayer);
  document->addSubview(host);
  scroll->contentView()->scrollToPoint({0, 400});

  auto bmp = renderWindow(*window);
  // Document point (x, y) shows at window pixel (10 + x, 10 + y - 400).
  auto at = [&](int x, int y) { return bmp->pixel(10 + x, 10 + y - 400); };
  EXPECT_EQ(at(90, 450), 0xFF009900u);       // the transformed view
  EXPECT_EQ(at(120, 450), 0xFFFF8000u);      // the child outside its parent
  EXPECT_EQ(at(60, 450), 0xFFFF00FFu);       // the sublayer outside its view
  EXPECT_EQ(at(40, 455), 0xFFFF0000u);       // the shadow
  EXPECT_NE(at(40, 474), 0xFFFFFFFFu);       // its blurred edge
  EXPECT_EQ(at(10, 450), 0xFF808080u);       // a stripe in view
  EXPECT_EQ(bmp->pixel(5, 5), 0xFFF0F0F0u);  // outside the scroll view

  // The stripes that show were asked to draw; those away from the visible
  // part (by more than the pixel kept for anti-aliasing) were not.
  for (auto& stripe : stripes) {
    Rect f = stripe->frame();
    if (f.maxY() > 400 && f.minY() < 480) {
      EXPECT_GT(stripe->displayCount(), 0) << "stripe at " << f.minY();
    } else if (f.maxY() < 399 || f.minY() > 481) {
      EXPECT_EQ(stripe->displayCount(), 0) << "stripe at " << f.minY();
    }
  }

  // What shows is exactly what the whole document draws there.
  auto whole = renderView(*document);
  int differing = 0;
  for (int y = 400; y < 480; ++y)
    for (int x = 0; x < 140; ++x) differing += at(x, y) != whole->pixel(x, y);
  EXPECT_EQ(differing, 0);
}

// The blur as first written: one line at a time, zeros beyond the ends, a
// rounded division for every pixel. The renderer's must match it exactly.
void referenceBlur(std::vector<unsigned char>& pixels, int width, int height, int stride, double sigma) {
  if (sigma <= 0.3) return;
  int radius = std::max(1, static_cast<int>(std::lround(std::sqrt(4 * sigma * sigma + 1))) / 2);
  int window = 2 * radius + 1;
  auto line = [&](int start, int count, int step) {
    std::vector<unsigned char> out(count);
    auto at = [&](int i) { return i < 0 || i >= count ? 0 : pixels[start + i * step]; };
    for (int i = 0; i < count; ++i) {
      int sum = 0;
      for (int k = i - radius; k <= i + radius; ++k) sum += at(k);
      out[i] = static_cast<unsigned char>((sum + window / 2) / window);
    }
    for (int i = 0; i < count; ++i) pixels[start + i * step] = out[i];
  };
  for (int pass = 0; pass < 3; ++pass) {
    for (int y = 0; y < height; ++y) line(y * stride, width, 1);
    for (int x = 0; x < width; ++x) line(x, height, stride);
  }
}

TEST(BoxBlur, MatchesTheStraightforwardBlurExactly) {
  struct Case {
    int width, height, stride;
    double sigma;
  };
  // Images smaller than the box, padded rows, no blur at all, a wide blur.
  const Case cases[] = {{1, 1, 4, 2},     {7, 3, 8, 5},      {40, 30, 48, 1.2},
                        {64, 64, 64, 12}, {33, 50, 40, 0.3}, {120, 90, 128, 6.5}};
  std::mt19937 random(7);
  for (const Case& c : cases) {
    std::vector<unsigned char> pixels(static_cast<size_t>(c.stride) * c.height);
    for (auto& p : pixels) p = static_cast<unsigned char>(random());
    // A block of identical rows and a solid square, as shadows have.
    for (int y = c.height / 4; y < c.height / 2; ++y)
      for (int x = 0; x < c.width; ++x) pixels[y * c.stride + x] = pixels[(c.height / 4) * c.stride + x];
    for (int y = c.height / 2; y < c.height * 3 / 4; ++y)
      for (int x = c.width / 4; x < c.width * 3 / 4; ++x) pixels[y * c.stride + x] = 255;
    auto expected = pixels;
    referenceBlur(expected, c.width, c.height, c.stride, c.sigma);
    boxBlurAlpha(pixels.data(), c.width, c.height, c.stride, c.sigma);
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x)
        ASSERT_EQ(pixels[y * c.stride + x], expected[y * c.stride + x])
            << c.width << "x" << c.height << " sigma " << c.sigma << " at " << x << "," << y;
  }
}

}  // namespace
}  // namespace ui
