// A 200-row menu column: time per rebuild pass and per render, and whether a
// second identical pass creates any view. The goal is one 240 Hz frame
// (about 4.2 ms) for a pass and its render together.
//   bench_menu_column [rounds]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "TamselUI/kit/NativeMenuColumn.hpp"
#include "platform/dispatch/main_queue.hpp"
#include "platform/ui/renderer.hpp"
#include "platform/ui/window.hpp"

namespace {

using Clock = std::chrono::steady_clock;
int made = 0;

void pass(tamsel_ui::NativeMenuColumn& column) {
  column.reset(260);
  column.label("HISTORY");
  for (int i = 0; i < 200; ++i) {
    if (i % 50 == 49) column.separator();
    column.row<tamsel_ui::NativeMenuRow>("row:" + std::to_string(i), 30, [i] {
      ++made;
      return tamsel_ui::NativeMenuRow::make<tamsel_ui::NativeMenuRow>("Entry " + std::to_string(i));
    });
  }
  column.finish(600);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 50;
  dispatch::MainQueue::main().bindToCurrentThread();
  auto window = ui::Window::make({{0, 0}, {280, 620}});
  auto column = tamsel_ui::NativeMenuColumn::make({{10, 10}, {260, 600}});
  window->contentView()->addSubview(column);
  window->orderFront();
  pass(*column);
  int first = made;
  pass(*column);
  int second = made - first;
  double passMs = 0, renderMs = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    pass(*column);
    auto t1 = Clock::now();
    auto bitmap = ui::renderWindow(*window, {.background = ui::Rgba{1, 1, 1, 1}});
    auto t2 = Clock::now();
    passMs += std::chrono::duration<double, std::milli>(t1 - t0).count();
    renderMs += std::chrono::duration<double, std::milli>(t2 - t1).count();
  }
  std::printf("first pass made %d views; an identical pass made %d\n", first, second);
  std::printf("pass %.3f ms, render %.3f ms, together %.3f ms (goal 4.2 ms, ratio %.2f)\n", passMs / rounds,
              renderMs / rounds, (passMs + renderMs) / rounds, (passMs + renderMs) / rounds / 4.2);
  return second == 0 ? 0 : 1;
}
