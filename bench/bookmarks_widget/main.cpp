// The bookmark folder popover through its controller, as the host drives it:
//  - one update pass over a folder of 1,000 and of 5,000 items, first with
//    fresh rows, then again with every name changed (rows reused): time,
//    rows created, and the process's peak memory;
//  - 200 drag moves over 1,000 rows at 60 moves a second of a manual clock:
//    time per move, and the insertion-line layers alive at the end and at
//    most.
//   bench_bookmarks_widget

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "TamselUI/kit/NativeSurfaceController.hpp"
#include "TamselUI/panekit/NativeRouteRegistry.hpp"
#include "TamselUI/surfaces/bookmarks-widget/NativeRoute_ui_bookmarks_widget.hpp"
#include "platform/dispatch/clock.hpp"
#include "platform/ui/window.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace tamsel_ui;

long peakRssKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

std::string folder(int count, const std::string& prefix) {
  std::string items;
  for (int i = 0; i < count; ++i) {
    if (i) items += ",";
    items += R"({"id":"b)" + std::to_string(i) + R"(","name":")" + prefix + std::to_string(i) +
             R"(","type":"url","url":"https://site)" + std::to_string(i) + R"(.example/"})";
  }
  return R"({"folder":{"folderId":"bar","firstIndex":0,"depth":0,"items":[)" + items + "]}}";
}

struct Popover {
  std::shared_ptr<NativeSurfaceController> controller;
  std::shared_ptr<NativeRoute_ui_bookmarks_widget> widget;
  std::shared_ptr<ui::Window> window;

  Popover() {
    controller = *NativeSurfaceController::make(
        "/ui/bookmarks-widget", R"({"windowId":"w1","layerId":"l1","profileId":"p1"})", [](const std::string&) {},
        tamsel_ui::NativeRouteRegistry::make);
    widget = std::dynamic_pointer_cast<NativeRoute_ui_bookmarks_widget>(controller->surface());
    window = ui::Window::make({{0, 0}, {300, 600}});
    controller->view()->setFrame({{0, 0}, {300, 600}});
    window->setContentView(controller->view());
    controller->setPresented(true);
  }
  ~Popover() {
    controller->close();
    window->setContentView(nullptr);
  }
  // One host update and the one coalesced update pass it causes.
  double show(const std::string& body) {
    auto& queue = dispatch::MainQueue::main();
    auto r = controller->bridge()->receive(R"({"kind":"state","topic":"ui.bookmarkWidget","key":"w1:l1"})", body);
    if (!r.ok()) std::abort();
    const auto start = Clock::now();
    queue.runUntilIdle();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
};

}  // namespace

int main() {
  auto& queue = dispatch::MainQueue::main();
  queue.bindToCurrentThread();
  auto clock = std::make_shared<dispatch::ManualClock>(100.0);
  queue.setClock(clock);

  for (int count : {1000, 5000}) {
    const long before = peakRssKb();
    Popover popover;
    const double fresh = popover.show(folder(count, "Page "));
    const std::size_t created = popover.widget->rowViews().size();
    auto first = popover.widget->rowViews().at("b0");
    const double reused = popover.show(folder(count, "Renamed "));
    const bool same = popover.widget->rowViews().at("b0") == first;
    std::printf(
        "%d items: update %.1f ms with %zu rows created, %.1f ms again with %s rows; peak RSS %ld KiB (%ld KiB "
        "before)\n",
        count, fresh, created, reused, same ? "the same" : "new", peakRssKb(), before);
  }

  Popover popover;
  popover.show(folder(1000, "Page "));
  auto row = popover.widget->rowViews().at("b3");
  auto& window = popover.window;
  ui::Point press = row->convertPointTo({20, 14}, nullptr);
  window->sendEvent(ui::Event::mouse(ui::EventType::leftMouseDown, press, window));
  window->sendEvent(ui::Event::mouse(ui::EventType::leftMouseDragged, {press.x, press.y - 6}, window));
  auto session = ui::Application::shared().currentDrag();
  if (!session) return 1;
  const auto& list = popover.widget->content();
  std::size_t most = 0;
  double total = 0;
  for (int i = 0; i < 200; ++i) {
    // Down and back up the visible rows, 7 points a move.
    double y = 20 + std::abs((i * 7) % 1000 - 500);
    ui::Point at = list->convertPointTo({100, y}, nullptr);
    const auto start = Clock::now();
    session->moveTo(window, at);
    total += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    clock->advance(1.0 / 60);
    queue.runUntilIdle();
    most = std::max(most, list->lines().size());
  }
  std::printf(
      "200 drag moves over 1000 rows: %.1f us a move; insertion-line layers alive: %zu at the end, %zu at most\n",
      total / 200, list->lines().size(), most);
  session->cancel();
  return 0;
}
