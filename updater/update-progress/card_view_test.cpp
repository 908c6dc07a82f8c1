// The card drawn and driven through platform/ui: its steps, bar, stalled
// form, pointer handling, and its pictures in both appearances.

#include "updater/update-progress/card_view.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "platform/ui/renderer.hpp"
#include "platform/ui/test_support.hpp"
#include "platform/workspace/icon.hpp"

namespace update_progress {
namespace {

using ui::Rect;

class Card : public ui::testing::UiTest {
 protected:
  std::shared_ptr<CardView> make(const std::string& version = "", bool dark = false) {
    return CardView::make(workspace::genericApplicationIcon(), version,
                          dark ? ui::Appearance::darkAqua() : ui::Appearance::aqua());
  }
  // The card in a panel, as the controller shows it.
  std::shared_ptr<ui::Panel> inPanel(const std::shared_ptr<CardView>& card) {
    auto panel = ui::Panel::make({100, 200, 360, 124}, ui::Window::nonactivatingPanel);
    panel->setContentView(card);
    panel->orderFront();
    return panel;
  }
  static std::shared_ptr<ui::Button> button(const char* title, int& clicks) {
    auto b = std::make_shared<ui::Button>();
    b->setTitle(title);
    b->setBezelStyle(ui::BezelStyle::rounded);
    b->setAction([&clicks] { ++clicks; });
    return b;
  }
  // A point of the card (top-left coordinates) in the panel's window coordinates.
  static ui::Point at(double x, double y) { return {x, 124 - y}; }
};

TEST_F(Card, StepsRenderTheirStatesAndMeasureThemselves) {
  auto card = make();
  const auto accentRgb = accent().resolved(ui::Appearance::aqua());
  EXPECT_EQ(accentRgb, (ui::Rgba{238 / 255.0, 90 / 255.0, 50 / 255.0, 1}));
  struct Case {
    StepState state;
    const char* text;
    ui::FontWeight weight;
    ui::Rgba colour;
    ui::Rgba dot;
  } cases[] = {
      {StepState::pending, "Installing", ui::FontWeight::regular, {0, 0, 0, 0.5}, {0, 0, 0, 0}},
      {StepState::current, "Installing", ui::FontWeight::semibold, accentRgb, accentRgb},
      {StepState::done, "Installed", ui::FontWeight::regular, {0, 0, 0, 0.85}, {0, 0, 0, 0.85}},
  };
  auto& step = *card->steps()[1];
  for (const auto& c : cases) {
    step.render(c.state);
    EXPECT_EQ(step.label()->stringValue(), c.text);
    EXPECT_EQ(step.label()->font().weight, c.weight) << c.text;
    EXPECT_EQ(step.label()->textColor().resolved(ui::Appearance::aqua()), c.colour) << c.text;
    EXPECT_EQ(step.dot()->backgroundColor(), c.dot) << c.text;
    EXPECT_EQ(step.dot()->borderColor(), c.colour) << c.text;
    EXPECT_EQ(step.dot()->frame(), (Rect{0, 4, 7, 7}));
    const auto fitted = step.label()->intrinsicContentSize();
    EXPECT_EQ(step.label()->frame(), (Rect{12, 0, fitted.width, fitted.height}));
    EXPECT_EQ(step.fittingWidth(), std::ceil(fitted.width) + 12);
    EXPECT_GT(fitted.width, 30);
  }
  // The semibold current title is wider than the same text regular.
  step.render(StepState::pending);
  const double regular = step.fittingWidth();
  step.render(StepState::current);
  EXPECT_GT(step.fittingWidth(), regular);
}

TEST_F(Card, ShowLaysTheStepsOutUnderTheBarForEachStage) {
  auto card = make("2.0.1");
  struct Case {
    Stage stage;
    const char* detail;
    StepState states[3];
  } cases[] = {
      {Stage::saving, "Preparing the update\u2026", {StepState::current, StepState::pending, StepState::pending}},
      {Stage::installing, "Installing version 2.0.1\u2026", {StepState::done, StepState::current, StepState::pending}},
      {Stage::reopening, "Opening Tamsel\u2026", {StepState::done, StepState::done, StepState::current}},
  };
  const char* titles[3][2] = {{"Preparing", "Prepared"}, {"Installing", "Installed"}, {"Reopening", "Reopened"}};
  for (const auto& c : cases) {
    card->show(c.stage);
    EXPECT_EQ(card->detailLabel()->stringValue(), c.detail);
    double w[3];
    for (int i = 0; i < 3; ++i) {
      const auto& step = *card->steps()[i];
      w[i] = step.fittingWidth();
      EXPECT_EQ(step.label()->stringValue(), titles[i][c.states[i] == StepState::done]) << i;
      EXPECT_EQ(step.label()->font().weight,
                c.states[i] == StepState::current ? ui::FontWeight::semibold : ui::FontWeight::regular);
    }
    EXPECT_EQ(card->steps()[0]->frame(), (Rect{18, 93, w[0], 15}));
    EXPECT_EQ(card->steps()[1]->frame(), (Rect{std::round(18 + (324 - w[1]) / 2), 93, w[1], 15}));
    EXPECT_EQ(card->steps()[2]->frame(), (Rect{std::round(342 - w[2]), 93, w[2], 15}));
  }
  EXPECT_EQ(make()->installingDetail(), "Installing the update\u2026");
  card->showSlowInstall();
  EXPECT_EQ(card->detailLabel()->stringValue(), "macOS is still checking the update\u2026");
}

TEST_F(Card, TheBarFillFollowsTheFractionWithoutAnimating) {
  auto card = make();
  auto panel = inPanel(card);
  for (auto [fraction, width] : {std::pair{-0.5, 0.0}, {0.0, 0.0}, {0.25, 81.0}, {1.0, 324.0}, {1.3, 324.0}}) {
    card->setProgress(fraction);
    EXPECT_EQ(card->fill()->frame(), (Rect{0, 0, width, 5})) << fraction;
    EXPECT_TRUE(card->fill()->animationKeys().empty());
  }
  EXPECT_EQ(card->bar()->frame(), (Rect{18, 78, 324, 5}));
  EXPECT_EQ(card->titleLabel()->stringValue(), "Updating Tamsel");
}

TEST_F(Card, TheStalledFormHasTwoButtonsThatTakeTheirClicksWhileTheRestDragsThePanel) {
  auto card = make();
  auto panel = inPanel(card);
  card->show(Stage::installing);
  int opens = 0, closes = 0;
  auto open = button("Open Tamsel", opens);
  auto close = button("Close", closes);
  card->showStalled(open, close);
  EXPECT_EQ(card->titleLabel()->stringValue(), "Tamsel didn\u2019t reopen");
  EXPECT_EQ(card->detailLabel()->stringValue(), "Open it again to pick up where you left off.");
  EXPECT_TRUE(card->bar()->isHidden());
  for (const auto& step : card->steps()) EXPECT_TRUE(step->isHidden());
  EXPECT_EQ(open->frame(), (Rect{210, 82, 132, 28}));
  EXPECT_EQ(close->frame(), (Rect{122, 82, 80, 28}));
  const auto& subviews = card->content()->subviews();
  ASSERT_GE(subviews.size(), 2u);
  EXPECT_EQ(subviews[subviews.size() - 2], close);
  EXPECT_EQ(subviews.back(), open);

  EXPECT_EQ(card->hitTest(at(276, 96)), open);
  EXPECT_EQ(card->hitTest(at(100, 30)), card) << "the title is the card";
  EXPECT_EQ(card->hitTest(at(30, 30)), card) << "the icon is the card";
  EXPECT_EQ(card->hitTest({400, 50}), nullptr);
  EXPECT_TRUE(card->acceptsFirstMouse());

  auto click = [&](ui::Point p) {
    panel->sendEvent(ui::Event::mouse(ui::EventType::leftMouseDown, p, panel));
    panel->sendEvent(ui::Event::mouse(ui::EventType::leftMouseUp, p, panel));
  };
  click(at(276, 96));
  click(at(160, 96));
  EXPECT_EQ(opens, 1);
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(panel->frame(), (Rect{100, 200, 360, 124}));

  // A drag from the title moves the panel by the pointer's way, and ends with the release.
  panel->sendEvent(ui::Event::mouse(ui::EventType::leftMouseDown, at(100, 30), panel));
  EXPECT_TRUE(panel->isBeingDragged());
  panel->sendEvent(ui::Event::mouse(ui::EventType::leftMouseDragged, {110, 84}, panel));
  EXPECT_EQ(panel->frame().origin, (ui::Point{110, 190}));
  // Later points arrive in the moved window's coordinates.
  panel->sendEvent(ui::Event::mouse(ui::EventType::leftMouseDragged, {100, 104}, panel));
  EXPECT_EQ(panel->frame().origin, (ui::Point{110, 200}));
  panel->sendEvent(ui::Event::mouse(ui::EventType::leftMouseUp, {100, 104}, panel));
  EXPECT_FALSE(panel->isBeingDragged());
  EXPECT_EQ(opens + closes, 2);
}

TEST_F(Card, ALongDetailIsCutAtTheTail) {
  auto card = make(std::string(60, '9'));
  card->show(Stage::installing);
  EXPECT_EQ(card->detailLabel()->lineBreakMode(), ui::LineBreakMode::truncatingTail);
  EXPECT_EQ(card->detailLabel()->frame().width(), 268);
  EXPECT_GT(card->detailLabel()->intrinsicContentSize().width, 268);
}

TEST_F(Card, PicturesInBothAppearancesAndTheStalledForm) {
  for (bool dark : {false, true}) {
    auto card = make("2.0.1", dark);
    card->show(Stage::installing);
    card->setProgress(0.45);
    auto bitmap =
        ui::renderView(*card, ui::RenderOptions{.scale = 2, .background = std::nullopt, .time = std::nullopt});
    ASSERT_TRUE(bitmap);
    ui::testing::expectMatchesGolden(
        *bitmap, std::string(UPDATE_PROGRESS_TEST_DATA) + (dark ? "/card-dark.png" : "/card-light.png"));
  }
  auto card = make("2.0.1", true);
  int clicks = 0;
  card->showStalled(button("Open Tamsel", clicks), button("Close", clicks));
  auto bitmap = ui::renderView(*card, ui::RenderOptions{.scale = 2, .background = std::nullopt, .time = std::nullopt});
  ASSERT_TRUE(bitmap);
  ui::testing::expectMatchesGolden(*bitmap, std::string(UPDATE_PROGRESS_TEST_DATA) + "/card-stalled-dark.png");
}

}  // namespace
}  // namespace update_progress
