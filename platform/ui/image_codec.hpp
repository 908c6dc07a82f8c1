#pragma once
// Image files in and out. Decoding goes through gdk-pixbuf (PNG, JPEG, GIF,
// ICO, BMP, WebP where a loader is installed, …); the size wanted is applied
// while decoding, and pictures that declare more pixels than the cap are
// refused before any pixel memory is taken: a small file can declare
// enormous dimensions. PNG encoding goes through Cairo.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/ui/image.hpp"

namespace ui {

struct DecodeOptions {
  // Longest side of the result in pixels; smaller pictures are not enlarged.
  std::optional<int> maxPixelSize{};
  // The most pixels (width × height) a source may declare.
  std::int64_t maxSourcePixels = 24'000'000;
};

// Nothing when the bytes are no picture, or one over the cap. The first frame
// of an animation; the embedded orientation is applied.
std::shared_ptr<Bitmap> decodeImage(std::span<const std::uint8_t> bytes, const DecodeOptions& options = {});
std::shared_ptr<Bitmap> decodeImageFile(const std::string& path, const DecodeOptions& options = {});

std::vector<std::uint8_t> encodePng(const Bitmap& bitmap);
bool writePng(const Bitmap& bitmap, const std::string& path);

}  // namespace ui
