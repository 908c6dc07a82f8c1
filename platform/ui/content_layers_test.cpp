#include "platform/ui/content_layers.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "platform/ui/renderer.hpp"
#include "platform/ui/test_support.hpp"
#include "platform/ui/tree_dump.hpp"

namespace ui {
namespace {

using testing::Flipped;
using testing::UiTest;

struct ContentLayers : UiTest {
  std::shared_ptr<Window> window;
  std::shared_ptr<Flipped> root;
  void SetUp() override {
    UiTest::SetUp();
    window = Window::make({0, 0, 120, 40});
    root = std::make_shared<Flipped>(Rect{0, 0, 120, 40});
    window->setContentView(root);
    root->setWantsLayer(true);
  }
  // The columns of a rendered row that are not the white ground.
  std::vector<int> inkedColumns(const Bitmap& b, int fromY, int toY) {
    std::vector<int> columns;
    for (int x = 0; x < b.width(); ++x)
      for (int y = fromY; y < toY; ++y)
        if (b.pixel(x, y) != 0xFFFFFFFFu) {
          columns.push_back(x);
          break;
        }
    return columns;
  }
};

TEST_F(ContentLayers, TextIsDrawnInItsColourFromTheTopAndAlignedInTheBounds) {
  auto text = TextLayer::make();
  {
    TransactionScope quiet(true);
    text->setFrame({0, 10, 120, 20});
    text->setString("Split");
    text->setFont(Font::systemFont(14, FontWeight::medium));
    text->setFontSize(14);
    text->setForegroundColor(Rgba{1, 0, 0, 1});
  }
  root->layer()->addSublayer(text);
  RenderOptions white{.background = Rgba{1, 1, 1, 1}};
  auto left = inkedColumns(*renderWindow(*window, white), 0, 40);
  ASSERT_FALSE(left.empty());
  EXPECT_LT(left.front(), 4);

  text->setAlignmentMode(TextAlignment::center);
  auto picture = renderWindow(*window, white);
  auto centred = inkedColumns(*picture, 0, 40);
  ASSERT_FALSE(centred.empty());
  EXPECT_NEAR((centred.front() + centred.back()) / 2.0, 60, 2);
  // Nothing above the layer's top edge; the ink is red.
  EXPECT_TRUE(inkedColumns(*picture, 0, 10).empty());
  bool red = false;
  for (int x = 0; x < picture->width(); ++x)
    for (int y = 10; y < 30; ++y)
      if (picture->pixel(x, y) == 0xFFFF0000u) red = true;
  EXPECT_TRUE(red);

  text->setContentsScale(2);
  auto dumped = dumpLayer(*text);
  EXPECT_EQ(dumped["class"], "TextLayer");
  EXPECT_EQ(dumped["string"], "Split");
  EXPECT_EQ(dumped["font"]["size"], 14);
  EXPECT_EQ(dumped["contentsScale"], 2);
  EXPECT_EQ(dumped["foregroundColor"], nlohmann::json::parse("[1,0,0,1]"));
}

TEST_F(ContentLayers, AGradientMaskRevealsWhereItsColoursAreOpaque) {
  auto block = Layer::make();
  auto gradient = GradientLayer::make();
  {
    TransactionScope quiet(true);
    block->setFrame({0, 0, 120, 40});
    block->setBackgroundColor(Rgba{0, 0, 1, 1});
    gradient->setFrame({0, 0, 120, 40});
    gradient->setColors({Rgba{0, 0, 0, 0}, Rgba{0, 0, 0, 1}, Rgba{0, 0, 0, 1}, Rgba{0, 0, 0, 0}});
    gradient->setLocations({0, 0.4, 0.6, 1});
    gradient->setStartPoint({0, 0.5});
    gradient->setEndPoint({1, 0.5});
    block->setMask(gradient);
  }
  root->layer()->addSublayer(block);
  auto picture = renderWindow(*window, {.background = Rgba{1, 1, 1, 1}});
  EXPECT_GT((picture->pixel(0, 20) >> 16) & 0xFF, 0xF0u);    // clear at the start
  EXPECT_EQ(picture->pixel(60, 20), 0xFF0000FFu);            // opaque between 0.4 and 0.6
  EXPECT_GT((picture->pixel(119, 20) >> 16) & 0xFF, 0xF0u);  // nearly clear at the end
  uint32_t between = picture->pixel(24, 20);                 // half way up the ramp
  EXPECT_GT(between & 0xFF, 0x70u);
  EXPECT_LT((between >> 16) & 0xFF, 0xA0u);

  auto dumped = dumpLayer(*block)["mask"];
  EXPECT_EQ(dumped["class"], "GradientLayer");
  EXPECT_EQ(dumped["locations"], nlohmann::json::parse("[0,0.4,0.6,1]"));
  EXPECT_EQ(dumped["startPoint"], nlohmann::json::parse("[0,0.5]"));
  EXPECT_EQ(dumped["colors"].size(), 4u);
}

TEST_F(ContentLayers, AMovingMaskIsDrawnWhereItsAnimationHasIt) {
  auto block = Layer::make();
  auto gradient = GradientLayer::make();
  {
    TransactionScope quiet(true);
    block->setFrame({0, 0, 120, 40});
    block->setBackgroundColor(Rgba{0, 0, 1, 1});
    gradient->setBounds({0, 0, 40, 40});
    gradient->setPosition({20, 20});
    gradient->setColors({Rgba{0, 0, 0, 1}, Rgba{0, 0, 0, 1}});
    block->setMask(gradient);
  }
  root->layer()->addSublayer(block);
  BasicAnimation sweep("position.x");
  sweep.fromValue = 20.0;
  sweep.toValue = 100.0;
  sweep.duration = 4;
  sweep.repeatCount = Animation::infinity;
  gradient->addAnimation(sweep, "sweep");
  advance(2);
  auto picture = renderWindow(*window, {.background = Rgba{1, 1, 1, 1}});
  EXPECT_EQ(picture->pixel(10, 20), 0xFFFFFFFFu);
  EXPECT_EQ(picture->pixel(60, 20), 0xFF0000FFu);
}

struct Watching : Flipped {
  using Flipped::Flipped;
  int changes = 0;
  void viewDidChangeBackingProperties() override { ++changes; }
};

TEST_F(ContentLayers, ABackingScaleChangeReachesEveryViewOnce) {
  auto outer = std::make_shared<Watching>(Rect{0, 0, 120, 40});
  auto inner = std::make_shared<Watching>(Rect{0, 0, 10, 10});
  outer->addSubview(inner);
  window->setContentView(outer);
  window->setBackingScaleFactor(2);
  EXPECT_EQ(outer->changes, 1);
  EXPECT_EQ(inner->changes, 1);
  window->setBackingScaleFactor(2);  // unchanged: no call
  EXPECT_EQ(inner->changes, 1);
  window->setBackingScaleFactor(1);
  EXPECT_EQ(inner->changes, 2);
}

}  // namespace
}  // namespace ui
