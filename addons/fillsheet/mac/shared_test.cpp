// The panel host through a dummy subclass and a recording event channel:
// floating stacks, the closing paths and their events, the keyboard's way
// back to the browser window; and the dropdown (with and without glass), a
// prompt and the pairing panel in each state rendered against golden images.

#include "addons/fillsheet/mac/shared.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "addons/fillsheet/mac/dropdown.hpp"
#include "addons/fillsheet/mac/pairing.hpp"
#include "addons/fillsheet/mac/prompt.hpp"
#include "platform/ui/renderer.hpp"
#include "platform/ui/screen.hpp"
#include "platform/ui/test_support.hpp"
#include "platform/ui/visual_effect.hpp"

namespace fillsheet {
namespace {

// Delivers on the main queue, in a later turn, as the thread-safe function does.
struct Delivered {
  std::vector<std::string> types;
};

class QueueChannel final : public EventSink::Channel {
 public:
  explicit QueueChannel(std::shared_ptr<Delivered> out) : out_(std::move(out)) {}
  bool queue(std::unique_ptr<EventSink::Queued> event) override {
    std::shared_ptr<EventSink::Queued> held(std::move(event));
    dispatch::postToMain([held, out = out_] {
      if (!*held->cancelled) out->types.push_back(held->event.type);
    });
    return true;
  }
  void release() override {}

 private:
  std::shared_ptr<Delivered> out_;
};

std::shared_ptr<EventSink> RecordingSink(const std::shared_ptr<Delivered>& out) {
  return std::make_shared<EventSink>(std::make_unique<QueueChannel>(out));
}

// A floating panel of a fixed size that says "closed" when it closes itself.
class DummyHost : public AFPanelHost {
 public:
  DummyHost(const std::shared_ptr<ui::Window>& parent, ui::Size size, std::shared_ptr<EventSink> sink,
            bool allowsKey = true)
      : AFPanelHost(parent, AFPanel::panelAllowingKey(allowsKey), std::move(sink)) {
    panel()->setFrame({0, 0, size.width, size.height});
  }
  int closedItselfCalls = 0;
  void sendEvent(const char* type) { sink()->Send(PanelEvent{type, {}}); }

 protected:
  void sendClosedEvent() override { sendEvent("closed"); }
  void closedItself() override { ++closedItselfCalls; }
};

class PanelHostTest : public ui::testing::UiTest {
 protected:
  std::shared_ptr<ui::Window> parent = ui::Window::make({100, 100, 800, 600});
  void SetUp() override {
    UiTest::SetUp();
    parent->makeKeyAndOrderFront();
  }
  void TearDown() override {
    HideDropdown();
    HideAllPrompts();
    HidePairing();
    for (auto& host : std::vector(FloatingHosts())) host->close();
    ui::unregisterGlassEffectView();
    UiTest::TearDown();
  }
  std::shared_ptr<DummyHost> floating(ui::Size size, const std::shared_ptr<Delivered>& out = nullptr) {
    auto host =
        AFPanelHost::makeHost<DummyHost>(parent, size, RecordingSink(out ? out : std::make_shared<Delivered>()));
    host->attachFloating(true);
    return host;
  }
};

TEST_F(PanelHostTest, SinkStates) {
  struct Case {
    const char* name;
    std::function<void(std::shared_ptr<EventSink>&)> then;
    std::vector<std::string> delivered;
  };
  std::vector<Case> cases = {
      {"finished", [](auto& s) { s->Finish(); }, {"a"}},
      {"finished, then cancelled", [](auto& s) { s->Finish(), s->Cancel(); }, {"a"}},
      {"cancelled", [](auto& s) { s->Cancel(); }, {}},
      {"cancelled, then finished", [](auto& s) { s->Cancel(), s->Finish(); }, {}},
      {"destroyed while open", [](auto& s) { s.reset(); }, {}},
  };
  for (auto& c : cases) {
    auto out = std::make_shared<Delivered>();
    auto sink = RecordingSink(out);
    sink->Send(PanelEvent{"a", {}});
    c.then(sink);
    if (sink) sink->Send(PanelEvent{"late", {}});  // never after a close of either kind
    sink.reset();
    queue.runUntilIdle();
    EXPECT_EQ(out->types, c.delivered) << c.name;
  }
}

TEST_F(PanelHostTest, FloatingPanelsHangInTheTopRightCornerAndFollowTheWindow) {
  auto first = floating({200, 100});
  auto second = floating({150, 80});
  // Content top right: (900, 700).
  EXPECT_EQ(first->panel()->frame(), (ui::Rect{688, 588, 200, 100}));
  EXPECT_EQ(second->panel()->frame(), (ui::Rect{738, 500, 150, 80}));
  EXPECT_EQ(first->panel()->parentWindow(), parent);
  EXPECT_TRUE(first->panel()->isVisible());

  parent->setFrame({100, 100, 1000, 500});  // wider and lower: restacked
  EXPECT_EQ(first->panel()->frame(), (ui::Rect{888, 488, 200, 100}));
  EXPECT_EQ(second->panel()->frame(), (ui::Rect{938, 400, 150, 80}));
  parent->setFrameOrigin({200, 100});  // moved: the child windows move with it
  EXPECT_EQ(first->panel()->frame().origin, (ui::Point{988, 488}));

  first->close();
  EXPECT_EQ(second->panel()->frame(), (ui::Rect{1038, 508, 150, 80})) << "the gap closes";

  // Taller than the room below the anchor: 12 points above the visible bottom.
  auto tall = floating({100, 900});
  EXPECT_EQ(tall->panel()->frame().origin.y, 12);
}

TEST_F(PanelHostTest, ClosingPaths) {
  struct Case {
    const char* cause;
    std::function<void(DummyHost&)> close;
    std::vector<std::string> delivered;
    int closedItself;
  };
  std::vector<Case> cases = {
      {"parent window closes", [&](DummyHost&) { parent->close(); }, {"select", "closed"}, 1},
      {"its own panel closes", [](DummyHost& h) { h.panel()->close(); }, {"select", "closed"}, 1},
      {"closes itself", [](DummyHost& h) { h.closeItself(); }, {"select", "closed"}, 1},
      {"closed by the host", [](DummyHost& h) { h.close(); }, {}, 0},
  };
  for (auto& c : cases) {
    parent = ui::Window::make({100, 100, 800, 600});
    parent->makeKeyAndOrderFront();
    auto out = std::make_shared<Delivered>();
    auto host = floating({100, 50}, out);
    host->sendEvent("select");
    c.close(*host);
    host->sendEvent("hover");  // after any close: never delivered
    EXPECT_TRUE(out->types.empty()) << c.cause << ": nothing inside the call";
    queue.runUntilIdle();
    EXPECT_EQ(out->types, c.delivered) << c.cause;
    EXPECT_EQ(host->closedItselfCalls, c.closedItself) << c.cause;
    EXPECT_TRUE(host->isClosed());
    EXPECT_FALSE(host->panel()->isVisible());
    EXPECT_EQ(host->panel()->parentWindow(), nullptr);
    EXPECT_TRUE(FloatingHosts().empty()) << c.cause;
    EXPECT_EQ(ui::NotificationCenter::defaultCenter().observerCount(), 0u) << c.cause;
    // A second close of either kind does nothing.
    host->close();
    host->closeItself();
    queue.runUntilIdle();
    EXPECT_EQ(out->types, c.delivered) << c.cause;
    EXPECT_EQ(host->closedItselfCalls, c.closedItself);
  }
}

TEST_F(PanelHostTest, DroppingTheLastReferenceTearsDownSilently) {
  auto out = std::make_shared<Delivered>();
  auto host = AFPanelHost::makeHost<DummyHost>(parent, ui::Size{100, 50}, RecordingSink(out));
  host->attachFloating(false);
  auto panel = host->panel();
  host->sendEvent("select");
  host.reset();
  queue.runUntilIdle();
  EXPECT_TRUE(out->types.empty());
  EXPECT_FALSE(panel->isVisible());
  EXPECT_TRUE(parent->childWindows().empty());
}

TEST_F(PanelHostTest, AHostHeldOnlyByTheFloatingListClosesWhole) {
  // As a prompt's hide does: leave its own registry, then close.
  auto host = floating({100, 50});
  auto panel = host->panel();
  DummyHost* raw = host.get();
  host.reset();
  raw->close();
  EXPECT_TRUE(FloatingHosts().empty());
  EXPECT_FALSE(panel->isVisible());
}

TEST_F(PanelHostTest, AKeyPanelGivesTheKeyboardBackToAVisibleParentOnly) {
  auto host = floating({100, 50});
  host->panel()->makeKeyWindow();
  EXPECT_TRUE(host->panel()->isKeyWindow());
  host->close();
  EXPECT_TRUE(parent->isKeyWindow());

  auto second = floating({100, 50});
  second->panel()->makeKeyWindow();
  parent->orderOut();
  second->panel()->orderFront();
  second->panel()->makeKeyWindow();
  second->close();
  EXPECT_FALSE(parent->isKeyWindow());

  // A panel that may not take the keyboard (the dropdown) never becomes key.
  parent->makeKeyAndOrderFront();
  auto dropdownLike =
      AFPanelHost::makeHost<DummyHost>(parent, ui::Size{100, 50}, RecordingSink(std::make_shared<Delivered>()), false);
  dropdownLike->attachFloating(false);
  dropdownLike->panel()->makeKeyWindow();
  EXPECT_TRUE(parent->isKeyWindow());
  dropdownLike->close();
}

TEST_F(PanelHostTest, EscapeReachesOnEscapeOnly) {
  auto host = floating({100, 50});
  int escapes = 0;
  host->panel()->setOnEscape([&] { ++escapes; });
  host->panel()->makeKeyWindow();
  host->panel()->sendEvent(ui::Event::key(ui::EventType::keyDown, ui::keys::escape));
  EXPECT_EQ(escapes, 1);
  host->close();
  EXPECT_FALSE(host->panel()->hasOnEscape());
}

TEST_F(PanelHostTest, PlacementHelpers) {
  // A zero-size anchor still finds its screen.
  ui::Screen::setScreens({{{0, 0, 800, 600}, {0, 0, 800, 575}, 1}, {{800, 0, 800, 600}, {800, 0, 800, 600}, 2}});
  EXPECT_EQ(VisibleFrameFor({900, 100, 0, 0}, nullptr), (ui::Rect{800, 0, 800, 600}));
  // Off every screen: the window's screen, else the main one.
  EXPECT_EQ(VisibleFrameFor({5000, 5000, 10, 10}, nullptr), (ui::Rect{0, 0, 800, 575}));
  ui::Screen::setScreens({});
  EXPECT_TRUE(VisibleFrameFor({0, 0, 10, 10}, parent.get()).isEmpty());
  EXPECT_EQ(AnchorInScreen(parent.get(), {50, 100, 200, 24}), (ui::Rect{150, 576, 200, 24}));
  EXPECT_EQ(AnchorInScreen(nullptr, {50, 100, 200, 24}), (ui::Rect{50, -124, 200, 24}));

  EXPECT_EQ(DropdownCornerRadius(), 10);
  EXPECT_EQ(FloatingCornerRadius(), 12);
  ui::registerGlassEffectView();
  EXPECT_EQ(DropdownCornerRadius(), 14);
  EXPECT_EQ(FloatingCornerRadius(), 20);

  EXPECT_TRUE(SameText(std::nullopt, std::nullopt));
  EXPECT_FALSE(SameText(u"a", std::nullopt));
  EXPECT_TRUE(ImageForIcon(Icon::passwordsApp, 14)->symbolName() == "key.fill");
  EXPECT_EQ(ImageForIcon(Icon::none, 14), nullptr);
}

// The dropdown of the golden images: icons, subtitles, a separator, a
// highlighted (selected) row, a dismiss button and a footer.
DropdownOptions GoldenOptions() {
  DropdownOptions o;
  o.anchor = {40, 60, 240, 24};
  o.rows = {
      {u"work", u"work account", u"jane@work.example", Icon::key, false, false},
      {u"home", u"home", u"jane@example.com", Icon::key, false, true},
      {u"passkey", u"Passkey", u"jane", Icon::passkey, false, false},
      {u"manage", u"Manage passwords\u2026", std::nullopt, Icon::settings, true, false},
  };
  o.selectedId = u"home";
  o.frameOrigin = u"https://accounts.example.com";
  return o;
}

TEST_F(PanelHostTest, DropdownMatchesGoldenImages) {
  for (bool glass : {false, true}) {
    if (glass) ui::registerGlassEffectView();
    ShowDropdown(parent, GoldenOptions(), RecordingSink(std::make_shared<Delivered>()));
    auto panel = gDropdown()->panel();
    ui::RenderOptions options;
    options.scale = 2;
    options.background = ui::Rgba{0.85, 0.87, 0.9, 1};
    auto bitmap = ui::renderWindow(*panel, options);
    ui::testing::expectMatchesGolden(
        *bitmap, std::string(FILLSHEET_TEST_DATA) + (glass ? "/dropdown-glass.png" : "/dropdown.png"));
    HideDropdown();
  }
}

TEST_F(PanelHostTest, AHighlightedRowRedrawsWhenTheAppearanceChanges) {
  ShowDropdown(parent, GoldenOptions(), RecordingSink(std::make_shared<Delivered>()));
  auto panel = gDropdown()->panel();
  ui::renderWindow(*panel);
  auto& rows = gDropdown()->rowViews();
  ASSERT_TRUE(rows[1]->highlighted());
  EXPECT_FALSE(rows[1]->needsDisplay());
  ui::Application::shared().setAppearance(ui::Appearance::darkAqua());
  EXPECT_TRUE(rows[1]->needsDisplay());
}

void ExpectPanelMatches(ui::Window& panel, const std::string& name) {
  ui::RenderOptions options;
  options.scale = 2;
  options.background = ui::Rgba{0.85, 0.87, 0.9, 1};
  auto bitmap = ui::renderWindow(panel, options);
  ui::testing::expectMatchesGolden(*bitmap, std::string(FILLSHEET_TEST_DATA) + "/" + name + ".png");
}

TEST_F(PanelHostTest, PromptMatchesGoldenImage) {
  PromptOptions o;
  o.title = u"Save this password for accounts.example.com?";
  o.fields = {
      {u"user", u"User name", u"jane@example.com", PromptFieldKind::text},
      {u"site", u"Site", u"accounts.example.com", PromptFieldKind::readonly},
      {u"pass", u"Password", u"hunter2", PromptFieldKind::secure},
      {u"remember", u"Remember this password on every device signed in to this account", u"true",
       PromptFieldKind::checkbox},
  };
  o.buttons = {{u"never", u"Never", PromptButtonRole::destructive},
               {u"save", u"Save", PromptButtonRole::defaultRole},
               {u"cancel", u"Not now", PromptButtonRole::cancel}};
  int32_t id = ShowPrompt(parent, o, RecordingSink(std::make_shared<Delivered>()));
  PromptUpdate update;
  update.hasError = true;
  update.error = u"The password could not be saved.";
  update.busy = true;
  UpdatePrompt(id, update);
  ExpectPanelMatches(*Prompts().at(id)->panel(), "prompt");
}

TEST_F(PanelHostTest, PairingMatchesGoldenImages) {
  PairingOptions o;
  o.title = u"Enter the code shown on your phone";
  o.state.kind = PairingStateKind::enterCode;
  o.state.error = u"That code didn't work. Try again.";
  ShowPairing(parent, o, RecordingSink(std::make_shared<Delivered>()));
  auto& pairing = gPairing();
  ExpectPanelMatches(*pairing->panel(), "pairing-enter-code");
  PairingState verifying;
  verifying.kind = PairingStateKind::verifying;
  UpdatePairing(verifying);
  ExpectPanelMatches(*pairing->panel(), "pairing-verifying");
  PairingState choose;
  choose.kind = PairingStateKind::chooseReplace;
  choose.label = u"Replace the passwords saved on this Mac with the ones from your phone";
  UpdatePairing(choose);
  ExpectPanelMatches(*pairing->panel(), "pairing-choose-replace");
  PairingState unavailable;
  unavailable.kind = PairingStateKind::unavailable;
  unavailable.message = u"Pairing isn't available right now.";
  UpdatePairing(unavailable);
  ExpectPanelMatches(*pairing->panel(), "pairing-unavailable");
}

}  // namespace
}  // namespace fillsheet
