// The extensions menu of a profile with 100 extensions, each with its own
// 128 × 128 PNG icon sent as a data URL. Per round: the icons value arrives
// (every icon decoded), the list is rebuilt, then an icons value with the same
// addresses arrives (a different body, so the bridge passes it on), which
// must decode nothing. Prints the mean times and the decode counts.
//   bench_ui_extensions_menu [rounds]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "TamselUI/surfaces/browser-action-list/NativeRoute_ui_browser_action_list.hpp"
#include "common/text/base64.hpp"
#include "platform/ui/image_codec.hpp"

namespace {

using Clock = std::chrono::steady_clock;
double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A picture of its own for every extension and round, so nothing is cached.
std::string iconPng(int extension, int round) {
  ui::Bitmap bitmap(128, 128);
  for (int y = 0; y < 128; ++y)
    for (int x = 0; x < 128; ++x)
      bitmap.setPixel(x, y,
                      0xff000000u | static_cast<std::uint32_t>((extension * 37 + x) & 0xff) << 16 |
                          static_cast<std::uint32_t>((round * 53 + y) & 0xff) << 8 | ((x ^ y) & 0xff));
  auto png = ui::encodePng(bitmap);
  return std::string(png.begin(), png.end());
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tamsel_ui;
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  constexpr int kActions = 100;
  auto& queue = dispatch::MainQueue::main();
  queue.bindToCurrentThread();
  auto bridge = NativeBridge::make(NativeScope{"w", "l", "p"}, [](const std::string&) {});
  auto menu = std::make_shared<NativeRoute_ui_browser_action_list>(bridge);
  menu->loadView();
  menu->setFrame({0, 0, 300, 860});
  menu->present();

  std::string actions;
  for (int i = 0; i < kActions; ++i) {
    const std::string id = "ext" + std::to_string(i);
    actions += (i ? "," : "") + std::string(R"({"id":")") + id + R"(","name":"Extension )" + std::to_string(i) +
               R"(","title":"","text":")" + std::to_string(i % 10) +
               R"(","textColor":[255,255,255,255],"enabled":true,"iconModified":0,"requestsAccess":false})";
  }
  const std::string header = R"({"kind":"state","topic":"extensions.toolbar","key":"p:w"})";
  if (!bridge
           ->receive(header, R"({"pinnedExtensionIds":[],"actions":[)" + actions +
                                 R"(],"reloadRequired":false,"activeToolbarExtensionIds":[]})")
           .ok())
    return 1;
  queue.runUntilIdle();

  const std::string iconsHeader = R"({"kind":"state","topic":"extensions.toolbarIcons","key":"p:w"})";
  double decodeMs = 0, rebuildMs = 0, unchangedMs = 0;
  std::uint64_t unchangedDecodes = 0;
  for (int round = 0; round < rounds; ++round) {
    std::string icons;
    for (int i = 0; i < kActions; ++i)
      icons += (i ? "," : "") + std::string("\"ext") + std::to_string(i) + R"(":"data:image/png;base64,)" +
               base64::encode(iconPng(i, round)) + "\"";
    const std::string body = R"({"icons":{)" + icons + "}}";
    const std::string same = R"({"icons":{)" + icons + R"(,"gone":null}})";

    auto start = Clock::now();
    if (!bridge->receive(iconsHeader, body).ok()) return 1;
    decodeMs += msSince(start);
    start = Clock::now();
    queue.runUntilIdle();  // the one rebuild the change queued
    rebuildMs += msSince(start);

    const std::uint64_t before = menu->extensions().decodedIcons();
    start = Clock::now();
    if (!bridge->receive(iconsHeader, same).ok()) return 1;
    queue.runUntilIdle();
    unchangedMs += msSince(start);
    unchangedDecodes += menu->extensions().decodedIcons() - before;
  }
  std::printf("%d actions, %d rounds of 128 px data-URL icons\n", kActions, rounds);
  std::printf("decode all icons: %.2f ms per value (%.3f ms per icon)\n", decodeMs / rounds,
              decodeMs / rounds / kActions);
  std::printf("rebuild the list: %.2f ms\n", rebuildMs / rounds);
  std::printf("unchanged icons value: %.3f ms, %llu decodes (ratio to a full decode %.4f)\n", unchangedMs / rounds,
              static_cast<unsigned long long>(unchangedDecodes), unchangedMs / decodeMs);
  menu->dismiss();
  return unchangedDecodes == 0 ? 0 : 1;
}
