#include <gtest/gtest.h>

#include "TamselUI/kit/NativeSurfaceController.hpp"
#include "TamselUI/kit/controls/NativeMenuRow.hpp"
#include "TamselUI/panekit/NativeRouteRegistry.hpp"
#include "platform/ui/event.hpp"
#include "platform/ui/test_support.hpp"
#include "platform/ui/window.hpp"

namespace tamsel_ui {
namespace {

constexpr std::string_view kScope = R"({"windowId":"w1","layerId":"l1","profileId":"p1"})";
NativeValue json(std::string_view text) { return *NativeValue::json(text); }

// A plain menu surface (a route that is still the base surface) driven
// through its controller, in a window, with the host's messages collected.
struct MenuSurface : ui::testing::UiTest {
  std::vector<NativeValue> sent;
  std::shared_ptr<NativeSurfaceController> controller;
  std::shared_ptr<NativeMenuSurface> surface;
  std::shared_ptr<ui::Window> window;

  void SetUp() override {
    UiTest::SetUp();
    controller = *NativeSurfaceController::make(
        "/ui/bookmark-editor", kScope, [this](const std::string& text) { sent.push_back(*NativeValue::json(text)); },
        NativeRouteRegistry::make);
    surface = std::dynamic_pointer_cast<NativeMenuSurface>(controller->view());
    ASSERT_TRUE(surface);
    window = ui::Window::make(ui::Rect{{0, 0}, {400, 300}});
    surface->setFrame({{0, 0}, {400, 300}});
    window->contentView()->addSubview(surface);
    window->orderFront();
    controller->setPresented(true);
    sent.clear();
  }

  std::vector<NativeValue> commands() {
    std::vector<NativeValue> out;
    for (const auto& m : sent)
      if (m["kind"].string() == "command") out.push_back(m["command"]["payload"]);
    return out;
  }
  void key(uint16_t code) { surface->keyDown(ui::Event::key(ui::EventType::keyDown, code, {}, window)); }
  std::shared_ptr<NativeMenuRow> addRow(const std::string& title, bool enabled = true) {
    auto row = NativeMenuRow::make<NativeMenuRow>(title);
    row->setEnabled(enabled);
    surface->addSubview(row);
    auto rows = surface->rows();
    rows.push_back(row);
    surface->setRows(rows);
    return row;
  }
  // The window's base coordinates have their origin at the bottom left.
  void press(ui::Point flipped, const std::shared_ptr<ui::Window>& in) {
    in->sendEvent(ui::Event::mouse(ui::EventType::leftMouseDown, {flipped.x, 300 - flipped.y}, in));
    in->sendEvent(ui::Event::mouse(ui::EventType::leftMouseUp, {flipped.x, 300 - flipped.y}, in));
  }
};

TEST_F(MenuSurface, SizeIsReportedRoundedUpOnceAndAgainAfterARepresentation) {
  surface->reportSize({100.2, 50});
  surface->reportSize({100.9, 50});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["command"],
            json(R"({"domain":"ui","action":"setComponentSize","payload":{"width":101,"height":50}})"));
  controller->setPresented(false);
  controller->setPresented(true);
  sent.clear();
  surface->reportSize({100.9, 50});
  EXPECT_EQ(commands(), (std::vector<NativeValue>{json(R"({"width":101,"height":50})")}));
}

TEST_F(MenuSurface, TheAnchoredEdgeStaysInPlace) {
  surface->reportSize({300, 100});
  EXPECT_EQ(surface->bounds().origin, (ui::Point{0, 0}));
  surface->setAnchor({.right = true, .bottom = false});
  EXPECT_EQ(surface->bounds().origin, (ui::Point{-100, 0}));
  surface->setAnchor({.right = true, .bottom = true});
  EXPECT_EQ(surface->bounds().origin, (ui::Point{-100, -200}));
  surface->setFrameSize({300, 100});  // the host took the reported size
  EXPECT_EQ(surface->bounds().origin, (ui::Point{0, 0}));
  controller->setPresented(false);
  surface->setFrameSize({400, 300});
  controller->setPresented(true);  // nothing measured yet: back at the origin
  EXPECT_EQ(surface->bounds().origin, (ui::Point{0, 0}));
}

TEST_F(MenuSurface, ArrowsWrapOverTheEnabledRows) {
  auto a = addRow("A"), off = addRow("Off", false), b = addRow("B");
  off->setHidden(false);
  key(ui::keys::downArrow);
  EXPECT_EQ(surface->keyboardRow(), a);
  key(ui::keys::downArrow);
  EXPECT_EQ(surface->keyboardRow(), b);  // the disabled row is skipped
  EXPECT_TRUE(b->menuHighlighted());
  EXPECT_FALSE(a->menuHighlighted());
  key(ui::keys::downArrow);
  EXPECT_EQ(surface->keyboardRow(), a);  // wraps
  key(ui::keys::upArrow);
  EXPECT_EQ(surface->keyboardRow(), b);
  auto& notes = ui::Application::shared().accessibilityNotifications();
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.back().element.lock(), b);
  controller->setPresented(false);
  EXPECT_FALSE(surface->keyboardRow());
  EXPECT_FALSE(b->menuHighlighted());
  controller->setPresented(true);
  key(ui::keys::upArrow);  // a fresh presentation starts from the end
  EXPECT_EQ(surface->keyboardRow(), b);
  EXPECT_TRUE(commands().empty());
}

TEST_F(MenuSurface, OnlyDisabledRowsIgnoreTheArrows) {
  auto off = addRow("Off", false);
  key(ui::keys::downArrow);
  key(ui::keys::upArrow);
  EXPECT_FALSE(surface->keyboardRow());
  EXPECT_FALSE(off->menuHighlighted());
}

TEST_F(MenuSurface, ReturnSpaceAndRightActivateTheKeyboardRow) {
  int plain = 0, sub = 0;
  auto a = addRow("A");
  a->setOnActivate([&] { ++plain; });
  auto s = addRow("More");
  s->setAccessory({.kind = NativeMenuRow::Accessory::Kind::submenu});
  s->setOnActivate([&] { ++sub; });
  key(ui::keys::returnKey);  // no keyboard row: consumed, nothing happens
  EXPECT_EQ(plain + sub, 0);
  key(ui::keys::downArrow);
  key(ui::keys::rightArrow);  // not a submenu row
  EXPECT_EQ(plain, 0);
  key(ui::keys::returnKey);
  key(ui::keys::space);
  EXPECT_EQ(plain, 2);
  key(ui::keys::downArrow);
  key(ui::keys::rightArrow);
  EXPECT_EQ(sub, 1);
  EXPECT_TRUE(commands().empty());
}

TEST_F(MenuSurface, EscapeDismissesUnlessHandledAndLeftNeverDoes) {
  const NativeValue dismiss = json(R"({"kind":"dismiss"})");
  key(ui::keys::escape);  // no handler
  EXPECT_EQ(commands(), std::vector<NativeValue>{dismiss});
  sent.clear();
  int calls = 0;
  bool handled = true;
  surface->setOnEscape([&] {
    ++calls;
    return handled;
  });
  key(ui::keys::escape);
  EXPECT_TRUE(sent.empty());
  handled = false;
  key(ui::keys::escape);
  EXPECT_EQ(commands(), std::vector<NativeValue>{dismiss});
  sent.clear();
  key(ui::keys::leftArrow);
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(sent.empty());
}

TEST_F(MenuSurface, BecomingFirstResponderSendsFocus) {
  ASSERT_TRUE(window->makeFirstResponder(surface));
  EXPECT_EQ(commands(), std::vector<NativeValue>{json(R"({"kind":"focus"})")});
}

TEST_F(MenuSurface, OnlyPressesOnVisibleContentInItsWindowAreReported) {
  auto content = std::make_shared<NativeFlippedView>(ui::Rect{10, 20, 100, 40});
  auto hidden = std::make_shared<NativeFlippedView>(ui::Rect{200, 20, 100, 40});
  hidden->setHidden(true);
  surface->addSubview(content);
  surface->addSubview(hidden);
  press({50, 30}, window);
  EXPECT_EQ(commands(), std::vector<NativeValue>{json(R"({"kind":"press","x":50,"y":30})")});
  sent.clear();
  press({250, 30}, window);  // hidden
  press({50, 200}, window);  // empty
  EXPECT_TRUE(sent.empty());
  // Hit testing takes the window's (bottom-left) coordinates here.
  EXPECT_FALSE(surface->hitTest({50, 100}));
  EXPECT_FALSE(surface->hitTest({250, 270}));
  EXPECT_EQ(surface->hitTest({50, 270}), content);
  auto other = ui::Window::make(ui::Rect{{0, 0}, {400, 300}});
  other->orderFront();
  press({50, 30}, other);
  EXPECT_TRUE(sent.empty());
  controller->setPresented(false);
  press({50, 30}, window);  // no monitor outside a presentation
  EXPECT_TRUE(commands().empty());
}

TEST_F(MenuSurface, TheThemeFollowsResolvedThemeDarkOnly) {
  struct Case {
    const char* body;
    bool dark;
  };
  for (const auto& [body, dark] :
       {Case{R"({"resolvedTheme":"dark"})", true}, Case{R"({"resolvedTheme":"light"})", false},
        Case{R"({"resolvedTheme":"dark"})", true}, Case{R"({"resolvedTheme":"sepia"})", false},
        Case{R"({"resolvedTheme":"dark"})", true}, Case{R"({})", false}, Case{R"({"resolvedTheme":"dark"})", true},
        Case{R"("dark")", false}}) {
    SCOPED_TRACE(body);
    ASSERT_TRUE(controller->receive(R"({"kind":"state","topic":"ui.theme","key":"w1"})", body).ok());
    ASSERT_TRUE(surface->appearance());
    EXPECT_EQ(surface->appearance()->isDark(), dark);
  }
}

}  // namespace
}  // namespace tamsel_ui
