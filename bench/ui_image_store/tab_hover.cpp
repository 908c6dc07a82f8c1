// Tab hover cards one after another, each showing a page screenshot no card
// showed before (1280 × 800 PNGs, decoded to 520 pixels), the host answering
// every fetch at once. Every 20 cards: the screenshot bytes the model's store
// keeps and the process's peak memory. Memory must level off near the
// store's 8 MiB budget instead of growing with the number of cards.
//   bench_ui_tab_hover [cards]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "TamselUI/surfaces/tab-hover-popover/TabHoverPopoverState.hpp"
#include "bench/ui_image_store/screenshots.hpp"

namespace {

std::string card(int i) {
  const std::string n = std::to_string(i);
  return R"({"phase":"visible","regions":[{"key":"tab-)" + n +
         R"(","x":0,"y":0,"width":260,"height":160,"url":"https://page.test/)" + n +
         R"(","screenshotPath":"/screenshots/)" + n + R"(.png","screenshotUpdatedAt":)" + n + "}]}";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tamsel_ui;
  const int cards = argc > 1 ? std::atoi(argv[1]) : 200;
  auto& queue = dispatch::MainQueue::main();
  queue.bindToCurrentThread();

  // A handful of distinct pictures behind the URLs: every URL is fetched and
  // decoded on its own either way.
  std::vector<std::string> pictures;
  for (int i = 0; i < 8; ++i) pictures.push_back(bench_screenshots::screenshot(i));

  std::vector<std::string> asked;  // ids of fetches not yet answered
  auto bridge = NativeBridge::make(NativeScope{"w", "l", "p"}, [&](const std::string& text) {
    auto message = NativeValue::json(text);
    if (message.ok() && (*message)["kind"].string() == "image" && (*message)["url"].string())
      asked.push_back(*(*message)["id"].string());
  });
  auto hover = TabHoverPopoverState::make(bridge);
  hover->connect();
  const long baselineKb = bench_screenshots::peakRssKb();
  std::printf("baseline peak RSS %ld KiB, screenshot budget %lld KiB\n", baselineKb,
              static_cast<long long>(TabHoverPopoverState::kRetainedScreenshotBytes / 1024));

  const auto start = std::chrono::steady_clock::now();
  long halfwayKb = baselineKb;
  int answered = 0;
  for (int i = 0; i < cards; ++i) {
    auto header = R"({"kind":"state","topic":"ui.tabHover","key":"w"})";
    if (!bridge->receive(header, card(i)).ok()) return 1;
    const std::string key = "tab-" + std::to_string(i);
    while (!hover->screenshots().images->count(key)) {
      queue.runUntilIdle();
      for (auto& id : std::exchange(asked, {})) {
        auto r = bridge->receive(R"({"kind":"image","id":")" + id + "\"}", pictures[answered++ % pictures.size()]);
        if (!r.ok()) return 1;
      }
      if (!queue.hasReadyWork()) dispatch::BackgroundPool::shared().waitIdle();
    }
    if (i == 0 || (i + 1) % 20 == 0) {
      std::printf("%4d cards: retained %6lld KiB, peak RSS %7ld KiB\n", i + 1,
                  static_cast<long long>(hover->screenshots().retainedBytes() / 1024), bench_screenshots::peakRssKb());
    }
    if (i + 1 == cards / 2) halfwayKb = bench_screenshots::peakRssKb();
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  const long endKb = bench_screenshots::peakRssKb();
  std::printf("%d cards in %.1f ms (%.2f ms each)\n", cards, ms, ms / cards);
  std::printf("peak RSS growth: first half %ld KiB, second half %ld KiB (second/first %.3f)\n", halfwayKb - baselineKb,
              endKb - halfwayKb,
              halfwayKb > baselineKb ? static_cast<double>(endKb - halfwayKb) / (halfwayKb - baselineKb) : 0.0);
  hover->disconnect();
  return 0;
}
