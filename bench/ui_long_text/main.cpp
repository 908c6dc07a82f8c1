// Adversarial text where the surfaces show a user's or a page's text: the
// copy toast's message, the fullscreen warning's origin and the tab hover
// card's chat exchange (the user's message and the answer), each given runs
// of tabs, a letter with 100,000 combining marks, 20,000 leading jamo, an
// emoji sequence of 20,000 people, and 10,000 lines (line feeds, carriage
// returns). Prints the thread's processor time from receiving the text to
// the end of the next render turn and a picture of the window at 2x (the
// median of the rounds), at the full length and a quarter of it, with the
// ratio (linear: about 4), and the share of a frame (16.7 ms) it takes.
//   bench_ui_long_text [rounds]

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "TamselUI/panekit/NativeRouteRegistry.hpp"
#include "common/testing/cpu_time.hpp"
#include "platform/dispatch/clock.hpp"
#include "platform/dispatch/main_queue.hpp"
#include "platform/ui/renderer.hpp"
#include "platform/ui/window.hpp"

namespace {

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Kind {
  const char* name;
  std::string start, piece;
  std::size_t repeats;
};

struct Place {
  const char* name;
  const char* route;
  double width, height;
  const char* topic;
  const char* key;
  // The body that shows `text` the `n`th time.
  std::string (*body)(const std::string& text, int n);
};

std::string json(const std::string& text) { return nlohmann::json(text).dump(); }

std::string copyToast(const std::string& text, int) { return R"({"message":)" + json(text) + R"(,"variant":"link"})"; }
std::string origin(const std::string& text, int) { return R"({"origin":)" + json(text) + "}"; }
std::string card(const char* member, const std::string& text, int n) {
  return R"({"phase":"visible","tab":{"url":"https://www.example.com/","title":"Tab","latestUserText":"",)"
         R"("latestUserBlocks":[],"latestAssistantText":"","tabId":"t)" +
         std::to_string(n) + R"(","variant":"page","isAppUrl":false,"tabKind":"chat",")" + member + "\":" + json(text) +
         "}}";
}
std::string userText(const std::string& text, int n) { return card("latestUserText", text, n); }
std::string answer(const std::string& text, int n) { return card("latestAssistantText", text, n); }

}  // namespace

int main(int argc, char** argv) {
  using namespace tamsel_ui;
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  auto& queue = dispatch::MainQueue::main();
  queue.bindToCurrentThread();
  auto clock = std::make_shared<dispatch::ManualClock>();
  queue.setClock(clock);

  const std::vector<Kind> kinds = {
      {"tabs", "", "\t", 20'000},
      {"e and 100000 U+0301", "e", "\xCC\x81", 100'000},
      {"leading jamo", "", "\xE1\x84\x80", 20'000},
      {"an emoji sequence", "\xF0\x9F\x91\xA8", "\xE2\x80\x8D\xF0\x9F\x91\xA8", 20'000},
      {"line feeds", "", "line\n", 10'000},
      {"carriage returns", "", "a\r", 10'000},
  };
  const std::vector<Place> places = {
      {"copy toast", "/ui/copy-toast", 320, 80, "notifications.copyToast", "w1:l1", copyToast},
      {"fullscreen origin", "/ui/fullscreen-warning", 320, 80, "notifications.fullscreenWarning", "w1:l1", origin},
      {"card, user", "/ui/tab-hover-popover", 288, 900, "ui.tabHover", "w1", userText},
      {"card, answer", "/ui/tab-hover-popover", 288, 900, "ui.tabHover", "w1", answer},
  };
  ui::RenderOptions atTwice;
  atTwice.scale = 2;
  std::printf("receive and the next render turn, thread processor ms (median of %d):\n", rounds);
  std::printf("%-18s %-22s %10s %10s %7s %9s\n", "surface", "text", "quarter", "whole", "ratio", "frames");
  int shown = 0;
  for (const auto& place : places) {
    auto bridge = NativeBridge::make(NativeScope{"w1", "l1", "p1"}, [](const std::string&) {});
    auto made = NativeRouteRegistry::make(place.route, bridge);
    if (!made.ok()) return 1;
    auto surface = *made;
    auto window = ui::Window::make({{0, 0}, {place.width, place.height}});
    window->setBackingScaleFactor(2);
    surface->view()->setFrame({{0, 0}, {place.width, place.height}});
    window->setContentView(surface->view());
    window->orderFront();
    surface->present();
    const std::string header =
        std::string(R"({"kind":"state","topic":")") + place.topic + R"(","key":")" + place.key + "\"}";
    for (const auto& kind : kinds) {
      double ms[2] = {};
      for (int size = 0; size < 2; ++size) {
        const std::size_t repeats = size == 0 ? kind.repeats / 4 : kind.repeats;
        std::vector<double> processor;
        for (int i = 0; i < rounds; ++i) {
          // Another text each time, so no turn finds the last one's layout.
          std::string text = std::to_string(++shown) + kind.start;
          for (std::size_t r = 0; r < repeats; ++r) text += kind.piece;
          const std::string body = place.body(text, shown);
          const double start = testing_support::thread_cpu_ms();
          if (!bridge->receive(header, body).ok()) return 1;
          queue.runUntilIdle();
          auto picture = ui::renderWindow(*window, atTwice);
          processor.push_back(testing_support::thread_cpu_ms() - start);
          clock->advance(0.5);
          queue.runUntilIdle();
        }
        ms[size] = median(processor);
      }
      std::printf("%-18s %-22s %10.2f %10.2f %7.2f %9.2f\n", place.name, kind.name, ms[0], ms[1], ms[1] / ms[0],
                  ms[1] / 16.7);
      std::fflush(stdout);
    }
    surface->dismiss();
  }
  return 0;
}
