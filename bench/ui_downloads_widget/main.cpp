// The downloads popover through its controller, as the host drives it: 50
// downloads (40 with a size, 10 without) whose progress the host reports ten
// times a second on a manual clock. For each update: the time from the
// snapshot to the laid-out rows, then to the drawn popover; and the number
// of animations on the rows' bars, which must stay bounded (one move per
// bar at most, plus the pulses of the bars without a size).
//   bench_ui_downloads_widget [updates]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "TamselUI/kit/NativeSurfaceController.hpp"
#include "TamselUI/panekit/NativeRouteRegistry.hpp"
#include "TamselUI/surfaces/downloads-widget/NativeRoute_ui_downloads_widget.hpp"
#include "platform/dispatch/clock.hpp"
#include "platform/ui/renderer.hpp"
#include "platform/ui/window.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace tamsel_ui;

constexpr int kRows = 50;
constexpr int kUnsized = 10;

std::string snapshot(int update) {
  std::string items;
  for (int i = 0; i < kRows; ++i) {
    const bool sized = i >= kUnsized;
    const double total = 100.0 * 1024 * 1024;
    const double progress = std::min(100.0, (update + i) * 0.5);
    const double received = sized ? total * progress / 100 : (update + 1) * 65536.0;
    if (i) items += ",";
    items += R"({"downloadId":"d)" + std::to_string(i) + R"(","filename":"file-)" + std::to_string(i) +
             R"(.zip","status":"downloading","totalBytes":)" + std::to_string(sized ? total : 0) +
             R"(,"receivedBytes":)" + std::to_string(received) +
             (sized ? R"(,"progress":)" + std::to_string(progress) : std::string()) + R"(,"savePath":"/tmp/file-)" +
             std::to_string(i) + R"(.zip"})";
  }
  return R"({"downloads":[)" + items + "]}";
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int updates = argc > 1 ? std::atoi(argv[1]) : 100;
  auto& queue = dispatch::MainQueue::main();
  queue.bindToCurrentThread();
  auto clock = std::make_shared<dispatch::ManualClock>(1000.0);
  queue.setClock(clock);

  auto made = NativeSurfaceController::make(
      "/ui/downloads-widget", R"({"windowId":"w1","layerId":"l1","profileId":"p1"})", [](const std::string&) {},
      tamsel_ui::NativeRouteRegistry::make);
  if (!made.ok()) return 1;
  auto controller = *made;
  auto popover = std::dynamic_pointer_cast<NativeRoute_ui_downloads_widget>(controller->surface());
  const ui::Size size{300, 40 + kRows * 52 + 60};
  auto window = ui::Window::make({{0, 0}, size});
  controller->view()->setFrame({{0, 0}, size});
  window->setContentView(controller->view());
  controller->setPresented(true);
  queue.runUntilIdle();

  auto animations = [&] {
    std::size_t count = 0;
    for (int i = 0; i < kRows; ++i)
      if (auto row = popover->rowView("d" + std::to_string(i)))
        for (const auto& layer : row->layer()->sublayers()) count += layer->animationKeys().size();
    return count;
  };

  std::vector<double> laidOut, drawn;
  std::size_t most = 0;
  for (int update = 0; update < updates; ++update) {
    clock->advance(0.1);
    queue.runUntilIdle();  // moves that have ended are removed, as the render server would
    const auto start = Clock::now();
    auto r = controller->receive(R"({"kind":"state","topic":"downloads.widget","key":"w1"})", snapshot(update));
    if (!r.ok()) return 1;
    queue.runUntilIdle();
    window->layoutIfNeeded();
    const auto mid = Clock::now();
    ui::renderWindow(*window);
    const auto end = Clock::now();
    if (update == 0) continue;  // the first makes the rows
    laidOut.push_back(std::chrono::duration<double, std::milli>(mid - start).count());
    drawn.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    most = std::max(most, animations());
  }
  std::printf("%d rows, %d updates at 10/s: refresh to laid out %.3f ms, to drawn %.3f ms (medians)\n", kRows,
              updates - 1, median(laidOut), median(drawn));
  std::printf("bar animations running: at most %zu, at the end %zu (bound: %d moves + %d pulses)\n", most, animations(),
              2 * (kRows - kUnsized), kUnsized);
  controller->close();
  window->setContentView(nullptr);
  return 0;
}
