#include "TamselUI/kit/NativeSurfaceController.hpp"
#include "TamselUI/kit/NativeIcons.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <system_error>

#include "TamselUI/panekit/NativeRouteRegistry.hpp"
#include "TamselUI/panekit/NativeRoutes.hpp"
#include "platform/ui/animation.hpp"
#include "platform/ui/layer.hpp"
#include "platform/ui/test_support.hpp"

namespace tamsel_ui {
namespace {

constexpr std::string_view kScope = R"({"windowId":"w1","layerId":"l1","profileId":"p1"})";

struct Controller : ui::testing::UiTest {
  std::vector<NativeValue> sent;

  std::shared_ptr<NativeSurfaceController> make(std::string_view route = "/ui/hung-page") {
    auto c = NativeSurfaceController::make(
        route, kScope, [this](const std::string& text) { sent.push_back(*NativeValue::json(text)); },
        NativeRouteRegistry::make);
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message());
    return c.ok() ? *c : nullptr;
  }

  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (const auto& m : sent)
      out.push_back(m["kind"].string().value_or("?") + ":" + m["action"].string().value_or(""));
    return out;
  }

  std::shared_ptr<ui::Window> windowWith(const std::shared_ptr<NativeSurfaceController>& c) {
    auto window = ui::Window::make(ui::Rect{{0, 0}, {400, 300}});
    window->contentView()->addSubview(c->view());
    return window;
  }
};

NativeValue json(std::string_view text) { return *NativeValue::json(text); }

TEST_F(Controller, TheRegistryKnowsExactlyItsEighteenRoutes) {
  const char* routes[] = {"bookmark-editor",
                          "bookmarks-widget",
                          "browser-action-list",
                          "copy-toast",
                          "domain-specific-options",
                          "download-arrival",
                          "downloads-widget",
                          "drag-overlay",
                          "find-on-page",
                          "fullscreen-warning",
                          "hung-page",
                          "permissions-dialog",
                          "settings-options",
                          "split-view-menu",
                          "tab-detach-overlay",
                          "tab-hover-popover",
                          "tab-recency-switcher",
                          "tooltip"};
  auto bridge = NativeBridge::make(NativeScope{"w", "l", "p"}, nullptr, queue);
  for (const char* name : routes) {
    std::string route = std::string("/ui/") + name;
    auto surface = NativeRouteRegistry::make(route, bridge);
    ASSERT_TRUE(surface.ok()) << route;
    auto view = (*surface)->view();
    EXPECT_EQ(std::dynamic_pointer_cast<NativeSurface>(view), *surface) << route;  // answers itself
    std::string expectedClass = "NativeRoute_ui_" + std::string(name);
    std::replace(expectedClass.begin(), expectedClass.end(), '-', '_');
    EXPECT_EQ(view->className(), expectedClass);
    EXPECT_TRUE(view->isFlipped());
    // The find bar keeps its model's state and the field's selection.
    if (route == "/ui/find-on-page") {
      EXPECT_EQ((*surface)->reloadState(),
                *NativeValue::json(R"({"state":{"generation":0,"query":"","typed":false,"pending":false},)"
                                   R"("selectionStart":0,"selectionLength":0,"focused":false})"));
    }
    // The permission prompt keeps the user's choices for its question.
    else if (route == "/ui/permissions-dialog") {
      EXPECT_EQ((*surface)->reloadState(),
                *NativeValue::json(R"({"generation":-1,"remember":false,"addingAnyway":false,"expanded":[]})"));
    }
    // The site options keep their model's state, the open pane and the scroll offset.
    else if (route == "/ui/domain-specific-options") {
      EXPECT_EQ((*surface)->reloadState(),
                *NativeValue::json(R"({"state":{"pageId":"","url":"","permissions":null,"devices":null,)"
                                   R"("certificate":null,"permissionOverrides":{},"deviceBlocks":{},"revoked":[],)"
                                   R"("adBlock":null,"reloadOffered":false},"dropdown":null,"scroll":0})"));
    }
    // The main menu keeps which of its columns are open.
    else if (route == "/ui/settings-options") {
      EXPECT_EQ((*surface)->reloadState(),
                *NativeValue::json(R"({"section":null,"sectionY":0,"nestedOpen":false,"nestedY":0})"));
    }
    // The bookmark editor keeps its draft, the open dropdown and the focused field with its selection;
    // the folder popover its open folder, selection and scroll.
    else if (route == "/ui/bookmark-editor") {
      EXPECT_EQ((*surface)->reloadState(),
                *NativeValue::json(R"({"draft":{"generation":null,"name":"","url":"","folder":"bookmark_bar",)"
                                   R"("creating":false,"newFolder":""},"dropdown":false,"focus":"name",)"
                                   R"("selectionStart":0,"selectionLength":0})"));
    } else if (route == "/ui/bookmarks-widget") {
      EXPECT_EQ((*surface)->reloadState(), *NativeValue::json(R"({"folder":null,"selected":null,"scroll":0})"));
    } else
      EXPECT_TRUE((*surface)->reloadState().isNull()) << route;
    EXPECT_EQ((*surface)->playsWidgetTransition(), route != "/ui/tab-hover-popover") << route;
    if (route != "/ui/find-on-page") { EXPECT_EQ((*surface)->focusView(), view) << route; }
  }
  auto find = *NativeRouteRegistry::make("/ui/find-on-page", bridge);
  EXPECT_NE(find->focusView(), find->view());
  EXPECT_TRUE(find->focusView()->isDescendantOf(*find->view()));
  auto copy = std::dynamic_pointer_cast<NativeStatusToastSurface>(*NativeRouteRegistry::make("/ui/copy-toast", bridge));
  auto warning =
      std::dynamic_pointer_cast<NativeStatusToastSurface>(*NativeRouteRegistry::make("/ui/fullscreen-warning", bridge));
  ASSERT_TRUE(copy && warning);
  EXPECT_EQ(copy->mode(), NativeStatusToastSurface::Mode::copy);
  EXPECT_EQ(warning->mode(), NativeStatusToastSurface::Mode::fullscreenWarning);

  for (std::string bad : {"/ui/Tooltip", "/ui/tooltip/", "ui/tooltip", "", "/ui/tooltip?x=1", " /ui/tooltip"}) {
    auto r = NativeRouteRegistry::make(bad, bridge);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().description(), "Unknown native UI route: " + bad);
  }
}

TEST_F(Controller, CreationFailsWithTheScopeOrRouteErrorAndCountsNothing) {
  auto before = NativeSurfaceController::liveControllers();
  auto badRoute = NativeSurfaceController::make("/ui/nope", kScope, nullptr, NativeRouteRegistry::make);
  ASSERT_FALSE(badRoute.ok());
  EXPECT_EQ(badRoute.error().message(), "Unknown native UI route: /ui/nope");
  auto badScope = NativeSurfaceController::make("/ui/tooltip", R"({"windowId":"w","layerId":"l"})", nullptr,
                                                NativeRouteRegistry::make);
  ASSERT_FALSE(badScope.ok());
  EXPECT_NE(badScope.error().message().find("profileId"), std::string::npos) << badScope.error().message();
  EXPECT_EQ(NativeSurfaceController::liveControllers(), before);
}

TEST_F(Controller, PresentingRunsTheStepsOnceAndHidingUndoesThem) {
  auto c = make();
  c->setPresented(false);  // never presented: nothing
  EXPECT_TRUE(sent.empty());
  c->setPresented(true);
  c->setPresented(true);
  EXPECT_EQ(kinds(), std::vector<std::string>{"state:subscribe"});
  EXPECT_EQ(sent[0], json(R"({"kind":"state","action":"subscribe","topic":"ui.theme","key":"w1"})"));
  ASSERT_TRUE(c->receive(R"({"kind":"state","topic":"ui.theme","key":"w1"})", R"({"resolvedTheme":"dark"})").ok());
  EXPECT_EQ(c->view()->appearance()->name(), ui::AppearanceName::darkAqua);
  advance(0);
  EXPECT_EQ(kinds(), (std::vector<std::string>{"state:subscribe", "ready:"}));
  c->setPresented(false);
  EXPECT_EQ(kinds(), (std::vector<std::string>{"state:subscribe", "ready:", "state:unsubscribe"}));
  EXPECT_FALSE(c->receive("not json", std::nullopt).ok());
}

TEST_F(Controller, ARestoredViewHalfWaitsForTheNextPresentation) {
  struct Recording : NativeMenuSurface {
    using NativeMenuSurface::NativeMenuSurface;
    std::vector<NativeValue> restored;
    void restoreReloadState(const NativeValue& v) override { restored.push_back(v); }
  };
  auto c = make();
  // The registry's surface is replaced by a recording one for this test.
  auto recording = std::make_shared<Recording>(c->bridge());
  const_cast<std::shared_ptr<NativeSurface>&>(c->surface()) = recording;

  c->setPresented(true);
  ASSERT_TRUE(c->restoreReloadState(R"({"bridge":{"states":{}},"view":{"v":1}})").ok());
  EXPECT_TRUE(recording->restored.empty());
  ASSERT_TRUE(c->restoreReloadState(R"({"view":{"v":2}})").ok());
  c->setPresented(false);
  c->setPresented(true);
  ASSERT_EQ(recording->restored.size(), 1u);
  EXPECT_EQ(recording->restored[0], json(R"({"v":2})"));

  ASSERT_TRUE(c->restoreReloadState("3").ok());  // a bare number: null halves
  c->setPresented(false);
  c->setPresented(true);
  ASSERT_EQ(recording->restored.size(), 2u);
  EXPECT_TRUE(recording->restored[1].isNull());

  EXPECT_FALSE(c->restoreReloadState("{oops").ok());
}

// A presentation refused midway (its text cannot be laid out under a
// per-user process limit: std::system_error) after the surface subscribed,
// or while it restores the host's reload state: the call throws, the surface
// is taken back whole (every subscription it made ends), and the next
// presentation is a first one: it sends what a first presentation sends,
// restores the reload state the refused one could not, and becomes ready.
TEST_F(Controller, APresentationRefusedMidwayIsTakenBackWholeAndTheNextIsAFirstOne) {
  struct Refusing : NativeMenuSurface {
    using NativeMenuSurface::NativeMenuSurface;
    std::string refuseIn;
    std::vector<NativeValue> restored;
    dispatch::Cancellable own;
    void present() override {
      NativeMenuSurface::present();
      own = bridge()->subscribe("pane.state", "w1", [](const NativeValue&) {});
      if (refuseIn == "present") refuse();
    }
    void dismiss() override {
      own.cancel();
      NativeMenuSurface::dismiss();
    }
    void restoreReloadState(const NativeValue& v) override {
      if (refuseIn == "restore") refuse();
      restored.push_back(v);
    }
    static void refuse() { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); }
  };
  const auto withRefusing = [&](const std::shared_ptr<NativeSurfaceController>& c) {
    auto surface = std::make_shared<Refusing>(c->bridge());
    const_cast<std::shared_ptr<NativeSurface>&>(c->surface()) = surface;
    return surface;
  };
  // What a first presentation sends.
  auto reference = make();
  withRefusing(reference);
  reference->setPresented(true);
  const auto first = std::exchange(sent, {});
  ASSERT_EQ(first.size(), 2u);

  for (const std::string place : {"present", "restore"}) {
    auto c = make();
    auto surface = withRefusing(c);
    sent.clear();  // the last round's surface, ended
    ASSERT_TRUE(c->restoreReloadState(R"({"view":{"v":1}})").ok());
    surface->refuseIn = place;
    EXPECT_THROW(c->setPresented(true), std::system_error) << place;
    EXPECT_FALSE(c->presented()) << place;
    // What the refused call began, it ended.
    EXPECT_EQ(kinds(), (std::vector<std::string>{"state:subscribe", "state:subscribe", "state:unsubscribe",
                                                 "state:unsubscribe"}))
        << place;
    sent.clear();
    advance(0);
    EXPECT_TRUE(sent.empty()) << place << ": no ready is owed";

    surface->refuseIn.clear();
    c->setPresented(true);
    EXPECT_TRUE(c->presented());
    EXPECT_EQ(sent, first) << place;
    ASSERT_EQ(surface->restored.size(), 1u) << place;
    EXPECT_EQ(surface->restored[0], json(R"({"v":1})"));
    sent.clear();
    ASSERT_TRUE(c->receive(R"({"kind":"state","topic":"ui.theme","key":"w1"})", R"({"resolvedTheme":"dark"})").ok());
    ASSERT_TRUE(c->receive(R"({"kind":"state","topic":"pane.state","key":"w1"})", "{}").ok());
    advance(0);
    EXPECT_EQ(kinds(), std::vector<std::string>{"ready:"}) << place;
    sent.clear();
  }
}

TEST_F(Controller, ExportedStateFeedsAFreshSurfaceAtOnce) {
  auto c = make();
  c->setPresented(true);
  ASSERT_TRUE(c->receive(R"({"kind":"state","topic":"ui.theme","key":"w1"})", R"({"resolvedTheme":"dark"})").ok());
  auto text = c->exportReloadState();
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(json(*text),
            json(R"({"bridge":{"states":{"ui.theme:w1":{"resolvedTheme":"dark"}},"queries":{}},"view":null})"));

  auto fresh = make();
  sent.clear();
  ASSERT_TRUE(fresh->restoreReloadState(*text).ok());
  fresh->setPresented(true);
  EXPECT_EQ(kinds(), (std::vector<std::string>{"state:subscribe", "ready:"}));
  EXPECT_EQ(fresh->view()->appearance()->name(), ui::AppearanceName::darkAqua);
}

TEST_F(Controller, FocusAndIsFocused) {
  auto c = make("/ui/find-on-page");
  EXPECT_FALSE(c->focus());  // not presented
  c->setPresented(true);
  EXPECT_FALSE(c->focus());  // not in a window
  auto window = windowWith(c);
  EXPECT_FALSE(c->isFocused());  // the window holds the keyboard
  EXPECT_TRUE(c->focus());
  auto responder = std::dynamic_pointer_cast<ui::View>(window->firstResponder());
  ASSERT_TRUE(responder);  // the search field, or its field editor inside it
  EXPECT_TRUE(responder->isDescendantOf(*c->surface()->focusView()));
  EXPECT_TRUE(c->isFocused());
  EXPECT_TRUE(c->focus());  // already inside: nothing changes
  window->makeFirstResponder(nullptr);
  EXPECT_FALSE(c->isFocused());
}

TEST_F(Controller, TheKeyboardComesBackAfterTheViewWasHidden) {
  auto c = make("/ui/find-on-page");
  c->setPresented(true);
  auto window = windowWith(c);
  ASSERT_TRUE(c->focus());
  sent.clear();
  c->view()->setHidden(true);  // the window takes the keyboard
  EXPECT_FALSE(c->isFocused());
  c->view()->setHidden(false);
  EXPECT_TRUE(c->isFocused());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0],
            json(R"({"kind":"log","message":"Gave the keyboard back to a surface whose view had been hidden"})"));

  // Dismissed, the surface no longer holds the keyboard to get back.
  c->view()->setHidden(true);
  c->setPresented(false);
  c->view()->setHidden(false);
  EXPECT_FALSE(c->isFocused());
}

TEST_F(Controller, TransitionsPlayOnlyWhilePresentedAndWhereAllowed) {
  auto c = make();
  auto window = windowWith(c);
  auto layer = c->view()->layer();
  ASSERT_TRUE(layer);
  ASSERT_TRUE(c->receive(R"({"kind":"transition","phase":"enter"})", std::nullopt).ok());
  EXPECT_FALSE(layer->animation(NativeWidgetTransition::kKey));  // not presented

  c->setPresented(true);
  ASSERT_TRUE(c->receive(R"({"kind":"transition","phase":"exit"})", std::nullopt).ok());
  auto exitAnimation = layer->animation(NativeWidgetTransition::kKey);
  ASSERT_TRUE(exitAnimation);
  EXPECT_EQ(exitAnimation->fillMode, ui::FillMode::forwards);
  EXPECT_FALSE(exitAnimation->removedOnCompletion);
  advance(0.2);
  EXPECT_NEAR(layer->presentation()->opacity(), 0, 1e-9);  // stays faded out

  ASSERT_TRUE(c->receive(R"({"kind":"transition","phase":"enter"})", std::nullopt).ok());
  auto enterAnimation = layer->animation(NativeWidgetTransition::kKey);
  ASSERT_TRUE(enterAnimation);
  EXPECT_DOUBLE_EQ(enterAnimation->duration, 0.14);
  EXPECT_NEAR(layer->presentation()->opacity(), 0, 1e-9);  // starts from the faded look

  ASSERT_TRUE(c->receive(R"({"kind":"transition","phase":"wobble"})", std::nullopt).ok());
  EXPECT_EQ(layer->animation(NativeWidgetTransition::kKey), enterAnimation);

  // Reduced motion: enter snaps back to rest, exit leaves the layer alone.
  ui::Application::shared().setAccessibilityDisplayShouldReduceMotion(true);
  ASSERT_TRUE(c->receive(R"({"kind":"transition","phase":"exit"})", std::nullopt).ok());
  EXPECT_EQ(layer->animation(NativeWidgetTransition::kKey), enterAnimation);
  ASSERT_TRUE(c->receive(R"({"kind":"transition","phase":"enter"})", std::nullopt).ok());
  EXPECT_FALSE(layer->animation(NativeWidgetTransition::kKey));

  auto card = make("/ui/tab-hover-popover");
  auto cardWindow = windowWith(card);
  ui::Application::shared().setAccessibilityDisplayShouldReduceMotion(false);
  card->setPresented(true);
  ASSERT_TRUE(card->receive(R"({"kind":"transition","phase":"enter"})", std::nullopt).ok());
  EXPECT_FALSE(card->view()->layer()->animation(NativeWidgetTransition::kKey));
}

TEST_F(Controller, CloseLeavesThePresentationClosesTheBridgeAndCountsOnce) {
  auto before = NativeSurfaceController::liveControllers();
  auto c = make();
  EXPECT_EQ(NativeSurfaceController::liveControllers(), before + 1);
  c->setPresented(true);
  sent.clear();
  c->close();
  c->close();
  EXPECT_FALSE(c->presented());
  // Leaving the presentation unsubscribes; the closed bridge sends nothing more.
  EXPECT_EQ(kinds(), std::vector<std::string>{"state:unsubscribe"});
  c->bridge()->log("after");
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(NativeSurfaceController::liveControllers(), before);
}

TEST_F(Controller, TheLastCloseFreesTheSharedIcons) {
  // Needs to be the only user of surfaces: ctest runs each test on its own.
  if (NativeSurfaceController::liveControllers() != 0) GTEST_SKIP() << "other surfaces are still open";
  auto a = make();
  auto b = make();
  auto icon = NativeIcons::image("bookmark");
  a->close();
  EXPECT_EQ(NativeIcons::image("bookmark"), icon);  // another surface still lives
  b->close();
  EXPECT_NE(NativeIcons::image("bookmark"), icon);
}

}  // namespace
}  // namespace tamsel_ui
