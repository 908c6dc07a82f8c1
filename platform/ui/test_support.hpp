#pragma once
// Shared set-up for the UI tests: the test thread is the main thread, the
// main queue runs on a clock the test moves, and the application is fresh.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/dispatch/main_queue.hpp"
#include "platform/ui/image_codec.hpp"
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

// Compares with a golden PNG at `path`. UPDATE_GOLDENS=1 rewrites it.
// Anti-aliasing may differ by a step or two between library builds; the
// shapes may not.
inline void expectMatchesGolden(const Bitmap& actual, const std::string& path) {
  if (const char* update = std::getenv("UPDATE_GOLDENS"); update && std::string(update) == "1") {
    ASSERT_TRUE(writePng(actual, path));
    return;
  }
  auto golden = decodeImageFile(path);
  ASSERT_TRUE(golden) << "missing golden " << path;
  ASSERT_EQ(golden->width(), actual.width());
  ASSERT_EQ(golden->height(), actual.height());
  long total = 0;
  int worst = 0, differing = 0;
  for (int y = 0; y < actual.height(); ++y)
    for (int x = 0; x < actual.width(); ++x) {
      uint32_t a = actual.pixel(x, y), g = golden->pixel(x, y);
      int pixelWorst = 0;
      for (int shift = 0; shift < 32; shift += 8) {
        int d = std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((g >> shift) & 0xFF));
        total += d;
        pixelWorst = std::max(pixelWorst, d);
      }
      worst = std::max(worst, pixelWorst);
      differing += pixelWorst > 24;
    }
  double mean = static_cast<double>(total) / (actual.width() * actual.height() * 4.0);
  EXPECT_LT(mean, 1.0) << path;
  EXPECT_LE(differing, actual.width() * actual.height() / 200) << path << " worst " << worst;
}

}  // namespace ui::testing
