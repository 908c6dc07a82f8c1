// 200 wanted 520-pixel screenshots (1280 × 800 PNGs) through an 8 MiB image
// store, the host answering every fetch at once: time until all 200 are
// published, and the process's peak memory.
//   bench_ui_image_store [rounds]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "TamselUI/kit/NativeImageStore.hpp"
#include "bench/ui_image_store/screenshots.hpp"

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

int main(int argc, char** argv) {
  using namespace tamsel_ui;
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  constexpr int kPictures = 200;
  auto& queue = dispatch::MainQueue::main();
  queue.bindToCurrentThread();

  // A handful of distinct pictures behind 200 URLs: the store fetches and
  // decodes every URL on its own either way.
  std::vector<std::string> pictures;
  for (int i = 0; i < 8; ++i) pictures.push_back(bench_screenshots::screenshot(i));
  std::vector<std::string> urls;
  for (int i = 0; i < kPictures; ++i) urls.push_back("https://example.test/shot/" + std::to_string(i) + ".png");

  std::vector<std::string> asked;  // ids of fetches not yet answered
  auto bridge = NativeBridge::make(NativeScope{"w", "l", "p"}, [&](const std::string& text) {
    auto message = NativeValue::json(text);
    if (message.ok() && (*message)["kind"].string() == "image" && (*message)["url"].string())
      asked.push_back(*(*message)["id"].string());
  });
  const long baselineKb = bench_screenshots::peakRssKb();

  for (int round = 0; round < rounds; ++round) {
    auto store = NativeImageStore::make(bridge, 8 * 1024 * 1024);
    const auto start = Clock::now();
    store->load(urls, 520);
    int answered = 0;
    while (store->images->size() < kPictures) {
      queue.runUntilIdle();
      for (auto& id : std::exchange(asked, {})) {
        auto r = bridge->receive(R"({"kind":"image","id":")" + id + "\"}", pictures[answered++ % pictures.size()]);
        if (!r.ok()) return 1;
      }
      if (!queue.hasReadyWork()) dispatch::BackgroundPool::shared().waitIdle();
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::printf(
        "round %d: %d screenshots published in %.1f ms (%.2f ms each), retained %lld KiB, peak RSS %ld KiB "
        "(%ld KiB before)\n",
        round + 1, kPictures, ms, ms / kPictures, static_cast<long long>(store->retainedBytes() / 1024),
        bench_screenshots::peakRssKb(), baselineKb);
  }
  return 0;
}
