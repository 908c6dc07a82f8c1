#pragma once
// Image files in and out. Decoding goes through gdk-pixbuf, but only for the
// raster formats the platform's image source reads and whose decoding is
// bounded by the bytes and the pixels a picture declares (PNG, JPEG of a
// bounded number of scans, GIF's first image, BMP, ICO, WebP where a loader
// is installed): the format is told from
// the bytes' signature here and that one loader is asked, so no other loader
// (SVG, whose filters can keep a decoder busy for hours from a few hundred
// bytes; XPM; the text formats) ever sees the bytes. The size wanted is
// applied while decoding, and pictures that declare more pixels than the cap,
// or come in more bytes, are refused before any pixel memory is taken: a
// small file can declare enormous dimensions. A PNG reaches its loader with
// only the chunks that draw it (no text chunks, each of which the loader
// would inflate and copy), an icon file with at most 64 directory entries.
// PNG encoding goes through Cairo.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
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
  // The most bytes a source may have.
  std::size_t maxSourceBytes = 32 * 1024 * 1024;
  // The formats decoded, by gdk-pixbuf's name for them: a subset of "png",
  // "jpeg", "gif", "bmp", "ico", "webp", and "tiff" and "icns" (Apple's icon
  // files) for callers whose files only the user's own software supplies
  // (TIFF's directories and ICNS's embedded pictures are the libraries' to
  // walk, unbounded here).
  std::set<std::string> formats = defaultImageFormats();

  static std::set<std::string> defaultImageFormats() { return {"png", "jpeg", "gif", "bmp", "ico", "webp"}; }
};

// The format the bytes' signature names ("png", "jpeg", …), whatever the
// options allow; none for anything else (SVG and XML among them).
std::optional<std::string> sniffImageFormat(std::span<const std::uint8_t> bytes);

// The most scans a JPEG may hold: each is a pass over every pixel.
inline constexpr int kMaxJpegScans = 64;

// Nothing when the bytes are no picture of an allowed format, or one over a
// cap. The first frame of an animation (the rest of a GIF never reaches the
// decoder); the embedded orientation is applied. The work is bounded by the
// caps: the bytes are read once, at most `maxSourcePixels` pixels are
// decoded before scaling, and a JPEG of more than kMaxJpegScans scans is
// refused.
std::shared_ptr<Bitmap> decodeImage(std::span<const std::uint8_t> bytes, const DecodeOptions& options = {});
std::shared_ptr<Bitmap> decodeImageFile(const std::string& path, const DecodeOptions& options = {});

std::vector<std::uint8_t> encodePng(const Bitmap& bitmap);
bool writePng(const Bitmap& bitmap, const std::string& path);

}  // namespace ui
