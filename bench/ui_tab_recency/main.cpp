// The recent-tabs switcher as the host drives it, with 10, 50 and 200 cards
// of two screenshot regions each (1280 × 800 PNGs, decoded to 360 pixels),
// the host answering every fetch at once. For each size: the median time
// from a snapshot that only moves the selection to the end of the display
// pass that draws it, and the resident memory once every image has loaded.
//   bench_ui_tab_recency [rounds]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "TamselUI/kit/NativeSurfaceController.hpp"
#include "TamselUI/panekit/NativeRouteRegistry.hpp"
#include "TamselUI/surfaces/tab-recency-switcher/NativeRoute_ui_tab_recency_switcher.hpp"
#include "bench/ui_image_store/screenshots.hpp"
#include "platform/ui/renderer.hpp"
#include "platform/ui/window.hpp"

namespace {

using Clock = std::chrono::steady_clock;

long residentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

nlohmann::json snapshot(int cards, int selection) {
  nlohmann::json items = nlohmann::json::array();
  for (int i = 0; i < cards; ++i) {
    std::string id = "t" + std::to_string(i);
    nlohmann::json regions = nlohmann::json::array();
    for (int r = 0; r < 2; ++r)
      regions.push_back({{"key", id + "-" + std::to_string(r)},
                         {"x", r * 0.5},
                         {"y", 0},
                         {"width", 0.5},
                         {"height", 1},
                         {"url", "https://example.test/"},
                         {"screenshotPath", "https://example.test/" + id + "/" + std::to_string(r) + ".png"}});
    items.push_back({{"id", id},
                     {"title", "Tab " + id},
                     {"regions", regions},
                     {"labels", nlohmann::json::array({{{"title", "Tab " + id}, {"icon", "world"}}})}});
  }
  int rows = (cards + 3) / 4;
  return {{"phase", "visible"},
          {"generation", cards},
          {"selection", selection},
          {"native", {{"items", items}, {"columns", 4}, {"width", 625}, {"height", 25 + rows * 162}}}};
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tamsel_ui;
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 50;
  auto& queue = dispatch::MainQueue::main();
  queue.bindToCurrentThread();
  std::vector<std::string> pictures;
  for (int i = 0; i < 8; ++i) pictures.push_back(bench_screenshots::screenshot(i));
  std::printf("before any surface: resident %ld KiB\n", residentKb());

  for (int cards : {10, 50, 200}) {
    std::vector<std::string> asked;
    auto made = NativeSurfaceController::make(
        "/ui/tab-recency-switcher", R"({"windowId":"w1","layerId":"l1","profileId":"p1"})",
        [&](const std::string& text) {
          auto m = NativeValue::json(text);
          if (m.ok() && (*m)["kind"].string() == "image" && (*m)["url"].string()) asked.push_back(*(*m)["id"].string());
        },
        tamsel_ui::NativeRouteRegistry::make);
    if (!made.ok()) return 1;
    auto controller = *made;
    auto route = std::dynamic_pointer_cast<NativeRoute_ui_tab_recency_switcher>(controller->surface());
    int rows = (cards + 3) / 4;
    ui::Size size{720, 60.0 + 25 + rows * 162};
    auto window = ui::Window::make({{0, 0}, size});
    controller->view()->setFrame({{0, 0}, size});
    window->setContentView(controller->view());
    controller->setPresented(true);
    auto deliver = [&](const nlohmann::json& body) {
      auto r = controller->receive(R"({"kind":"state","topic":"ui.tabRecencySwitcher","key":"w1"})", body.dump());
      if (!r.ok()) std::exit(1);
    };
    deliver(snapshot(cards, 0));
    int answered = 0;
    const std::size_t wanted = static_cast<std::size_t>(cards) * 2;
    while (route->state().screenshots().images->size() < wanted) {
      queue.runUntilIdle();
      for (auto& id : std::exchange(asked, {}))
        if (!controller->receive(R"({"kind":"image","id":")" + id + "\"}", pictures[answered++ % pictures.size()]).ok())
          return 1;
      if (!queue.hasReadyWork()) dispatch::BackgroundPool::shared().waitIdle();
    }
    queue.runUntilIdle();
    ui::renderWindow(*window);
    const long loadedKb = residentKb();

    std::vector<double> times;
    for (int round = 0; round < rounds; ++round) {
      const auto start = Clock::now();
      deliver(snapshot(cards, (round + 1) % cards));
      queue.runUntilIdle();
      ui::renderWindow(*window);
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    std::printf(
        "%3d cards: selection snapshot to drawn %.2f ms (median of %d, fastest %.2f), resident %ld KiB once "
        "all %zu screenshots loaded\n",
        cards, times[times.size() / 2], rounds, times.front(), loadedKb, wanted);
    controller->close();
    window->setContentView(nullptr);
  }
  return 0;
}
