#include <gtest/gtest.h>

#include "TamselUI/kit/NativeControls_test_support.hpp"
#include "TamselUI/kit/NativeIcons.hpp"
#include "TamselUI/kit/NativePalette.hpp"
#include "TamselUI/kit/controls/NativeMenuRow.hpp"
#include "TamselUI/kit/controls/NativeSwitch.hpp"

namespace tamsel_ui {
namespace {

using nlohmann::json;
using testing::KitTest;
using Accessory = NativeMenuRow::Accessory;
using Style = NativeMenuRow::Style;

struct NativeMenuRowTest : KitTest {
  int hovers = 0, activations = 0;

  std::shared_ptr<NativeMenuRow> place(ui::Rect frame, std::string title = "Bookmarks",
                                       std::optional<std::string> subtitle = std::nullopt) {
    auto row = NativeMenuRow::make(std::move(title), std::move(subtitle), NativeIcons::image("bookmark"),
                                   [this] { ++activations; });
    row->setOnHover([this] { ++hovers; });
    row->setFrame(frame);
    root->addSubview(row);
    window->layoutIfNeeded();
    return row;
  }
  // Events at a point of the flipped content view.
  void send(ui::EventType type, ui::Point p) {
    window->sendEvent(ui::Event::mouse(type, {p.x, window->frame().size.height - p.y}, window));
  }
  void pointerAt(ui::Point p) { ui::Application::shared().setMouseLocation({p.x, window->frame().size.height - p.y}); }
};

TEST_F(NativeMenuRowTest, EachAccessoryKeepsItsReserveFreeOfText) {
  openWindow({300, 200});
  auto row = place({0, 0, 300, 30});
  struct Case {
    const char* name;
    Accessory accessory;
    double reserve;
    double accessoryWidth;
  } cases[] = {
      {"disclosure", Accessory::disclosure(true), 23, 13},
      {"menu toggle", Accessory::toggle(true), 32, 22},
      {"settings toggle", Accessory::toggle(false, NativeSwitch::Style::settings), 50, 40},
      {"check on", Accessory::check(true), 25, 15},
      {"check off", Accessory::check(false), 25, 15},
      {"submenu", Accessory::submenu(), 23, 13},
      {"selection", Accessory::selection(), 24, 14},
      {"none", Accessory::none(), 0, 0},
  };
  for (const auto& c : cases) {
    row->setAccessory(c.accessory);
    window->layoutIfNeeded();
    EXPECT_EQ(c.accessory.textReserve(), c.reserve) << c.name;
    EXPECT_EQ(c.accessory.width(), c.accessoryWidth) << c.name;
    EXPECT_EQ(row->textBoxes().label, (ui::Rect{33, 6, 300 - 33 - 8 - c.reserve, 18})) << c.name;
    // Whatever shows is centred on x = W − 8 − width / 2; the switch ends 8 from the edge.
    double centre = 300 - 8 - c.accessoryWidth / 2;
    if (c.accessory.kind == Accessory::Kind::toggle) {
      EXPECT_FALSE(row->switchView()->isHidden()) << c.name;
      EXPECT_EQ(row->switchView()->frame().maxX(), 292) << c.name;
      EXPECT_EQ(row->switchView()->frame().midY(), 15) << c.name;
    } else {
      EXPECT_TRUE(row->switchView()->isHidden()) << c.name;
    }
    if (c.accessory.kind == Accessory::Kind::disclosure) {
      EXPECT_FALSE(row->chevron()->isHidden());
      EXPECT_EQ(row->chevron()->frame(), (ui::Rect{centre - 6.5, 8.5, 13, 13}));
      EXPECT_EQ(row->chevron()->isOpen(), true);
    } else {
      EXPECT_TRUE(row->chevron()->isHidden()) << c.name;
    }
    if (row->indicatorView()->image()) { EXPECT_EQ(row->indicatorView()->frame().midX(), centre) << c.name; }
    bool marked = c.accessory.kind == Accessory::Kind::submenu || c.accessory.kind == Accessory::Kind::selection ||
                  (c.accessory.kind == Accessory::Kind::check && c.accessory.value);
    EXPECT_EQ(static_cast<bool>(row->indicatorView()->image()), marked) << c.name;
    bool valued = c.accessory.kind == Accessory::Kind::toggle || c.accessory.kind == Accessory::Kind::check;
    EXPECT_EQ(std::holds_alternative<bool>(row->accessibilityValue()), valued) << c.name;
  }
}

TEST_F(NativeMenuRowTest, LabelBoxesBesideTrailingTextNarrowRowsAndEmptySubtitles) {
  openWindow({300, 200});
  auto row = place({0, 0, 240, 30}, "A label far too long to fit beside the shortcut on its right");
  row->setTrailing("⌘⇧B");
  row->setAccessory(Accessory::submenu());
  auto boxes = row->textBoxes();
  EXPECT_EQ(boxes.trailing.maxX(), 240 - 8 - 23);
  EXPECT_GT(boxes.trailing.width(), 10);
  EXPECT_EQ(boxes.trailing.minY(), 15 - 7);
  EXPECT_DOUBLE_EQ(boxes.label.maxX() + 10, boxes.trailing.minX());
  // The drawn label ends in an ellipsis inside its box: no ink in the 10-point gap.
  auto bmp = render();
  EXPECT_EQ(ink(*bmp, {boxes.label.maxX() + 1, 0, 8, 30}), 0);
  EXPECT_GT(ink(*bmp, {boxes.label.maxX() - 12, 0, 12, 30}), 0);
  EXPECT_GT(ink(*bmp, boxes.trailing), 0);

  row->setFrameSize({40, 30});
  EXPECT_EQ(row->textBoxes().label.width(), 0);
  EXPECT_EQ(row->textBoxes().subtitle.width(), 0);

  row->setFrameSize({240, 30});
  row->setSubtitle("");
  EXPECT_EQ(row->textBoxes().label.minY(), 15 - 16);
  EXPECT_EQ(row->textBoxes().subtitle, (ui::Rect{33, 17, row->textBoxes().label.width(), 14}));
  row->setSubtitle(std::nullopt);
  EXPECT_EQ(row->textBoxes().label.minY(), 15 - 9);
}

TEST_F(NativeMenuRowTest, ARowUnderARestingPointerWaitsForAMove) {
  openWindow({300, 200});
  pointerAt({150, 25});
  auto row = place({10, 10, 280, 30});
  EXPECT_EQ(row->pointerStart(), ui::Application::shared().mouseLocation());
  send(ui::EventType::mouseMoved, {150, 25});
  EXPECT_FALSE(row->menuHighlighted());
  EXPECT_EQ(hovers, 0);
  send(ui::EventType::mouseMoved, {151, 25});
  EXPECT_TRUE(row->menuHighlighted());
  EXPECT_EQ(hovers, 1);
  send(ui::EventType::mouseMoved, {152, 25});
  EXPECT_EQ(hovers, 1);
  send(ui::EventType::mouseMoved, {150, 100});
  EXPECT_FALSE(row->menuHighlighted());
  // Highlighted by the keyboard, then entered: nothing more is called.
  row->setMenuHighlighted(true);
  send(ui::EventType::mouseMoved, {150, 25});
  EXPECT_TRUE(row->menuHighlighted());
  EXPECT_EQ(hovers, 1);
  // A surface presented again takes the pointer's place anew.
  row->resetPointerTracking();
  EXPECT_EQ(row->pointerStart(), ui::Application::shared().mouseLocation());
  send(ui::EventType::leftMouseDown, {150, 25});
  send(ui::EventType::leftMouseUp, {150, 25});
  EXPECT_EQ(activations, 1);
}

TEST_F(NativeMenuRowTest, ADisabledRowNeitherHighlightsNorActivatesAndDimsAllButItsSecondaryTexts) {
  openWindow({300, 80});
  auto make = [&](ui::Rect frame) {
    auto row = place(frame, "Label", std::string("Subtitle"));
    row->setTrailing("Trailing");
    row->setAccessory(Accessory::toggle(true));
    row->setIsCurrent(true);
    row->setFrameSize(frame.size);
    return row;
  };
  auto enabled = make({0, 0, 300, 40});
  auto disabled = make({0, 40, 300, 40});
  disabled->setEnabled(false);
  window->layoutIfNeeded();
  pointerAt({0, 0});
  send(ui::EventType::mouseMoved, {150, 60});
  EXPECT_FALSE(disabled->menuHighlighted());
  send(ui::EventType::leftMouseDown, {150, 60});
  send(ui::EventType::leftMouseUp, {150, 60});
  disabled->performClick();
  EXPECT_EQ(activations, 0);
  EXPECT_FALSE(disabled->acceptsFirstResponder());
  EXPECT_EQ(disabled->foregroundAlpha(), 0.5);
  EXPECT_EQ(disabled->iconView()->alphaValue(), 0.5);
  EXPECT_EQ(disabled->switchView()->alphaValue(), 0.5);
  EXPECT_EQ(enabled->iconView()->alphaValue(), 1);

  auto bmp = render();
  auto region = [&](const ui::Rect& r, double dy) {
    std::vector<uint32_t> out;
    for (int y = static_cast<int>(r.minY()); y < static_cast<int>(r.maxY()); ++y)
      for (int x = static_cast<int>(r.minX()); x < static_cast<int>(r.maxX()); ++x)
        out.push_back(bmp->pixel(x, static_cast<int>(y + dy)));
    return out;
  };
  // The current row's background is lighter when disabled, and so is its label.
  EXPECT_NE(bmp->pixel(3, 20), bmp->pixel(3, 60));
  auto boxes = enabled->textBoxes();
  ui::Rect labelInk{boxes.label.minX(), boxes.label.minY(), 30, boxes.label.height()};
  EXPECT_NE(region(labelInk, 0), region(labelInk, 40));
  // Trailing text and subtitle keep their full colour (over the dimmed background).
  auto darkest = [&](const ui::Rect& r, double dy) {
    int d = 255;
    for (auto p : region(r, dy)) d = std::min<int>(d, (p >> 8) & 0xFF);
    return d;
  };
  EXPECT_NEAR(darkest(boxes.trailing, 0), darkest(boxes.trailing, 40), 3);
  EXPECT_NEAR(darkest(boxes.subtitle, 0), darkest(boxes.subtitle, 40), 3);
  EXPECT_LT(darkest(labelInk, 0) + 40, darkest(labelInk, 40));
  // With dimming off, a disabled row draws at full strength.
  disabled->setDimsWhenDisabled(false);
  EXPECT_EQ(disabled->foregroundAlpha(), 1);
}

TEST_F(NativeMenuRowTest, OnlyAccentRowsScaleWhilePressed) {
  openWindow({300, 200});
  auto row = place({10, 10, 280, 30});
  for (auto style : {Style::filled(ui::Color::systemBlue()), Style::standard()}) {
    row->setStyle(style);
    send(ui::EventType::leftMouseDown, {150, 25});
    EXPECT_TRUE(row->layer()->animationKeys().empty());
    send(ui::EventType::leftMouseUp, {150, 25});
    EXPECT_TRUE(row->layer()->animationKeys().empty());
  }
  row->setStyle(Style::accent(ui::Color::whiteColor(), ui::Color::systemBlue()));
  send(ui::EventType::leftMouseDown, {150, 25});
  auto shrink = std::dynamic_pointer_cast<const ui::BasicAnimation>(row->layer()->animation("nativeScale"));
  ASSERT_TRUE(shrink);
  EXPECT_EQ(shrink->duration, 0.1);
  EXPECT_EQ(shrink->timingFunction, (ui::TimingFunction{0, 0, 0.2, 1}));
  EXPECT_NEAR(std::get<ui::Transform3D>(*shrink->toValue).m11, 0.995, 1e-12);
  advance(0.2);
  EXPECT_NEAR(row->layer()->presentation()->transform().m11, 0.995, 1e-12);  // held while pressed
  send(ui::EventType::leftMouseUp, {150, 25});
  auto back = std::dynamic_pointer_cast<const ui::BasicAnimation>(row->layer()->animation("nativeScale"));
  ASSERT_TRUE(back);
  EXPECT_TRUE(std::get<ui::Transform3D>(*back->toValue).isIdentity());
  EXPECT_EQ(activations, 3);
  advance(0.2);
  EXPECT_TRUE(row->layer()->animationKeys().empty());
}

TEST_F(NativeMenuRowTest, ReuseRefillsInPlaceAndKeepsTheHighlight) {
  openWindow({300, 200});
  auto row = place({0, 0, 300, 30}, "Old", std::string("Old subtitle"));
  row->setMenuHighlighted(true);
  row->setTrailing("⌘O");
  row->setAccessory(Accessory::toggle(true));
  row->setStyle(Style::accent(ui::Color::whiteColor(), ui::Color::systemBlue()));
  row->setIconBackground(ui::Color::systemRed());
  row->setTextInset(50);
  row->setIsCurrent(true);
  row->setEnabled(false);
  row->setToolTip("tip");
  int newActivations = 0;
  row->reuse("New", std::nullopt, nullptr, [&] { ++newActivations; });
  EXPECT_TRUE(row->menuHighlighted());
  EXPECT_EQ(row->label(), "New");
  EXPECT_EQ(row->title(), "New");
  EXPECT_EQ(row->accessibilityLabel(), "New");
  EXPECT_EQ(row->accessibilityHelp(), "");
  EXPECT_FALSE(row->subtitle());
  EXPECT_FALSE(row->trailing());
  EXPECT_FALSE(row->iconBackground());
  EXPECT_EQ(row->accessory(), Accessory::none());
  EXPECT_EQ(row->style().kind, Style::Kind::standard);
  EXPECT_EQ(row->textInset(), 33);
  EXPECT_FALSE(row->isCurrent());
  EXPECT_TRUE(row->isEnabled());
  EXPECT_EQ(row->toolTip(), "");
  EXPECT_FALSE(row->onHover());
  EXPECT_TRUE(row->switchView()->isHidden());
  EXPECT_FALSE(row->iconView()->image());
  row->performClick();
  EXPECT_EQ(newActivations, 1);
  EXPECT_EQ(activations, 0);
}

// Every style with every accessory, light and dark.
void buildGallery(KitTest& t) {
  t.openWindow({260, 18 * 26 + 8});
  const Style styles[] = {Style::standard(), Style::accent(ui::Color::whiteColor(), ui::Color::systemBlue()),
                          Style::filled(ui::Color::systemGreen())};
  const char* styleNames[] = {"Standard", "Accent", "Filled"};
  const std::pair<Accessory, const char*> accessories[] = {
      {Accessory::disclosure(true), "disclosure"}, {Accessory::toggle(true), "toggle"},
      {Accessory::check(true), "check"},           {Accessory::submenu(), "submenu"},
      {Accessory::selection(), "selection"},       {Accessory::none(), "none"},
  };
  double y = 4;
  int n = 0;
  for (int s = 0; s < 3; ++s)
    for (const auto& [accessory, name] : accessories) {
      auto row =
          NativeMenuRow::make(std::string(styleNames[s]) + " " + name, std::nullopt, NativeIcons::image("bookmark"));
      row->setStyle(styles[s]);
      row->setAccessory(accessory);
      if (n % 3 == 1) row->setTrailing("⌘K");
      if (n % 4 == 2) row->setMenuHighlighted(true);
      if (n % 5 == 3) row->setIconBackground(ui::Color::systemOrange());
      row->setFrame({4, y, 252, 24});
      t.root->addSubview(row);
      y += 26;
      ++n;
    }
  t.window->layoutIfNeeded();
}

TEST_F(NativeMenuRowTest, GoldenRowsInLightAndDark) {
  buildGallery(*this);
  expectGolden(*render(), "native_menu_rows_light.png");
  window->setAppearance(ui::Appearance::darkAqua());
  // The dark look on its own ground.
  root->setWantsLayer(true);
  {
    ui::TransactionScope quiet(true);
    root->layer()->setBackgroundColor(tamselBackground().resolved(ui::Appearance::darkAqua()));
  }
  expectGolden(*render(), "native_menu_rows_dark.png");
}

}  // namespace
}  // namespace tamsel_ui
