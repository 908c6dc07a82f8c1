#include "platform/ui/window.hpp"

#include "platform/ui/controls.hpp"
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
  panel->setParentWindow(window);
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

}  // namespace
}  // namespace ui
