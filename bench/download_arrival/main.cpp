// The download-arrival overlay with 20 flights listed at once, as when a page
// starts many downloads together: the time of the refresh that starts all 20
// (paths, layers, keyframes; the fallback glyph drawn once), and of a refresh
// that lists the same 20 while they fly (each running layer only takes its
// contents again). Each round ends the flights by dropping them.
//   bench_download_arrival [rounds]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "TamselUI/panekit/NativeRouteRegistry.hpp"
#include "TamselUI/surfaces/download-arrival/NativeRoute_ui_download_arrival.hpp"
#include "platform/dispatch/clock.hpp"
#include "platform/dispatch/main_queue.hpp"
#include "platform/ui/window.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string flights(int count, int round) {
  std::string body = R"({"flights":[)";
  for (int i = 0; i < count; ++i) {
    if (i) body += ",";
    body += R"({"flightId":"r)" + std::to_string(round) + "-" + std::to_string(i) + R"(","from":{"x":)" +
            std::to_string(40 + 45 * i) + R"(,"y":700},"to":{"x":1340,"y":8,"width":28,"height":28}})";
  }
  return body + "]}";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tamsel_ui;
  constexpr int kFlights = 20;
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  auto& queue = dispatch::MainQueue::main();
  queue.bindToCurrentThread();
  auto clock = std::make_shared<dispatch::ManualClock>(100.0);
  queue.setClock(clock);

  auto bridge = NativeBridge::make(NativeScope{"w1", "l1", "p1"}, [](const std::string&) {});
  auto made = NativeRouteRegistry::make("/ui/download-arrival", bridge);
  if (!made.ok()) return 1;
  auto surface = *made;
  auto window = ui::Window::make({{0, 0}, {1440, 900}});
  window->setBackingScaleFactor(2);
  surface->view()->setFrame({{0, 0}, {1440, 900}});
  window->setContentView(surface->view());
  window->orderFront();
  surface->present();
  auto* arrival = dynamic_cast<NativeRoute_ui_download_arrival*>(surface->view().get());

  const char* header = R"({"kind":"state","topic":"downloads.arrival","key":"l1"})";
  double startMs = 0, runningMs = 0;
  for (int round = 0; round < rounds; ++round) {
    const std::string body = flights(kFlights, round);
    auto start = Clock::now();
    if (!bridge->receive(header, body).ok()) return 1;
    queue.runUntilIdle();  // the coalesced refresh starts the 20 flights
    startMs += msSince(start);
    clock->advance(0.1);
    queue.runUntilIdle();

    start = Clock::now();
    if (!bridge->receive(header, body).ok()) return 1;
    queue.runUntilIdle();  // the same 20, running
    runningMs += msSince(start);

    if (!bridge->receive(header, R"({"flights":[]})").ok()) return 1;
    queue.runUntilIdle();
  }
  std::printf(
      "%d flights at 2x, %d rounds: %.3f ms to start them, %.3f ms to refresh them running "
      "(%.1f us a flight); %d fallback glyph drawn\n",
      kFlights, rounds, startMs / rounds, runningMs / rounds, 1000 * startMs / rounds / kFlights,
      arrival->fallbackRenders());
  surface->dismiss();
  return 0;
}
