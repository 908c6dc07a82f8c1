#include "platform/ui/image_codec.hpp"

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <initializer_list>

namespace ui {
namespace {

struct SizeRequest {
  const DecodeOptions* options;
  bool refused = false;
};

void onSizePrepared(GdkPixbufLoader* loader, gint width, gint height, gpointer data) {
  auto* req = static_cast<SizeRequest*>(data);
  if (width <= 0 || height <= 0 ||
      static_cast<std::int64_t>(width) * static_cast<std::int64_t>(height) > req->options->maxSourcePixels) {
    req->refused = true;
    // A zero size makes the loader stop before it allocates the picture.
    gdk_pixbuf_loader_set_size(loader, 0, 0);
    return;
  }
  if (!req->options->maxPixelSize) return;
  int limit = std::max(1, *req->options->maxPixelSize);
  int longest = std::max(width, height);
  if (longest <= limit) return;
  double k = static_cast<double>(limit) / longest;
  gdk_pixbuf_loader_set_size(loader, std::max(1, static_cast<int>(std::lround(width * k))),
                             std::max(1, static_cast<int>(std::lround(height * k))));
}

std::shared_ptr<Bitmap> fromPixbuf(GdkPixbuf* pixbuf) {
  int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
  int channels = gdk_pixbuf_get_n_channels(pixbuf);
  bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* px = gdk_pixbuf_read_pixels(pixbuf);
  if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || channels < 3) return nullptr;
  auto bmp = std::make_shared<Bitmap>(w, h);
  for (int y = 0; y < h; ++y) {
    const guchar* row = px + static_cast<size_t>(y) * stride;
    for (int x = 0; x < w; ++x) {
      const guchar* p = row + x * channels;
      uint32_t a = alpha ? p[3] : 255;
      uint32_t r = (p[0] * a + 127) / 255, g = (p[1] * a + 127) / 255, b = (p[2] * a + 127) / 255;
      bmp->setPixel(x, y, (a << 24) | (r << 16) | (g << 8) | b);
    }
  }
  return bmp;
}

// A GIF up to the end of its first image, then its trailer: the decoder
// reads (and composes) every frame of a file before it gives the first, in
// time that grows with the square of their number (100,000 frames of a few
// bytes each took 34 s), and only the first is shown. None when the blocks
// before it do not hold together.
//
// The image's own size is held to the pixel cap too: the decoder takes the
// screen's size as the picture's (the size the cap was checked against), but
// decodes a larger image whole before clipping it to the screen (a 150 kB
// file of a 1 × 1 screen and a 20,000 × 20,000 image took 400 MB and 8 s).
std::optional<std::vector<std::uint8_t>> firstGifImage(std::span<const std::uint8_t> bytes, std::int64_t maxPixels) {
  const std::size_t n = bytes.size();
  auto table = [&](std::uint8_t flags) -> std::size_t { return flags & 0x80 ? 3u << ((flags & 7) + 1) : 0; };
  auto skipSubBlocks = [&](std::size_t at) -> std::optional<std::size_t> {
    while (at < n) {
      std::size_t length = bytes[at++];
      if (length == 0) return at;
      at += length;
    }
    return std::nullopt;
  };
  if (n < 13) return std::nullopt;
  std::size_t at = 13 + table(bytes[10]);
  while (at < n) {
    if (bytes[at] == 0x21) {  // an extension: its label, then sub-blocks
      auto next = skipSubBlocks(at + 2);
      if (!next) return std::nullopt;
      at = *next;
    } else if (bytes[at] == 0x2C) {  // the image: its descriptor, colours, code size, data
      if (at + 10 > n) return std::nullopt;
      const std::int64_t width = bytes[at + 5] | bytes[at + 6] << 8, height = bytes[at + 7] | bytes[at + 8] << 8;
      if (width * height > maxPixels) return std::nullopt;
      auto next = skipSubBlocks(at + 10 + table(bytes[at + 9]) + 1);
      if (!next) return std::nullopt;
      std::vector<std::uint8_t> first(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(*next));
      first.push_back(0x3B);
      return first;
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Whether a JPEG holds no more than `limit` scans. Each scan of a
// progressive JPEG is a pass over every block of the picture however few
// bytes it takes, so their number, not the file's size, bounds the work.
bool jpegScansWithin(std::span<const std::uint8_t> bytes, int limit) {
  const std::size_t n = bytes.size();
  int scans = 0;
  std::size_t at = 2;
  while (at + 1 < n) {
    // Stray bytes where a marker belongs, and a 0xFF 0x00 there, are passed
    // over by the decoder, which goes on to the next marker: so is the count.
    if (bytes[at] != 0xFF) {
      ++at;
      continue;
    }
    const std::uint8_t marker = bytes[at + 1];
    if (marker == 0xFF) {  // fill
      ++at;
      continue;
    }
    if (marker == 0x00) {
      at += 2;
      continue;
    }
    if (marker == 0xD9) return true;  // the end
    if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
      at += 2;
      continue;
    }
    if (at + 3 >= n) return true;
    at += 2 + (static_cast<std::size_t>(bytes[at + 2]) << 8 | bytes[at + 3]);
    if (marker != 0xDA) continue;
    if (++scans > limit) return false;
    // The scan's coded data runs to the next marker (a 0xFF not stuffed with 0
    // and not a restart).
    while (at + 1 < n &&
           !(bytes[at] == 0xFF && bytes[at + 1] != 0 && !(bytes[at + 1] >= 0xD0 && bytes[at + 1] <= 0xD7)))
      ++at;
  }
  return true;
}

// A PNG with only the chunks that draw it: the critical ones (header,
// palette, data, end, and any other the decoder must refuse) and the
// transparency. The loader inflates every compressed text chunk (up to 8 MB
// each, a thousand of them in a few megabytes) and keeps a copy of each, and
// reads the other ancillary chunks (colour profiles, physical size, APNG's
// frames) for nothing the picture shows. Chunks are copied as they come,
// their checksums with them; a chunk that runs past the end is passed on as
// it is, for the loader to refuse.
std::vector<std::uint8_t> pngToDraw(std::span<const std::uint8_t> bytes) {
  constexpr std::size_t kSignature = 8;
  std::vector<std::uint8_t> out(bytes.begin(), bytes.begin() + std::min(bytes.size(), kSignature));
  for (std::size_t at = kSignature; at < bytes.size();) {
    if (bytes.size() - at < 12) {
      out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end());
      break;
    }
    const std::size_t length = static_cast<std::size_t>(bytes[at]) << 24 |
                               static_cast<std::size_t>(bytes[at + 1]) << 16 |
                               static_cast<std::size_t>(bytes[at + 2]) << 8 | bytes[at + 3];
    const std::uint8_t* type = bytes.data() + at + 4;
    const bool critical = (type[0] & 0x20) == 0;
    const bool transparency = std::equal(type, type + 4, "tRNS");
    const std::size_t end = length > bytes.size() - at - 12 ? bytes.size() : at + 12 + length;
    if (critical || transparency)
      out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                 bytes.begin() + static_cast<std::ptrdiff_t>(end));
    if (std::equal(type, type + 4, "IEND")) break;
    at = end;
  }
  return out;
}

// An icon file of at most kMaxIconEntries pictures: the loader keeps its
// directory in a sorted list, in time quadratic in the number of entries
// (65,535 of them, a megabyte, took 20 s), and an icon has a few sizes.
// Entries past that are left out of the count; the pictures stay where the
// kept entries point.
constexpr std::uint16_t kMaxIconEntries = 64;

std::optional<std::vector<std::uint8_t>> iconWithFewEntries(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 6 || (bytes[4] | bytes[5] << 8) <= kMaxIconEntries) return std::nullopt;
  std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
  out[4] = kMaxIconEntries & 0xFF;
  out[5] = kMaxIconEntries >> 8;
  return out;
}

}  // namespace

std::optional<std::string> sniffImageFormat(std::span<const std::uint8_t> bytes) {
  // A signature's bytes from the start; -1 matches any byte.
  auto starts = [&](std::initializer_list<int> signature) {
    if (bytes.size() < signature.size()) return false;
    std::size_t at = 0;
    for (int b : signature) {
      if (b >= 0 && bytes[at] != b) return false;
      ++at;
    }
    return true;
  };
  if (starts({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return "png";
  if (starts({0xFF, 0xD8, 0xFF})) return "jpeg";
  if (starts({'G', 'I', 'F', '8', '7', 'a'}) || starts({'G', 'I', 'F', '8', '9', 'a'})) return "gif";
  if (starts({'B', 'M'})) return "bmp";
  if (starts({0, 0, 1, 0})) return "ico";
  if (starts({'I', 'I', '*', 0}) || starts({'M', 'M', 0, '*'})) return "tiff";
  if (starts({'R', 'I', 'F', 'F', -1, -1, -1, -1, 'W', 'E', 'B', 'P'})) return "webp";
  if (starts({'i', 'c', 'n', 's'})) return "icns";
  return std::nullopt;
}

std::shared_ptr<Bitmap> decodeImage(std::span<const std::uint8_t> bytes, const DecodeOptions& options) {
  if (bytes.empty() || bytes.size() > options.maxSourceBytes) return nullptr;
  // The loader is chosen by the signature, never by gdk-pixbuf's own sniffing,
  // which would hand an SVG (or anything a loader installed later claims) to
  // its loader.
  auto format = sniffImageFormat(bytes);
  if (!format || !options.formats.contains(*format)) return nullptr;
  std::optional<std::vector<std::uint8_t>> firstImage;
  if (*format == "gif") {
    firstImage = firstGifImage(bytes, options.maxSourcePixels);
    if (!firstImage) return nullptr;
    bytes = *firstImage;
  }
  if (*format == "jpeg" && !jpegScansWithin(bytes, kMaxJpegScans)) return nullptr;
  std::optional<std::vector<std::uint8_t>> toDraw;
  if (*format == "png") toDraw = pngToDraw(bytes);
  if (*format == "ico") toDraw = iconWithFewEntries(bytes);
  if (toDraw) bytes = *toDraw;
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(format->c_str(), &error);
  if (error) g_clear_error(&error);
  if (!loader) return nullptr;  // no loader for it installed
  SizeRequest req{&options};
  g_signal_connect(loader, "size-prepared", G_CALLBACK(onSizePrepared), &req);
  bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error);
  if (error) g_clear_error(&error);
  ok = gdk_pixbuf_loader_close(loader, &error) && ok;
  if (error) g_clear_error(&error);
  std::shared_ptr<Bitmap> result;
  if (ok && !req.refused) {
    if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) {
      GdkPixbuf* upright = gdk_pixbuf_apply_embedded_orientation(pixbuf);
      if (upright) {
        result = fromPixbuf(upright);
        g_object_unref(upright);
      }
    }
  }
  g_object_unref(loader);
  return result;
}

std::shared_ptr<Bitmap> decodeImageFile(const std::string& path, const DecodeOptions& options) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  // Read no further than one byte past the cap, which tells a file over it.
  std::vector<std::uint8_t> bytes;
  char chunk[64 * 1024];
  while (bytes.size() <= options.maxSourceBytes && in) {
    std::size_t want = std::min(sizeof chunk, options.maxSourceBytes + 1 - bytes.size());
    in.read(chunk, static_cast<std::streamsize>(want));
    bytes.insert(bytes.end(), chunk, chunk + in.gcount());
  }
  return decodeImage(bytes, options);
}

namespace {
cairo_status_t appendBytes(void* closure, const unsigned char* data, unsigned int length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(closure);
  out->insert(out->end(), data, data + length);
  return CAIRO_STATUS_SUCCESS;
}
}  // namespace

std::vector<std::uint8_t> encodePng(const Bitmap& bitmap) {
  std::vector<std::uint8_t> out;
  if (bitmap.width() == 0 || bitmap.height() == 0) return out;
  cairo_surface_t* s =
      cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(const_cast<uint32_t*>(bitmap.data())),
                                          CAIRO_FORMAT_ARGB32, bitmap.width(), bitmap.height(), bitmap.stride());
  cairo_surface_write_to_png_stream(s, appendBytes, &out);
  cairo_surface_destroy(s);
  return out;
}

bool writePng(const Bitmap& bitmap, const std::string& path) {
  auto bytes = encodePng(bitmap);
  if (bytes.empty()) return false;
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace ui
