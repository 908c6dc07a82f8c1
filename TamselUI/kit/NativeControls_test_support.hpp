#pragma once
// Shared set-up for the kit's control tests: a window with a flipped, white
// content view on the test's clock, renders of it, golden images in
// the testdata/ folder beside the test (UI_TEST_DATA), and a way to find ink in a render.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/ui/renderer.hpp"
#include "platform/ui/test_support.hpp"
#include "platform/ui/tree_dump.hpp"

namespace tamsel_ui::testing {

struct KitTest : ui::testing::UiTest {
  std::shared_ptr<ui::Window> window;
  std::shared_ptr<ui::testing::Flipped> root;

  void SetUp() override {
    UiTest::SetUp();
    openWindow({200, 100});
  }

  void openWindow(ui::Size size) {
    window = ui::Window::make({{0, 0}, size});
    root = std::make_shared<ui::testing::Flipped>(ui::Rect{{0, 0}, size});
    window->setContentView(root);
    window->orderFront();
  }

  std::shared_ptr<ui::Bitmap> render(std::optional<double> time = std::nullopt) {
    return ui::renderWindow(*window, {.background = ui::Rgba{1, 1, 1, 1}, .time = time});
  }

  void expectGolden(const ui::Bitmap& bitmap, const std::string& name) {
    ui::testing::expectMatchesGolden(bitmap, std::string(UI_TEST_DATA) + "/" + name);
  }

  // Pixels in the rectangle that differ from the white ground by more than a trace.
  static int ink(const ui::Bitmap& b, const ui::Rect& r) {
    int n = 0;
    for (int y = std::max(0, static_cast<int>(r.minY())); y < std::min(b.height(), static_cast<int>(r.maxY())); ++y)
      for (int x = std::max(0, static_cast<int>(r.minX())); x < std::min(b.width(), static_cast<int>(r.maxX())); ++x)
        n += ((b.pixel(x, y) >> 16) & 0xFF) < 0xF0 || ((b.pixel(x, y) >> 8) & 0xFF) < 0xF0 ||
             (b.pixel(x, y) & 0xFF) < 0xF0;
    return n;
  }
  static double channel(uint32_t pixel, int shift) { return ((pixel >> shift) & 0xFF) / 255.0; }
};

}  // namespace tamsel_ui::testing
