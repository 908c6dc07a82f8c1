// Decoding and thumbnailing 50 PNG and JPEG pictures, and rendering a menu
// column of 200 rows: time and peak memory.
//   bench_ui_render [rounds]

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/main_queue.hpp"
#include "platform/ui/graphics_context.hpp"
#include "platform/ui/image_codec.hpp"
#include "platform/ui/renderer.hpp"
#include "platform/ui/text_layout.hpp"
#include "platform/ui/window.hpp"

namespace {

using Clock = std::chrono::steady_clock;

long peakRssKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// A photo-like picture: gradients and noise, so the codecs have work to do.
std::vector<uint8_t> makePicture(int w, int h, bool jpeg, unsigned seed) {
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
  int stride = gdk_pixbuf_get_rowstride(p);
  guchar* px = gdk_pixbuf_get_pixels(p);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      seed = seed * 1103515245 + 12345;
      guchar* q = px + static_cast<size_t>(y) * stride + x * 3;
      q[0] = static_cast<guchar>((x * 255) / w ^ (seed >> 24 & 15));
      q[1] = static_cast<guchar>((y * 255) / h);
      q[2] = static_cast<guchar>(((x + y) * 255) / (w + h) + (seed >> 28));
    }
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  if (jpeg)
    gdk_pixbuf_save_to_buffer(p, &buffer, &size, "jpeg", &error, "quality", "85", nullptr);
  else
    gdk_pixbuf_save_to_buffer(p, &buffer, &size, "png", &error, nullptr);
  std::vector<uint8_t> out(reinterpret_cast<uint8_t*>(buffer), reinterpret_cast<uint8_t*>(buffer) + size);
  g_free(buffer);
  g_object_unref(p);
  return out;
}

class Row : public ui::View {
 public:
  Row(ui::Rect frame, std::string title, std::string detail)
      : View(frame), title_(std::move(title)), detail_(std::move(detail)) {}
  bool isFlipped() const override { return true; }
  void draw(ui::GraphicsContext& ctx, const ui::Rect&) override {
    ui::Rect b = bounds();
    ctx.fill(ui::Path::ellipse({8, b.midY() - 7.5, 15, 15}), ui::Rgba{0.2, 0.4, 0.9, 1});
    ui::TextLayoutOptions o;
    o.width = b.width() - 33 - 60;
    o.lineBreakMode = ui::LineBreakMode::truncatingTail;
    ui::TextLayout label(title_, ui::Font::systemFont(13), ui::Color::black(), o);
    ctx.drawText(label, {33, b.midY() - label.size().height / 2});
    ui::TextLayout trailing(detail_, ui::Font::systemFont(11), ui::Color::white(0.45));
    ctx.drawText(trailing, {b.maxX() - 8 - trailing.size().width, b.midY() - trailing.size().height / 2});
  }

 private:
  std::string title_, detail_;
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  dispatch::MainQueue::main().bindToCurrentThread();

  std::vector<std::vector<uint8_t>> fixtures;
  for (int i = 0; i < 50; ++i) {
    int w = 640 + (i % 5) * 320, h = 480 + (i % 4) * 240;
    fixtures.push_back(makePicture(w, h, i % 2 == 1, static_cast<unsigned>(i)));
  }
  size_t bytes = 0;
  for (auto& f : fixtures) bytes += f.size();
  std::printf("fixtures: 50 pictures (25 PNG, 25 JPEG), %.1f MB\n", bytes / 1e6);
  long before = peakRssKb();
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    int decoded = 0;
    for (auto& f : fixtures)
      if (auto b = ui::decodeImage(f, {.maxPixelSize = 256})) decoded += b->width() <= 256 && b->height() <= 256;
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    std::printf("decode+thumbnail 256 px: %d/50 in %.1f ms (%.2f ms each)\n", decoded, ms, ms / 50);
  }
  std::printf("peak RSS: %ld KB before decoding, %ld KB after\n", before, peakRssKb());

  auto window = ui::Window::make({0, 0, 236, 6000});
  auto column = window->contentView();
  for (int i = 0; i < 200; ++i)
    column->addSubview(std::make_shared<Row>(ui::Rect{6, 6 + i * 30.0, 222, 30},
                                             "Menu row number " + std::to_string(i) + " with a longer title",
                                             "⌘" + std::to_string(i % 10)));
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    auto bmp = ui::renderWindow(*window, {.scale = 2});
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    std::printf("render 200-row column at 2x (%dx%d px): %.1f ms\n", bmp->width(), bmp->height(), ms);
  }
  std::printf("peak RSS after rendering: %ld KB\n", peakRssKb());
  return 0;
}
