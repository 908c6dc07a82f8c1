#include "platform/ui/window.hpp"

#include "platform/ui/controls/button.hpp"
#include "platform/ui/controls/text_field.hpp"
#include "platform/ui/test_support.hpp"

namespace ui {
namespace {

using testing::Flipped;
using testing::UiTest;

struct Focusable : Flipped {
  using Flipped::Flipped;
  bool accepts = true;
  bool resigns = true;
  std::vector<std::string> keys;
  bool acceptsFirstResponder() const override { return accepts; }
  bool resignFirstResponder() override { return resigns; }
  void keyDown(const Event& e) override {
    if (e.keyCode == keys::escape) return View::keyDown(e);  // passed on
    keys.push_back(e.characters);
  }
};

struct WindowTest : UiTest {
  std::shared_ptr<Window> window = Window::make({100, 100, 300, 200});
};

struct Buttons : Flipped {
  using Flipped::Flipped;
  std::vector<std::string> log;
  void otherMouseDown(const Event& e) override { log.push_back("down " + std::to_string(e.buttonNumber)); }
  void otherMouseUp(const Event& e) override { log.push_back("up " + std::to_string(e.buttonNumber)); }
};

TEST_F(WindowTest, OtherButtonsGoToTheViewUnderThePointerAndLeaveTheKeyboard) {
  auto a = std::make_shared<Buttons>(Rect{0, 0, 50, 50});
  auto b = std::make_shared<Focusable>(Rect{60, 0, 50, 50});
  window->contentView()->addSubview(a);
  window->contentView()->addSubview(b);
  ASSERT_TRUE(window->makeFirstResponder(b));
  window->sendEvent(Event::mouse(EventType::otherMouseDown, {10, 10}, window));
  // The release goes where the press went, wherever the pointer is.
  window->sendEvent(Event::mouse(EventType::otherMouseUp, {80, 10}, window));
  ASSERT_EQ(a->log, (std::vector<std::string>{"down 2", "up 2"}));
  EXPECT_EQ(window->firstResponder(), b);
  auto fourth = Event::mouse(EventType::otherMouseDown, {10, 10}, window);
  fourth.buttonNumber = 3;
  window->sendEvent(fourth);
  EXPECT_EQ(a->log.back(), "down 3");
  EXPECT_EQ(Event::mouse(EventType::rightMouseDown, {}).buttonNumber, 1);
  EXPECT_EQ(Event::mouse(EventType::leftMouseDown, {}).buttonNumber, 0);
}

TEST_F(WindowTest, FirstResponderObserversHearEachChange) {
  auto a = std::make_shared<Focusable>(Rect{0, 0, 50, 50});
  auto b = std::make_shared<Focusable>(Rect{60, 0, 50, 50});
  window->contentView()->addSubview(a);
  window->contentView()->addSubview(b);
  int calls = 0;
  std::vector<std::shared_ptr<Responder>> seen;
  auto observation = window->observeFirstResponder([&] {
    ++calls;
    seen.push_back(window->firstResponder());
  });
  EXPECT_EQ(window->firstResponder(), window);
  EXPECT_TRUE(window->makeFirstResponder(a));
  EXPECT_TRUE(window->makeFirstResponder(a));  // no change, no call
  EXPECT_TRUE(window->makeFirstResponder(b));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(seen, (std::vector<std::shared_ptr<Responder>>{a, b}));

  b->resigns = false;  // refuses to let go
  EXPECT_FALSE(window->makeFirstResponder(a));
  EXPECT_EQ(window->firstResponder(), b);
  b->resigns = true;
  a->accepts = false;  // refuses to take it: the window keeps the keyboard
  EXPECT_FALSE(window->makeFirstResponder(a));
  EXPECT_EQ(window->firstResponder(), window);
  EXPECT_EQ(calls, 3);

  observation.cancel();
  window->makeFirstResponder(b);
  EXPECT_EQ(calls, 3);
}

TEST_F(WindowTest, ObserversMayCancelThemselvesWhileCalled) {
  auto a = std::make_shared<Focusable>(Rect{0, 0, 50, 50});
  window->contentView()->addSubview(a);
  int first = 0, second = 0;
  dispatch::Cancellable one, two;
  one = window->observeFirstResponder([&] {
    ++first;
    two.cancel();  // the other one, not yet called this time
  });
  two = window->observeFirstResponder([&] { ++second; });
  window->makeFirstResponder(a);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
}

TEST_F(WindowTest, HidingOrRemovingTheFocusedViewGivesTheKeyboardToTheWindow) {
  auto box = std::make_shared<Flipped>(Rect{0, 0, 100, 100});
  auto field = std::make_shared<Focusable>(Rect{0, 0, 50, 20});
  window->contentView()->addSubview(box);
  box->addSubview(field);
  window->makeFirstResponder(field);
  box->setHidden(true);
  EXPECT_EQ(window->firstResponder(), window);
  box->setHidden(false);
  window->makeFirstResponder(field);
  field->removeFromSuperview();
  EXPECT_EQ(window->firstResponder(), window);
}

TEST_F(WindowTest, KeysGoToTheFirstResponderAndUpTheChain) {
  auto field = std::make_shared<Focusable>(Rect{0, 0, 50, 20});
  window->contentView()->addSubview(field);
  window->makeFirstResponder(field);
  window->sendEvent(Event::key(EventType::keyDown, 0, "a"));
  EXPECT_EQ(field->keys, (std::vector<std::string>{"a"}));
  // Escape goes on to the content view and the window, which ignore it.
  window->sendEvent(Event::key(EventType::keyDown, keys::escape));
  EXPECT_EQ(field->keys.size(), 1u);
}

TEST_F(WindowTest, MouseDownAndUpOnAButtonFireItsActionOnceAndHighlightOnlyWhileTracking) {
  auto button = std::make_shared<Button>(Rect{10, 10, 80, 30});
  window->contentView()->addSubview(button);
  int fired = 0;
  std::vector<bool> highlightDuring;
  button->setAction([&] {
    ++fired;
    highlightDuring.push_back(button->isHighlighted());
  });
  EXPECT_FALSE(button->isHighlighted());
  window->sendEvent(Event::mouse(EventType::leftMouseDown, {20, 20}));
  EXPECT_TRUE(button->isTracking());
  EXPECT_TRUE(button->isHighlighted());
  EXPECT_EQ(fired, 0);
  window->sendEvent(Event::mouse(EventType::leftMouseDragged, {200, 150}));  // out: highlight off
  EXPECT_FALSE(button->isHighlighted());
  window->sendEvent(Event::mouse(EventType::leftMouseDragged, {30, 20}));  // back in
  EXPECT_TRUE(button->isHighlighted());
  window->sendEvent(Event::mouse(EventType::leftMouseUp, {30, 20}));
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(highlightDuring, std::vector<bool>{false});
  EXPECT_FALSE(button->isHighlighted());
  EXPECT_FALSE(button->isTracking());

  // Released outside: no action.
  window->sendEvent(Event::mouse(EventType::leftMouseDown, {20, 20}));
  window->sendEvent(Event::mouse(EventType::leftMouseUp, {250, 150}));
  EXPECT_EQ(fired, 1);
  // Disabled: nothing at all.
  button->setEnabled(false);
  window->sendEvent(Event::mouse(EventType::leftMouseDown, {20, 20}));
  EXPECT_FALSE(button->isHighlighted());
  window->sendEvent(Event::mouse(EventType::leftMouseUp, {20, 20}));
  button->performClick();
  EXPECT_EQ(fired, 1);
  button->setEnabled(true);
  button->performClick();
  EXPECT_EQ(fired, 2);
}

TEST_F(WindowTest, ToggleButtonsFlipTheirStateBeforeTheAction) {
  auto toggle = std::make_shared<Button>(Rect{0, 0, 20, 20});
  toggle->setButtonType(ButtonType::switchButton);
  window->contentView()->addSubview(toggle);
  ControlState inAction = ControlState::mixed;
  toggle->setAction([&] { inAction = toggle->state(); });
  toggle->performClick();
  EXPECT_EQ(inAction, ControlState::on);
  toggle->performClick();
  EXPECT_EQ(toggle->state(), ControlState::off);
}

struct Hover : Flipped {
  using Flipped::Flipped;
  std::vector<std::string> log;
  void updateTrackingAreas() override {
    for (auto& a : std::vector(trackingAreas())) removeTrackingArea(a);
    addTrackingArea(std::make_shared<TrackingArea>(
        Rect{}, TrackingArea::mouseEnteredAndExited | TrackingArea::mouseMoved | TrackingArea::inVisibleRect,
        sharedView()));
  }
  void mouseEntered(const Event&) override { log.push_back("entered"); }
  void mouseExited(const Event&) override { log.push_back("exited"); }
  void mouseMoved(const Event&) override { log.push_back("moved"); }
};

TEST_F(WindowTest, TrackingAreasReportEnteringMovingAndLeaving) {
  auto row = std::make_shared<Hover>(Rect{0, 0, 100, 30});
  window->contentView()->addSubview(row);
  ASSERT_EQ(row->trackingAreas().size(), 1u);
  window->sendEvent(Event::mouse(EventType::mouseMoved, {50, 15}));
  window->sendEvent(Event::mouse(EventType::mouseMoved, {51, 15}));
  window->sendEvent(Event::mouse(EventType::mouseMoved, {150, 15}));
  EXPECT_EQ(row->log, (std::vector<std::string>{"entered", "moved", "moved", "exited"}));
  // The pointer's screen location follows the events.
  EXPECT_EQ(Application::shared().mouseLocation(), (Point{250, 115}));
  row->log.clear();
  window->sendEvent(Event::mouse(EventType::mouseMoved, {50, 15}));
  row->setHidden(true);
  window->sendEvent(Event::mouse(EventType::mouseMoved, {51, 15}));
  EXPECT_EQ(row->log, (std::vector<std::string>{"entered", "moved", "exited"}));
}

TEST_F(WindowTest, LocalMonitorsSeeEventsFirstAndMayConsumeThem) {
  auto button = std::make_shared<Button>(Rect{0, 0, 50, 50});
  window->contentView()->addSubview(button);
  int fired = 0;
  button->setAction([&] { ++fired; });
  std::vector<EventType> seen;
  bool swallow = false;
  auto monitor = Application::shared().addLocalMonitor(
      EventMask::of(EventType::leftMouseDown) | EventMask::of(EventType::rightMouseDown),
      [&](const Event& e) -> std::optional<Event> {
        seen.push_back(e.type);
        if (swallow) return std::nullopt;
        return e;
      });
  window->sendEvent(Event::mouse(EventType::leftMouseDown, {10, 10}));
  window->sendEvent(Event::mouse(EventType::leftMouseUp, {10, 10}));
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(seen, std::vector<EventType>{EventType::leftMouseDown});  // the mask leaves the release out
  swallow = true;
  window->sendEvent(Event::mouse(EventType::leftMouseDown, {10, 10}));
  window->sendEvent(Event::mouse(EventType::leftMouseUp, {10, 10}));
  EXPECT_EQ(fired, 1);
  monitor.cancel();
  window->sendEvent(Event::mouse(EventType::leftMouseDown, {10, 10}));
  window->sendEvent(Event::mouse(EventType::leftMouseUp, {10, 10}));
  EXPECT_EQ(fired, 2);
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(WindowTest, PanelsAndKeyWindows) {
  auto panel = Panel::make({0, 0, 100, 100});
  panel->setFloatingPanel(true);
  window->addChildWindow(panel, WindowOrdering::above);
  EXPECT_TRUE(panel->isPanel());
  EXPECT_FALSE(window->isKeyWindow());
  window->makeKeyAndOrderFront();
  EXPECT_TRUE(window->isKeyWindow());
  panel->makeKeyAndOrderFront();
  EXPECT_TRUE(panel->isKeyWindow());
  EXPECT_FALSE(window->isKeyWindow());
  EXPECT_EQ(Application::shared().windows().size(), 2u);
  panel->orderOut();
  EXPECT_FALSE(panel->isVisible());
  EXPECT_EQ(panel->parentWindow(), window);
}

// Takes the keyboard when it accepts, and passes every key on.
struct KeyStop : Flipped {
  using Flipped::Flipped;
  bool accepts = true;
  bool acceptsFirstResponder() const override { return accepts; }
};

struct KeyLoopTest : WindowTest {
  std::shared_ptr<TextField> field = TextField::textFieldWithString("name");
  std::shared_ptr<TextField> label = TextField::labelWithString("caption");
  std::shared_ptr<Button> button = std::make_shared<Button>(Rect{0, 40, 80, 24});
  std::shared_ptr<Button> disabled = std::make_shared<Button>(Rect{100, 40, 80, 24});
  std::shared_ptr<KeyStop> plain = std::make_shared<KeyStop>(Rect{0, 80, 40, 40});
  std::shared_ptr<Flipped> group = std::make_shared<Flipped>(Rect{0, 120, 300, 80});
  std::shared_ptr<Button> nested = std::make_shared<Button>(Rect{0, 0, 80, 24});

  void SetUp() override {
    WindowTest::SetUp();
    field->setFrame({0, 0, 200, 24});
    label->setFrame({0, 24, 200, 16});
    disabled->setEnabled(false);
    group->addSubview(nested);
    for (const std::shared_ptr<View>& v :
         std::vector<std::shared_ptr<View>>{field, label, button, disabled, plain, group})
      window->contentView()->addSubview(v);
  }
  std::shared_ptr<Responder> focused() { return window->firstResponder(); }
  void tab(bool back = false) {
    window->sendEvent(Event::key(EventType::keyDown, keys::tab, "\t", nullptr, back ? uint32_t{modifierShift} : 0u));
  }
};

TEST_F(KeyLoopTest, TabWalksTheTreeOrderThroughViewsThatCanTakeTheKeyboard) {
  EXPECT_FALSE(button->acceptsFirstResponder());  // a click does not focus it…
  EXPECT_TRUE(button->canBecomeKeyView());        // …Tab does
  EXPECT_FALSE(disabled->canBecomeKeyView());
  EXPECT_FALSE(label->canBecomeKeyView());

  tab();
  EXPECT_EQ(focused(), field->currentEditor());  // the field, through its editor
  tab();                                         // insertTab: from the field editor, up to the window
  EXPECT_EQ(focused(), button);
  EXPECT_EQ(field->currentEditor(), nullptr);
  tab();
  EXPECT_EQ(focused(), plain);
  tab();
  EXPECT_EQ(focused(), nested);  // inside a group, depth first
  tab();
  EXPECT_TRUE(field->currentEditor());  // round again
  tab(true);
  EXPECT_EQ(focused(), nested);
  tab(true);
  EXPECT_EQ(focused(), plain);
  // Hidden views and views that refuse are skipped.
  group->setHidden(true);
  plain->accepts = false;
  tab();
  EXPECT_TRUE(field->currentEditor());
  tab(true);
  EXPECT_EQ(focused(), button);
  // Command-Tab is not ours.
  window->sendEvent(Event::key(EventType::keyDown, keys::tab, "\t", nullptr, modifierCommand));
  EXPECT_EQ(focused(), button);
}

TEST_F(KeyLoopTest, ExplicitNextKeyViewsLeadAndBacktabFollowsThemBackwards) {
  plain->setNextKeyView(button);
  button->setNextKeyView(nested);
  nested->setNextKeyView(plain);
  window->makeFirstResponder(plain);
  EXPECT_TRUE(window->selectNextKeyView());
  EXPECT_EQ(focused(), button);
  EXPECT_TRUE(window->selectNextKeyView());
  EXPECT_EQ(focused(), nested);
  EXPECT_TRUE(window->selectNextKeyView());
  EXPECT_EQ(focused(), plain);
  EXPECT_TRUE(window->selectPreviousKeyView());
  EXPECT_EQ(focused(), nested);
  // A link to a view that cannot take the keyboard walks on from it.
  button->setEnabled(false);
  window->makeFirstResponder(plain);
  EXPECT_TRUE(window->selectKeyViewFollowingView(plain));
  EXPECT_EQ(focused(), nested);
  EXPECT_TRUE(window->selectKeyViewPrecedingView(nested));
  EXPECT_EQ(focused(), plain);
  // The field editor's backtab goes the other way round the loop.
  window->makeFirstResponder(field);
  ASSERT_TRUE(field->currentEditor());
  EXPECT_TRUE(field->currentEditor()->doCommand("insertBacktab:"));
  EXPECT_EQ(focused(), nested);
}

TEST_F(KeyLoopTest, NothingToStopAtLeavesTheKeyboardWhereItIs) {
  auto empty = Window::make({0, 0, 100, 100});
  EXPECT_FALSE(empty->selectNextKeyView());
  EXPECT_EQ(empty->firstResponder(), empty);
  auto lone = std::make_shared<Button>(Rect{0, 0, 50, 20});
  empty->contentView()->addSubview(lone);
  EXPECT_TRUE(empty->selectNextKeyView());
  EXPECT_EQ(empty->firstResponder(), lone);
  EXPECT_TRUE(empty->selectNextKeyView());  // the only stop keeps it
  EXPECT_EQ(empty->firstResponder(), lone);
}

TEST(SystemColors, FixedValuesPerAppearance) {
  struct Case {
    const char* name;
    const Color& color;
    int light[3], dark[3];
  } cases[] = {
      {"systemRed", Color::systemRed(), {255, 59, 48}, {255, 69, 58}},
      {"systemOrange", Color::systemOrange(), {255, 149, 0}, {255, 159, 10}},
      {"systemGreen", Color::systemGreen(), {40, 205, 65}, {50, 215, 75}},
      {"systemBlue", Color::systemBlue(), {0, 122, 255}, {10, 132, 255}},
      {"controlAccentColor", Color::controlAccentColor(), {0, 122, 255}, {10, 132, 255}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.color.name(), c.name);
    EXPECT_TRUE(c.color.identical(c.color));
    Rgba light = c.color.resolved(Appearance::aqua());
    Rgba dark = c.color.resolved(Appearance(AppearanceName::accessibilityHighContrastDarkAqua));
    EXPECT_EQ(light, (Rgba{c.light[0] / 255.0, c.light[1] / 255.0, c.light[2] / 255.0, 1})) << c.name;
    EXPECT_EQ(dark, (Rgba{c.dark[0] / 255.0, c.dark[1] / 255.0, c.dark[2] / 255.0, 1})) << c.name;
  }
}

}  // namespace
}  // namespace ui
