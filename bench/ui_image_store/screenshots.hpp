#pragma once
// What the screenshot benchmarks share: page-sized PNGs that differ by seed,
// and the process's peak memory.

#include <sys/resource.h>

#include <string>

#include "platform/ui/image_codec.hpp"

namespace bench_screenshots {

inline long peakRssKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// A 1280 × 800 page screenshot as PNG bytes.
inline std::string screenshot(int seed) {
  ui::Bitmap bitmap(1280, 800);
  for (int y = 0; y < 800; ++y)
    for (int x = 0; x < 1280; ++x) {
      unsigned v = static_cast<unsigned>((x * 7 + y * 3 + seed * 37) ^ (x / 40 * y / 20));
      bitmap.setPixel(x, y, 0xFF000000u | (v & 0xFF) << 16 | ((v >> 3) & 0xFF) << 8 | ((v >> 5) & 0xFF));
    }
  auto png = ui::encodePng(bitmap);
  return std::string(png.begin(), png.end());
}

}  // namespace bench_screenshots
