#pragma once
// Shared set-up for the UI tests: the test thread is the main thread, the
// main queue runs on a clock the test moves, and the application is fresh.

#include <gtest/gtest.h>

#include <memory>

#include "platform/dispatch/main_queue.hpp"
#include "platform/ui/window.hpp"

namespace ui::testing {

class UiTest : public ::testing::Test {
 protected:
  std::shared_ptr<dispatch::ManualClock> clock = std::make_shared<dispatch::ManualClock>(100.0);
  dispatch::MainQueue& queue = dispatch::MainQueue::main();

  void SetUp() override {
    queue.bindToCurrentThread();
    queue.discardPending();
    queue.setClock(clock);
    Application::shared().resetForTesting();
  }
  void TearDown() override {
    queue.discardPending();
    Application::shared().resetForTesting();
  }
  // Moves the clock and runs whatever became due.
  void advance(double seconds) {
    clock->advance(seconds);
    queue.runUntilIdle();
  }
};

// A view with a top-left origin, as the kit's views are.
class Flipped : public View {
 public:
  using View::View;
  bool isFlipped() const override { return true; }
};

}  // namespace ui::testing
