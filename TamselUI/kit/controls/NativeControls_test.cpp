#include "TamselUI/kit/controls/NativeChevron.hpp"
#include "TamselUI/kit/controls/NativeHexColor.hpp"
#include "TamselUI/kit/controls/NativeLoaderSpinner.hpp"
#include "TamselUI/kit/controls/NativeMenuPanel.hpp"
#include "TamselUI/kit/controls/NativeProfileColorSlider.hpp"
#include "TamselUI/kit/controls/NativeScale.hpp"
#include "TamselUI/kit/controls/NativeSwitch.hpp"
#include "TamselUI/kit/controls/NativeTextDrawing.hpp"

#include <gtest/gtest.h>

#include <cmath>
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

// NativeScale

struct NativeScaleTest : KitTest {
  std::shared_ptr<NativeFlippedView> view = std::make_shared<NativeFlippedView>(ui::Rect{10, 10, 100, 40});
  void SetUp() override {
    KitTest::SetUp();
    view->setWantsLayer(true);
    root->addSubview(view);
  }
  std::shared_ptr<const ui::BasicAnimation> scaleAnimation() {
    return std::dynamic_pointer_cast<const ui::BasicAnimation>(view->layer()->animation("nativeScale"));
  }
};

TEST_F(NativeScaleTest, ScalingANeverScaledViewToOneRecordsNothing) {
  NativeScale::set(*view, 1, 0.1, nativeStandardCurve());
  EXPECT_TRUE(view->layer()->animationKeys().empty());
  auto bare = std::make_shared<NativeFlippedView>();  // no layer: ignored
  NativeScale::set(*bare, 0.5, 0.1, nativeStandardCurve());
  EXPECT_FALSE(bare->layer());
}

TEST_F(NativeScaleTest, ASecondCallStartsFromThePresentationAndTheReturnToOneIsRemoved) {
  NativeScale::set(*view, 0.5, 1, ui::TimingFunction::linear());
  auto shrink = scaleAnimation();
  ASSERT_TRUE(shrink);
  EXPECT_EQ(shrink->fillMode, ui::FillMode::forwards);
  EXPECT_FALSE(shrink->removedOnCompletion);
  EXPECT_TRUE(view->layer()->transform().isIdentity());  // the model never changes
  advance(0.5);
  ui::Transform3D halfway = view->layer()->presentation()->transform();
  EXPECT_NEAR(halfway.m11, 0.75, 1e-9);
  NativeScale::set(*view, 1, 1, ui::TimingFunction::linear());
  auto back = scaleAnimation();
  ASSERT_TRUE(back && back->fromValue);
  EXPECT_EQ(ui::toJson(*back->fromValue), ui::toJson(halfway));
  // At its start, what shows is where the shrink had got to: no jump.
  auto dump = ui::dumpView(*view);
  EXPECT_EQ(dump["layer"]["animations"][0]["presentation"]["transform"], ui::toJson(halfway));
  EXPECT_TRUE(back->removedOnCompletion);
  advance(1.01);
  EXPECT_TRUE(view->layer()->animationKeys().empty());
}

TEST_F(NativeScaleTest, ReduceMotionRemovesTheAnimation) {
  NativeScale::set(*view, 0.5, 1, nativeStandardCurve());
  ASSERT_TRUE(scaleAnimation());
  ui::Application::shared().setAccessibilityDisplayShouldReduceMotion(true);
  NativeScale::set(*view, 0.5, 1, nativeStandardCurve());
  EXPECT_TRUE(view->layer()->animationKeys().empty());
  EXPECT_TRUE(view->layer()->presentation()->transform().isIdentity());
}

TEST_F(NativeScaleTest, AnOffCentreAnchorStillScalesAboutTheVisualCentre) {
  view->layer()->setAnchorPoint({0, 0});
  NativeScale::set(*view, 0.5, 1, nativeStandardCurve());
  auto to = std::get<ui::Transform3D>(*scaleAnimation()->toValue);
  // Relative to the anchor (the top left), the centre is (50, 20).
  EXPECT_EQ(to.apply({50, 20}), (ui::Point{50, 20}));
  EXPECT_EQ(to.apply({0, 0}), (ui::Point{25, 10}));
  view->layer()->setAnchorPoint({0.5, 0.5});
  NativeScale::set(*view, 0.5, 1, nativeStandardCurve());
  EXPECT_EQ(std::get<ui::Transform3D>(*scaleAnimation()->toValue), ui::Transform3D::scale(0.5, 0.5, 1));
}

// Text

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

TEST(NativeHexColor, OnlyAHashAndSixDigitsConvert) {
  struct Case {
    const char* text;
    std::optional<ui::Rgba> expected;
  } cases[] = {
      {"#1A2b3C", ui::Rgba{26 / 255.0, 43 / 255.0, 60 / 255.0, 1}},
      {"#000000", ui::Rgba{0, 0, 0, 1}},
      {"#ffffff", ui::Rgba{1, 1, 1, 1}},
      {"#+00aFF", ui::Rgba{0, 10 / 255.0, 1, 1}},  // a leading sign, as the number reader allows
      {"1A2b3C", std::nullopt},
      {"#1A2b3", std::nullopt},
      {"#1A2b3C0", std::nullopt},
      {"#GGGGGG", std::nullopt},
      {"#1A2b3 ", std::nullopt},
      {"#-1A2b3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto color = colorWithHex(c.text);
    ASSERT_EQ(color.has_value(), c.expected.has_value()) << c.text;
    if (color) {
      EXPECT_FALSE(color->isDynamic()) << c.text;
      EXPECT_EQ(rgba(color->cgColor()), rgba(*c.expected)) << c.text;
    }
  }
}

// Switch

struct NativeSwitchTest : KitTest {
  std::shared_ptr<NativeSwitch> view = std::make_shared<NativeSwitch>();
  void SetUp() override {
    KitTest::SetUp();
    root->addSubview(view);
    window->layoutIfNeeded();
  }
  json thumb() { return ui::dumpLayer(*view->thumb()); }
  json track() { return ui::dumpLayer(*view->track()); }
  void settle() { advance(1); }
  static std::vector<std::string> keys(const json& layer) {
    std::vector<std::string> out;
    for (auto& a : layer.value("animations", json::array())) out.push_back(a["key"]);
    return out;
  }
};

TEST_F(NativeSwitchTest, TheFirstValueJumpsALaterChangeInAWindowAnimates) {
  EXPECT_TRUE(view->track()->sublayers().size() == 1);
  view->set(true, NativeSwitch::Style::settings);
  EXPECT_TRUE(keys(thumb()).empty());
  EXPECT_TRUE(keys(track()).empty());
  EXPECT_EQ(thumb()["frame"], json::array({14, 2, 24, 16}));  // 2 + 12 from the left, 2 from the right
  view->set(false, NativeSwitch::Style::settings);
  json t = thumb();
  ASSERT_EQ(keys(t), (std::vector<std::string>{"position"}));
  EXPECT_EQ(t["animations"][0]["duration"], 0.2);
  EXPECT_EQ(t["frame"], json::array({2, 2, 24, 16}));
  json tr = track();
  ASSERT_EQ(keys(tr), (std::vector<std::string>{"backgroundColor"}));
  EXPECT_EQ(tr["animations"][0]["duration"], 0.2);
  settle();
  // The same value and style again: nothing at all.
  view->set(false, NativeSwitch::Style::settings);
  EXPECT_TRUE(keys(thumb()).empty());
  EXPECT_TRUE(keys(track()).empty());
}

TEST_F(NativeSwitchTest, AStyleChangeAndReducedMotionJump) {
  view->set(true, NativeSwitch::Style::settings);
  view->set(false, NativeSwitch::Style::menu);
  EXPECT_TRUE(keys(thumb()).empty());
  EXPECT_EQ(thumb()["frame"], json::array({2, 2, 10, 10}));
  EXPECT_EQ(thumb()["cornerRadius"], 5);
  EXPECT_EQ(track()["cornerRadius"], 7);
  ui::Application::shared().setAccessibilityDisplayShouldReduceMotion(true);
  view->set(true, NativeSwitch::Style::menu);
  EXPECT_TRUE(keys(thumb()).empty());
  EXPECT_TRUE(keys(track()).empty());
  EXPECT_EQ(thumb()["frame"], json::array({10, 2, 10, 10}));
  // Out of a window nothing animates either.
  ui::Application::shared().setAccessibilityDisplayShouldReduceMotion(false);
  auto loose = std::make_shared<NativeSwitch>();
  loose->set(true);
  loose->set(false);
  EXPECT_TRUE(loose->thumb()->animationKeys().empty());
}

TEST_F(NativeSwitchTest, ColoursOfBothStylesFollowTheAppearanceWithoutAnimating) {
  view->set(true, NativeSwitch::Style::settings);
  EXPECT_EQ(track()["backgroundColor"], rgba(ui::Rgba{0, 201 / 255.0, 80 / 255.0, 1}));
  EXPECT_EQ(thumb()["backgroundColor"], rgba(ui::Rgba{1, 1, 1, 1}));
  EXPECT_EQ(thumb()["shadow"]["opacity"], 0.12);
  view->set(true, NativeSwitch::Style::menu);
  auto light = ui::Appearance::aqua(), dark = ui::Appearance::darkAqua();
  EXPECT_EQ(track()["backgroundColor"], rgba(tamselForeground(), light));
  EXPECT_EQ(thumb()["backgroundColor"], rgba(tamselPrimaryBackground(), light));
  EXPECT_FALSE(thumb().contains("shadow"));
  window->setAppearance(dark);
  EXPECT_EQ(track()["backgroundColor"], rgba(tamselForeground(), dark));
  EXPECT_EQ(thumb()["backgroundColor"], rgba(tamselPrimaryBackground(), dark));
  EXPECT_TRUE(keys(thumb()).empty());
  EXPECT_TRUE(keys(track()).empty());
  view->set(false, NativeSwitch::Style::menu);
  settle();
  EXPECT_EQ(track()["backgroundColor"], rgba(tamselInput(), dark));
  EXPECT_EQ(thumb()["backgroundColor"], rgba(tamselMuted(), dark));
  // A switch never set draws nothing.
  auto unset = std::make_shared<NativeSwitch>();
  root->addSubview(unset);
  EXPECT_FALSE(unset->track()->backgroundColor());
}

// Chevron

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

struct NativeMenuPanelTest : KitTest {
  std::shared_ptr<NativeMenuPanel> panel = std::make_shared<NativeMenuPanel>(ui::Rect{30, 20, 100, 50});
  void SetUp() override {
    KitTest::SetUp();
    openWindow({160, 100});
    root->addSubview(panel);
  }
  json layer() { return ui::dumpView(*panel)["layer"]; }
  json hairline() { return layer()["sublayers"][0]; }
};

TEST_F(NativeMenuPanelTest, ANewPanelHasItsBorderHairlineAndMediumShadow) {
  json l = layer();
  EXPECT_EQ(l["cornerRadius"], 12);
  EXPECT_EQ(l["borderWidth"], 1);
  EXPECT_EQ(l["borderColor"], rgba(tamselEdge(), ui::Appearance::aqua()));
  EXPECT_EQ(l["backgroundColor"], rgba(tamselBackground(), ui::Appearance::aqua()));
  json h = hairline();
  EXPECT_EQ(h["name"], "edge-hairline");
  EXPECT_EQ(h["borderWidth"], 0.5);
  EXPECT_EQ(h["frame"], json::array({-0.5, -0.5, 101, 51}));
  EXPECT_EQ(h["cornerRadius"], 12.5);
  EXPECT_EQ(panel->layer()->sublayerNamed(NativeMenuPanel::hairlineName), panel->hairline());
  EXPECT_EQ(l["shadow"], (json{{"color", json::array({0, 0, 0, 0.1})},
                               {"opacity", 1},
                               {"radius", 5},
                               {"offset", json::array({0, 4})},
                               {"path", json::array({2, 2, 96, 46})}}));
  EXPECT_EQ(*panel->layer()->shadowPath(), ui::Path::roundedRect({2, 2, 96, 46}, 10, 10));
  EXPECT_EQ(panel->accessibilityRole(), "AXMenu");
  // A new size moves the hairline and the shadow with it.
  panel->setFrameSize({120, 60});
  EXPECT_EQ(hairline()["frame"], json::array({-0.5, -0.5, 121, 61}));
  EXPECT_EQ(*panel->layer()->shadowPath(), ui::Path::roundedRect({2, 2, 116, 56}, 10, 10));
  panel->setFrameSize({100, 50});
  root->setWantsLayer(true);
  {
    ui::TransactionScope quiet(true);
    root->layer()->setBackgroundColor(ui::Rgba{0.94, 0.94, 0.94, 1});
  }
  expectGolden(*render(), "native_menu_panel.png");
}

TEST_F(NativeMenuPanelTest, ShadowsThatLeaveNoShapeOrNoShadow) {
  panel->setFrameSize({30, 20});
  panel->setBoxShadow(NativeBoxShadow::xl2);
  EXPECT_FALSE(panel->layer()->shadowPath());
  EXPECT_EQ(layer()["shadow"]["radius"], 26);
  EXPECT_EQ(layer()["shadow"]["color"], json::array({0, 0, 0, 0.25}));
  EXPECT_EQ(layer()["shadow"]["offset"], json::array({0, 24}));
  panel->setBoxShadow(std::nullopt);
  EXPECT_FALSE(layer().contains("shadow"));
  EXPECT_FALSE(panel->layer()->shadowPath());
  panel->setDrawsHairline(false);
  EXPECT_EQ(hairline()["hidden"], true);
  EXPECT_EQ(layer()["borderWidth"], 1);
}

TEST_F(NativeMenuPanelTest, DarkOpacityAndCornerRadius) {
  panel->setBoxShadow(NativeBoxShadow{.y = 4, .blur = 10, .spread = -2, .opacity = 0.1, .darkOpacity = 0.3});
  EXPECT_EQ(layer()["shadow"]["color"], json::array({0, 0, 0, 0.1}));
  window->setAppearance(ui::Appearance::darkAqua());
  EXPECT_EQ(layer()["shadow"]["color"], json::array({0, 0, 0, 0.3}));
  EXPECT_EQ(layer()["backgroundColor"], rgba(tamselBackground(), ui::Appearance::darkAqua()));
  EXPECT_EQ(hairline()["borderColor"], rgba(tamselEdgeHairline(), ui::Appearance::darkAqua()));
  panel->setBoxShadow(NativeBoxShadow::md);
  EXPECT_EQ(layer()["shadow"]["color"], json::array({0, 0, 0, 0.1}));
  panel->setCornerRadius(8);
  EXPECT_EQ(panel->cornerRadius(), 8);
  EXPECT_EQ(hairline()["cornerRadius"], 8.5);
  EXPECT_EQ(*panel->layer()->shadowPath(), ui::Path::roundedRect({2, 2, 96, 46}, 6, 6));
  EXPECT_EQ((NativeBoxShadow{4, 10, -2, 0.1, std::nullopt}), NativeBoxShadow::md);
  EXPECT_NE((NativeBoxShadow{4, 10, -2, 0.1, 0.1}), NativeBoxShadow::md);
  EXPECT_EQ(NativeAnchor(), (NativeAnchor{false, false}));
  EXPECT_NE(NativeAnchor(), (NativeAnchor{.right = true}));
}

// Spinner

struct NativeLoaderSpinnerTest : KitTest {
  std::shared_ptr<NativeLoaderSpinner> spinner = std::make_shared<NativeLoaderSpinner>(tamselForeground());
  void place(double width) {
    spinner->setFrame({10, 10, width, width});
    if (!spinner->superview()) root->addSubview(spinner);
    window->layoutIfNeeded();
  }
  int ringInk(std::optional<double> time = std::nullopt) { return ink(*render(time), {0, 0, 200, 100}); }
};

TEST_F(NativeLoaderSpinnerTest, TheRingScalesWithTheWidth) {
  struct Case {
    double width;
    ui::Point start, end;
    double line;
  } cases[] = {{24, {12, 3}, {21, 12}, 2}, {12, {6, 1.5}, {10.5, 6}, 1}};
  for (const auto& c : cases) {
    place(c.width);
    const auto& path = spinner->shape()->path();
    ASSERT_TRUE(path) << c.width;
    // From the top, anticlockwise on screen round to the right: radius 9 units.
    EXPECT_EQ(path->elements().front().points[0], c.start) << c.width;
    ui::Point end = path->elements().back().points[2];
    EXPECT_NEAR(end.x, c.end.x, 1e-9) << c.width;
    EXPECT_NEAR(end.y, c.end.y, 1e-9) << c.width;
    EXPECT_EQ(spinner->shape()->lineWidth(), c.line) << c.width;
    EXPECT_EQ(spinner->shape()->frame(), (ui::Rect{0, 0, c.width, c.width}));
  }
  EXPECT_EQ(spinner->shape()->lineCap(), ui::LineCap::round);
  EXPECT_FALSE(spinner->shape()->fillColor());
}

TEST_F(NativeLoaderSpinnerTest, AQuickShowAndHideNeverShowsTheRing) {
  place(24);
  double t0 = clock->now();
  EXPECT_EQ(spinner->shape()->animationKeys(), (std::vector<std::string>{"reveal", "turn"}));
  EXPECT_EQ(ringInk(t0), 0);
  EXPECT_EQ(ringInk(t0 + 0.1), 0);
  advance(0.1);
  spinner->setHidden(true);
  EXPECT_TRUE(spinner->shape()->animationKeys().empty());
  EXPECT_EQ(ringInk(), 0);
  advance(0.5);
  spinner->setHidden(false);  // a new start: the delay again
  double t1 = clock->now();
  EXPECT_EQ(ringInk(t1 + 0.1), 0);
  EXPECT_GT(ringInk(t1 + 0.2), 20);
  // Hidden through an ancestor, or out of the window, it stops as well.
  root->setHidden(true);
  EXPECT_TRUE(spinner->shape()->animationKeys().empty());
  root->setHidden(false);
  EXPECT_EQ(spinner->shape()->animationKeys().size(), 2u);
  spinner->removeFromSuperview();
  EXPECT_TRUE(spinner->shape()->animationKeys().empty());
}

TEST_F(NativeLoaderSpinnerTest, UnhidingARunningSpinnerDoesNotRestartIt) {
  place(24);
  double begun = spinner->shape()->animation("reveal")->beginTime;
  advance(0.5);
  spinner->setHidden(false);
  EXPECT_EQ(spinner->shape()->animation("reveal")->beginTime, begun);
  auto turn = std::dynamic_pointer_cast<const ui::BasicAnimation>(spinner->shape()->animation("turn"));
  ASSERT_TRUE(turn && turn->byValue);
  EXPECT_NEAR(std::get<double>(*turn->byValue), 2 * std::numbers::pi, 1e-12);  // clockwise in a flipped view
  EXPECT_EQ(turn->duration, 1);
  EXPECT_TRUE(std::isinf(turn->repeatCount));
}

TEST_F(NativeLoaderSpinnerTest, ReducedMotionRevealsWithoutTurningAndTintRecolours) {
  ui::Application::shared().setAccessibilityDisplayShouldReduceMotion(true);
  place(24);
  EXPECT_EQ(spinner->shape()->animationKeys(), (std::vector<std::string>{"reveal"}));
  EXPECT_GT(ringInk(clock->now() + 0.2), 20);
  EXPECT_EQ(rgba(*spinner->shape()->strokeColor()), rgba(tamselForeground(), ui::Appearance::aqua()));
  window->setAppearance(ui::Appearance::darkAqua());
  EXPECT_EQ(rgba(*spinner->shape()->strokeColor()), rgba(tamselForeground(), ui::Appearance::darkAqua()));
  spinner->setTint(ui::Color::systemBlue());
  EXPECT_EQ(rgba(*spinner->shape()->strokeColor()), rgba(ui::Color::systemBlue(), ui::Appearance::darkAqua()));
  EXPECT_EQ(spinner->shape()->animationKeys(), (std::vector<std::string>{"reveal"}));
}

// Colour slider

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
