// The window-server side of the toolkit: screens, child windows and levels,
// key and main windows with activation, close and resize notifications,
// Escape, tracking while inactive, the accessibility journal, system
// symbols, composed characters, autoresizing and the effect views.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ui/controls/button.hpp"
#include "platform/ui/graphics_context.hpp"
#include "platform/ui/notification_center.hpp"
#include "platform/ui/renderer.hpp"
#include "platform/ui/screen.hpp"
#include "platform/ui/symbols.hpp"
#include "platform/ui/test_support.hpp"
#include "platform/ui/text_layout.hpp"
#include "platform/ui/visual_effect.hpp"

namespace ui {
namespace {

using testing::UiTest;

class WindowServerTest : public UiTest {};

TEST_F(WindowServerTest, ScreensDefaultAndReplaced) {
  auto screens = Screen::screens();
  ASSERT_EQ(screens.size(), 1u);
  EXPECT_EQ(screens[0].frame, (Rect{0, 0, 1440, 900}));
  EXPECT_EQ(screens[0].visibleFrame, (Rect{0, 0, 1440, 875}));
  EXPECT_EQ(screens[0].backingScaleFactor, 2);

  Screen left{{0, 0, 800, 600}, {0, 0, 800, 575}, 1}, right{{800, 0, 1000, 700}, {800, 0, 1000, 700}, 2};
  Screen::setScreens({left, right});
  auto window = Window::make({700, 100, 400, 300});
  EXPECT_EQ(Screen::screenFor(*window), right);  // 300 of its 400 points are on the right one
  window->makeKeyAndOrderFront();
  EXPECT_EQ(Screen::mainScreen(), right);
  window->setFrame({-900, 100, 400, 300});
  EXPECT_FALSE(Screen::screenFor(*window));
  EXPECT_EQ(Screen::mainScreen(), left);
  Screen::setScreens({});
  EXPECT_FALSE(Screen::mainScreen());
}

TEST_F(WindowServerTest, ChildWindowsShowAboveTheirParentAndMoveWithIt) {
  auto& app = Application::shared();
  auto parent = Window::make({100, 100, 400, 300});
  auto other = Window::make({150, 150, 400, 300});
  auto child = Panel::make({120, 120, 50, 50});
  parent->addChildWindow(child, WindowOrdering::above);
  EXPECT_FALSE(child->isVisible()) << "a hidden parent shows no child";
  parent->orderFront();
  EXPECT_TRUE(child->isVisible());
  other->orderFront();
  EXPECT_EQ(app.windowAtScreenPoint({160, 160}), other);
  parent->orderFront();
  EXPECT_EQ(app.orderedWindows(), (std::vector<std::shared_ptr<Window>>{child, parent, other}));
  EXPECT_EQ(app.windowAtScreenPoint({160, 160}), child);

  parent->setFrameOrigin({200, 50});
  EXPECT_EQ(child->frame(), (Rect{220, 70, 50, 50}));
  other->setLevel(window_level::floating);
  EXPECT_EQ(app.orderedWindows().front(), other);

  parent->orderOut();
  EXPECT_FALSE(child->isVisible());
  parent->removeChildWindow(child);
  EXPECT_EQ(child->parentWindow(), nullptr);
  parent->setFrameOrigin({0, 0});
  EXPECT_EQ(child->frame().origin, (Point{220, 70}));
}

struct Recorder : WindowDelegate {
  std::vector<std::string> calls;
  void windowWillClose(Window&) override { calls.push_back("willClose"); }
  void windowDidResignKey(Window&) override { calls.push_back("didResignKey"); }
};

TEST_F(WindowServerTest, CloseAndResizeNotifyObserversAndDelegate) {
  auto& center = NotificationCenter::defaultCenter();
  auto window = Window::make({0, 0, 200, 100});
  auto child = Panel::make({0, 0, 10, 10});
  window->addChildWindow(child, WindowOrdering::above);
  window->makeKeyAndOrderFront();
  auto delegate = std::make_shared<Recorder>();
  window->setDelegate(delegate);
  std::vector<std::string> heard;
  center.addObserver(Window::willCloseNotification, window.get(),
                     [&] { heard.push_back(window->isVisible() ? "willClose while visible" : "willClose after"); });
  center.addObserver(Window::didResizeNotification, window.get(), [&] { heard.push_back("didResize"); });

  window->setFrameOrigin({10, 10});
  EXPECT_TRUE(heard.empty()) << "a move is no resize";
  window->setFrame({10, 10, 300, 100});
  auto other = Window::make({0, 0, 10, 10});
  other->makeKeyAndOrderFront();
  EXPECT_EQ(delegate->calls, (std::vector<std::string>{"didResignKey"}));

  window->close();
  window->close();
  EXPECT_EQ(heard, (std::vector<std::string>{"didResize", "willClose while visible"}));
  EXPECT_EQ(delegate->calls, (std::vector<std::string>{"didResignKey", "willClose"}));
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(child->parentWindow(), nullptr);
  auto windows = Application::shared().windows();
  EXPECT_EQ(std::count(windows.begin(), windows.end(), window), 0);
  window->orderFront();
  EXPECT_FALSE(window->isVisible()) << "a closed window stays closed";
}

// What a watcher of the application's focus hears: activation changes and
// key-window changes, once each, the resigning window before the new one.
TEST_F(WindowServerTest, ActivationAndKeyWindowNotifications) {
  auto& center = NotificationCenter::defaultCenter();
  auto& app = Application::shared();
  app.setActive(false);
  app.setKeyWindow(nullptr);
  std::vector<std::string> heard;
  for (const char* name : {Application::didBecomeActiveNotification, Application::didResignActiveNotification,
                           Window::didBecomeKeyNotification, Window::didResignKeyNotification})
    center.addObserver(name, nullptr, [&heard, name] { heard.push_back(name); });

  app.setActive(true);
  app.setActive(true);
  auto first = Window::make({0, 0, 10, 10});
  auto second = Window::make({0, 0, 10, 10});
  app.setKeyWindow(first);
  app.setKeyWindow(first);
  app.setKeyWindow(second);
  app.setKeyWindow(nullptr);
  app.setActive(false);
  EXPECT_EQ(heard,
            (std::vector<std::string>{"NSApplicationDidBecomeActiveNotification", "NSWindowDidBecomeKeyNotification",
                                      "NSWindowDidResignKeyNotification", "NSWindowDidBecomeKeyNotification",
                                      "NSWindowDidResignKeyNotification", "NSApplicationDidResignActiveNotification"}));
}

struct EscapePanel : Panel {
  using Panel::Panel;
  int cancels = 0;
  bool doCommand(const std::string& selector) override {
    if (selector == "cancelOperation:") return ++cancels, true;
    return Panel::doCommand(selector);
  }
};

TEST_F(WindowServerTest, NonactivatingPanelsAndEscape) {
  auto& app = Application::shared();
  app.setActive(false);
  auto panel = std::make_shared<EscapePanel>(Rect{0, 0, 100, 100}, Window::nonactivatingPanel);
  panel->setContentView(std::make_shared<View>());
  panel->makeKeyAndOrderFront();
  EXPECT_TRUE(panel->isKeyWindow());
  EXPECT_FALSE(panel->isMainWindow());
  panel->sendEvent(Event::mouse(EventType::leftMouseDown, {10, 10}));
  panel->sendEvent(Event::mouse(EventType::leftMouseUp, {10, 10}));
  EXPECT_FALSE(app.isActive()) << "a click in a non-activating panel";
  panel->sendEvent(Event::key(EventType::keyDown, keys::escape));
  panel->sendEvent(Event::key(EventType::keyDown, keys::escape, {}, nullptr, modifierCommand));
  EXPECT_EQ(panel->cancels, 1);

  auto window = Window::make({0, 0, 100, 100});
  window->makeKeyAndOrderFront();
  EXPECT_TRUE(window->isMainWindow());
  EXPECT_FALSE(app.isActive());
  window->sendEvent(Event::mouse(EventType::leftMouseDown, {10, 10}));
  EXPECT_TRUE(app.isActive());
}

struct Tracked : View {
  using View::View;
  int entered = 0;
  void mouseEntered(const Event&) override { ++entered; }
};

TEST_F(WindowServerTest, AnInactiveApplicationHearsOnlyFromAlwaysActiveAreas) {
  auto window = Window::make({0, 0, 200, 100});
  auto always = std::make_shared<Tracked>(Rect{0, 0, 100, 100});
  auto activeOnly = std::make_shared<Tracked>(Rect{100, 0, 100, 100});
  window->contentView()->addSubview(always);
  window->contentView()->addSubview(activeOnly);
  always->addTrackingArea(std::make_shared<TrackingArea>(
      Rect{0, 0, 200, 100}, TrackingArea::mouseEnteredAndExited | TrackingArea::activeAlways, always));
  activeOnly->addTrackingArea(std::make_shared<TrackingArea>(
      Rect{0, 0, 100, 100}, TrackingArea::mouseEnteredAndExited | TrackingArea::activeInActiveApp, activeOnly));
  Application::shared().setActive(false);
  window->sendEvent(Event::mouse(EventType::mouseMoved, {50, 50}));
  window->sendEvent(Event::mouse(EventType::mouseMoved, {150, 50}));
  EXPECT_EQ(always->entered, 1);
  EXPECT_EQ(activeOnly->entered, 0);
  Application::shared().setActive(true);
  window->sendEvent(Event::mouse(EventType::mouseMoved, {151, 50}));
  EXPECT_EQ(activeOnly->entered, 1);
}

TEST_F(WindowServerTest, AccessibilityJournalAndPressActions) {
  auto& app = Application::shared();
  auto row = std::make_shared<View>();
  row->setAccessibilityLabel("row");
  app.postAccessibilityNotification(row, "AXSelectedRowsChanged");
  app.postAccessibilityAnnouncement("work account, password", Application::announcementPriorityHigh);
  auto& journal = app.accessibilityNotifications();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].element.lock(), row);
  EXPECT_EQ(journal[1].name, Application::announcementRequested);
  EXPECT_EQ(journal[1].announcement, "work account, password");
  EXPECT_EQ(journal[1].priority, 90);

  EXPECT_FALSE(row->accessibilityPerformPress());
  int presses = 0;
  row->setAccessibilityPressAction([&] { return ++presses, true; });
  EXPECT_TRUE(row->accessibilityPerformPress());
  auto button = std::make_shared<Button>();
  int clicks = 0;
  button->setAction([&] { ++clicks; });
  EXPECT_TRUE(button->accessibilityPerformPress());
  button->setEnabled(false);
  EXPECT_FALSE(button->accessibilityPerformPress());
  EXPECT_EQ(presses + clicks, 2);
}

TEST_F(WindowServerTest, SystemSymbolsByName) {
  auto key = systemSymbolImage("key.fill", "Key");
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->isTemplate());
  EXPECT_EQ(key->symbolName(), "key.fill");
  EXPECT_FALSE(systemSymbolImage("no.such.symbol"));
  auto sized = withSymbolConfiguration(key, 14, FontWeight::regular);
  EXPECT_EQ(sized->size(), (Size{14, 14}));
  EXPECT_EQ(sized->symbolPointSize(), 14);
  EXPECT_EQ(sized->accessibilityDescription(), "Key");
  // Enough pixels for a 2× screen.
  EXPECT_GE(sized->bestRepresentation(2)->bitmap->width(), 28);
  EXPECT_TRUE(Application::shared().applicationIconImage());
}

TEST_F(WindowServerTest, ComposedCharacterStarts) {
  struct Case {
    std::u16string text;
    std::size_t index, start;
  };
  const Case cases[] = {
      {u"abc", 1, 1},
      {u"ae\u0301b", 2, 1},              // combining acute
      {u"a\U0001F600b", 2, 1},           // low surrogate
      {u"a#\uFE0F\u20E3b", 3, 1},        // keycap sequence
      {u"a\U0001F1EB\U0001F1F7", 4, 1},  // a flag: two regional indicators
      {u"a\xD800"
       u"b",
       1, 1},  // a lone surrogate is a character of its own
      {u"ab", 5, 5},
  };
  for (const auto& c : cases) EXPECT_EQ(composedCharacterStart(c.text, c.index), c.start) << c.index;
}

TEST_F(WindowServerTest, SizableSubviewsFollowTheirSuperview) {
  auto outer = std::make_shared<View>(Rect{0, 0, 100, 100});
  auto both = std::make_shared<View>(Rect{0, 0, 100, 100});
  auto fixed = std::make_shared<View>(Rect{10, 10, 20, 20});
  both->setAutoresizingMask(viewWidthSizable | viewHeightSizable);
  outer->addSubview(both);
  outer->addSubview(fixed);
  outer->setFrameSize({150, 80});
  EXPECT_EQ(both->frame(), (Rect{0, 0, 150, 80}));
  EXPECT_EQ(fixed->frame(), (Rect{10, 10, 20, 20}));
}

TEST_F(WindowServerTest, MaskedEffectViewsAndTheGlassClass) {
  // The mask's corners keep their radius at any size: the corner pixel is
  // clear, the middle filled.
  double r = 10;
  auto mask = drawImage({2 * r + 1, 2 * r + 1}, 2, false, [&](GraphicsContext& g) {
    g.fill(Path::roundedRect({0, 0, 2 * r + 1, 2 * r + 1}, r, r), {0, 0, 0, 1});
  });
  mask->setCapInsets({r, r, r, r});
  auto effect = std::make_shared<VisualEffectView>(Rect{0, 0, 200, 80});
  effect->setMaterial(VisualEffectMaterial::menu);
  effect->setMaskImage(mask);
  auto bitmap = renderView(*effect);
  EXPECT_EQ(bitmap->pixel(0, 0) >> 24, 0u);
  EXPECT_EQ(bitmap->pixel(199, 79) >> 24, 0u);
  EXPECT_GT(bitmap->pixel(100, 40) >> 24, 200u);
  EXPECT_GT(bitmap->pixel(100, 1) >> 24, 200u) << "the edge between the corners is filled";

  EXPECT_FALSE(classNamed("NSGlassEffectView"));
  registerGlassEffectView();
  const ViewClass* glass = classNamed("NSGlassEffectView");
  ASSERT_TRUE(glass);
  EXPECT_TRUE(glass->instancesRespondTo("setCornerRadius:"));
  auto pane = glass->make({0, 0, 50, 50});
  auto content = std::make_shared<View>();
  EXPECT_TRUE(glass->setValueForKey(*pane, "cornerRadius", 14.0));
  EXPECT_TRUE(glass->setValueForKey(*pane, "contentView", content));
  EXPECT_FALSE(glass->setValueForKey(*pane, "material", 1.0));
  EXPECT_EQ(dynamic_cast<GlassEffectView&>(*pane).cornerRadius(), 14);
  EXPECT_EQ(content->superview(), pane);
  EXPECT_EQ(content->frame(), (Rect{0, 0, 50, 50}));
  unregisterGlassEffectView();
  EXPECT_FALSE(classNamed("NSGlassEffectView"));
}

}  // namespace
}  // namespace ui
