#pragma once
// The harness of the route surface tests: a surface of the class the test
// names (with its route's name) made through its controller over the shared
// fake host, on the process's main queue and a
// manual clock; placed in an offscreen window of a given content size and
// backing scale; the host answering queries by domain and action, state
// subscriptions by topic and key and image fetches with generated PNGs, each
// from a table; keys typed at the window; renders in the light and the dark
// appearance compared with golden PNGs in the surface folder's testdata/
// (UI_TEST_DATA).

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "TamselUI/bridge/NativeFakeHost_test_support.hpp"
#include "TamselUI/kit/NativeSurfaceController.hpp"
#include "platform/ui/event.hpp"
#include "platform/ui/renderer.hpp"
#include "platform/ui/test_support.hpp"
#include "platform/ui/tree_dump.hpp"

namespace tamsel_ui::testing {

struct SurfaceTest : ui::testing::UiTest {
  FakeHost host{dispatch::MainQueue::main(), dispatch::BackgroundPool::shared()};
  std::shared_ptr<NativeSurfaceController> controller;
  std::shared_ptr<ui::Window> window;

  // What the host answers with: query bodies by (domain, action), state bodies
  // by (topic, key) delivered when subscribed, image bytes by URL.
  std::map<std::pair<std::string, std::string>, std::string> queryAnswers;
  std::map<std::pair<std::string, std::string>, std::string> stateAnswers;
  std::map<std::string, std::string>& images = host.files;

  void TearDown() override {
    if (controller) controller->close();
    if (window) window->setContentView(nullptr);
    controller.reset();
    window.reset();
    host.bridge.reset();
    dispatch::BackgroundPool::shared().waitIdle();
    UiTest::TearDown();
  }

  // Makes the route's surface and puts its view, at the content size, into a
  // fresh window of that size and scale. Null (and a failure) when the
  // surface is not a `Surface`.
  template <typename Surface>
  std::shared_ptr<Surface> open(std::string_view route, ui::Size size, double scale = 1,
                                std::string_view scope = R"({"windowId":"w1","layerId":"l1","profileId":"p1"})") {
    auto made = NativeSurfaceController::make(
        route, scope,
        [this](const std::string& text) {
          auto v = NativeValue::json(text);
          ASSERT_TRUE(v.ok()) << text;
          host.sent.push_back(*v);
        },
        [](std::string_view, const std::shared_ptr<NativeBridge>& bridge)
            -> common::Result<std::shared_ptr<NativeSurface>, NativeBridgeError> {
          return makeNativeSurface<Surface>(bridge);
        });
    EXPECT_TRUE(made.ok()) << route;
    if (!made.ok()) return nullptr;
    controller = *made;
    host.bridge = controller->bridge();
    window = ui::Window::make({{0, 0}, size});
    window->setBackingScaleFactor(scale);
    controller->view()->setFrame({{0, 0}, size});
    window->setContentView(controller->view());
    window->makeKeyAndOrderFront();
    auto surface = std::dynamic_pointer_cast<Surface>(controller->surface());
    EXPECT_TRUE(surface) << route;
    return surface;
  }

  // Presents the surface and serves what it asked for.
  void present() {
    controller->setPresented(true);
    serve();
  }

  // Answers the subscriptions, queries and fetches sent since the last call
  // from the tables, then runs the queue and the pool until nothing is left.
  // A query without an answer in the table fails with "no answer".
  void serve() {
    for (int round = 0; round < 20; ++round) {
      queue.runUntilIdle();
      dispatch::BackgroundPool::shared().waitIdle();
      bool answered = false;
      for (; served_ < host.sent.size(); ++served_) {
        NativeValue m = host.sent[served_];
        auto kind = m["kind"].string().value_or("");
        if (kind == "state" && m["action"].string() == "subscribe") {
          auto it = stateAnswers.find({*m["topic"].string(), *m["key"].string()});
          if (it == stateAnswers.end()) continue;
          host.state(it->first.first, it->first.second, it->second);
          answered = true;
        } else if (kind == "query") {
          auto id = *m["id"].string();
          auto it = queryAnswers.find(
              {m["query"]["domain"].string().value_or(""), m["query"]["action"].string().value_or("")});
          if (it == queryAnswers.end())
            host.receive(R"({"kind":"query","id":")" + id + R"(","error":"no answer"})");
          else
            host.answer(id, it->second);
          answered = true;
        } else if (kind == "image" && m["url"].string()) {
          auto it = images.find(*m["url"].string());
          std::string header = R"({"kind":"image","id":")" + *m["id"].string() + "\"}";
          if (it == images.end())
            host.receive(header);
          else
            host.receive(header, it->second);
          answered = true;
        }
      }
      if (!answered && !queue.hasReadyWork()) break;
    }
    window->layoutIfNeeded();
  }

  // A state value from the host, then served.
  void state(const std::string& topic, const std::string& key, const std::string& body) {
    host.state(topic, key, body);
    serve();
  }

  // A key pressed and released at the window, going to its first responder.
  void key(uint16_t code, std::string characters = {}, uint32_t modifiers = 0) {
    ui::Application::shared().setModifierFlags(modifiers);
    window->sendEvent(ui::Event::key(ui::EventType::keyDown, code, std::move(characters), window, modifiers));
    window->sendEvent(ui::Event::key(ui::EventType::keyUp, code, {}, window, modifiers));
    ui::Application::shared().setModifierFlags(0);
  }

  // The commands sent since the last take, as {"domain", "action", "payload"}.
  std::vector<NativeValue> commands() { return host.commands(); }
  std::vector<NativeValue> takeCommands() {
    auto out = host.commands();
    host.sent.clear();
    served_ = 0;
    return out;
  }

  nlohmann::json dump() { return ui::dumpView(*controller->view()); }

  // The window drawn over a page of the appearance's background.
  std::shared_ptr<ui::Bitmap> render(bool dark) {
    theme(dark);
    return ui::renderWindow(*window, {.scale = window->backingScaleFactor(),
                                      .background = dark ? ui::Rgba{0.12, 0.12, 0.13, 1} : ui::Rgba{1, 1, 1, 1}});
  }

  // The host's theme for the surface's window, and the window's appearance.
  void theme(bool dark) {
    window->setAppearance(dark ? ui::Appearance::darkAqua() : ui::Appearance::aqua());
    host.state("ui.theme", "w1", dark ? R"({"resolvedTheme":"dark"})" : R"({"resolvedTheme":"light"})");
    serve();
  }

  // Renders in light and dark and compares with `name`-light.png and
  // `name`-dark.png; UPDATE_GOLDENS=1 rewrites them.
  void expectGoldens(const std::string& name) {
    for (bool dark : {false, true}) {
      SCOPED_TRACE(dark ? "dark" : "light");
      ui::testing::expectMatchesGolden(*render(dark),
                                       std::string(UI_TEST_DATA) + "/" + name + (dark ? "-dark.png" : "-light.png"));
    }
    theme(false);
  }

 private:
  std::size_t served_ = 0;
};

}  // namespace tamsel_ui::testing
