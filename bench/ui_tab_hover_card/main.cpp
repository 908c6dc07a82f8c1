// The tab preview card switching between two tabs ten times a second, as a
// pointer sweeping over the tab strip does: each switch rebuilds the card,
// snapshots the old content for the crossfade and morphs the height. Prints
// the time and the allocations of one switch, the time of the snapshot
// alone, and the share of the 100 ms between two switches that one takes.
// Then a long word without a break (a URL, a base64 blob) in the user's
// message and in the answer, 50,000 to 200,000 characters: the time from
// receiving the card to the end of the next render turn (the coalesced
// rebuild and a picture of the window at 2x), the median of seven, with the
// ratio between doubled lengths (linear: about 2; the goal at 100,000
// characters: under 50 ms).
//   bench_ui_tab_hover_card [switches]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "TamselUI/panekit/NativeRouteRegistry.hpp"
#include "TamselUI/surfaces/tab-hover-popover/NativeRoute_ui_tab_hover_popover.hpp"
#include "platform/dispatch/clock.hpp"
#include "platform/dispatch/main_queue.hpp"
#include "platform/ui/renderer.hpp"
#include "platform/ui/window.hpp"

namespace {

std::atomic<long long> allocations{0};

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Processor time of this thread in milliseconds: what other work on the
// machine changes least.
double threadMs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string card(int i) {
  const std::string n = std::to_string(i % 2);
  // Two tabs of different heights: every switch crossfades and morphs.
  const std::string question = i % 2 ? "A short question" : "A longer question\\nover\\nfour\\nlines";
  return R"({"phase":"visible","tab":{"url":"https://www.example.com/)" + n + R"(","title":"Tab )" + n +
         R"(","latestUserText":")" + question +
         R"(","latestUserBlocks":[{"kind":"pasted","text":"Some context"}],)"
         R"("latestAssistantText":"Here is **an answer** with `code`.","tabId":"t)" +
         n + R"(","variant":"page","isAppUrl":false,"tabKind":"page"}})";
}

// A tab whose user message or answer is one word of `length` characters, a
// different one each time.
std::string wordCard(const std::string& member, std::size_t length, int i) {
  std::string word(length, 'x');
  for (std::size_t at = 0; at < length; at += 7) word[at] = static_cast<char>('a' + (at / 7 + i) % 26);
  return R"({"phase":"visible","tab":{"url":"https://www.example.com/","title":"Tab","latestUserText":"",)"
         R"("latestUserBlocks":[],"latestAssistantText":"","tabId":"w)" +
         std::to_string(i) + R"(","variant":"page","isAppUrl":false,"tabKind":"chat",")" + member + R"(":")" + word +
         R"("}})";
}

}  // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

int main(int argc, char** argv) {
  using namespace tamsel_ui;
  const int switches = argc > 1 ? std::atoi(argv[1]) : 200;
  auto& queue = dispatch::MainQueue::main();
  queue.bindToCurrentThread();
  auto clock = std::make_shared<dispatch::ManualClock>();
  queue.setClock(clock);

  auto bridge = NativeBridge::make(NativeScope{"w1", "l1", "p1"}, [](const std::string&) {});
  auto made = NativeRouteRegistry::make("/ui/tab-hover-popover", bridge);
  if (!made.ok()) return 1;
  auto surface = *made;
  auto window = ui::Window::make({{0, 0}, {288, 900}});
  window->setBackingScaleFactor(2);
  surface->view()->setFrame({{0, 0}, {288, 900}});
  window->setContentView(surface->view());
  window->orderFront();
  surface->present();
  auto* hover = dynamic_cast<NativeRoute_ui_tab_hover_popover*>(surface->view().get());

  const char* header = R"({"kind":"state","topic":"ui.tabHover","key":"w1"})";
  // Warm up: both contents once, the enter played out.
  for (int i = 0; i < 2; ++i) {
    if (!bridge->receive(header, card(i)).ok()) return 1;
    clock->advance(0.1);
    queue.runUntilIdle();
  }

  double switchMs = 0;
  long long switchAllocations = 0;
  for (int i = 0; i < switches; ++i) {
    const std::string body = card(i);
    const long long before = allocations.load();
    const auto start = Clock::now();
    if (!bridge->receive(header, body).ok()) return 1;
    queue.runUntilIdle();  // the coalesced rebuild of the same turn
    switchMs += msSince(start);
    switchAllocations += allocations.load() - before;
    clock->advance(0.1);
    queue.runUntilIdle();  // the crossfade and the morph end
  }

  // The snapshot alone: the old content drawn into a bitmap.
  double snapshotMs = 0;
  ui::RenderOptions atTwice;
  atTwice.scale = 2;
  for (int i = 0; i < switches; ++i) {
    const auto start = Clock::now();
    auto bitmap = ui::renderView(*hover->scroll(), atTwice);
    snapshotMs += msSince(start);
  }

  const double perSwitch = switchMs / switches;
  std::printf("%d switches at 2x: %.3f ms and %lld allocations per switch; snapshot %.3f ms\n", switches, perSwitch,
              switchAllocations / switches, snapshotMs / switches);
  std::printf("share of the 100 ms between switches: %.4f\n", perSwitch / 100.0);

  // A long word: receive, then the next render turn.
  std::printf("a word without a break, receive and the next render turn (median of 7; wall, thread processor):\n");
  int cards = 0;
  for (const std::string member : {"latestUserText", "latestAssistantText"}) {
    double previous = 0;
    for (std::size_t length : {50'000, 100'000, 200'000}) {
      std::vector<double> wall, processor;
      for (int i = 0; i < 7; ++i) {
        const std::string body = wordCard(member, length, ++cards);
        const auto start = Clock::now();
        const double startProcessor = threadMs();
        if (!bridge->receive(header, body).ok()) return 1;
        queue.runUntilIdle();
        auto picture = ui::renderWindow(*window, atTwice);
        wall.push_back(msSince(start));
        processor.push_back(threadMs() - startProcessor);
        clock->advance(0.1);
        queue.runUntilIdle();
      }
      const double ms = median(processor);
      std::printf("  %-19s %7zu characters: %8.3f ms wall, %8.3f ms processor", member.c_str(), length, median(wall),
                  ms);
      if (previous > 0) std::printf("  (processor x%.2f for twice the length)", ms / previous);
      std::printf("\n");
      previous = ms;
    }
  }
  std::printf("goal: under 50 ms at 100000 characters\n");
  surface->dismiss();
  return 0;
}
