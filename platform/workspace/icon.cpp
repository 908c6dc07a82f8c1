#include "platform/workspace/icon.hpp"

#include <filesystem>

#include "platform/ui/graphics_context.hpp"
#include "platform/ui/image_codec.hpp"
#include "platform/ui/path.hpp"
#include "platform/workspace/bundle.hpp"

namespace workspace {
namespace {

constexpr double kIconPoints = 128;

// The icon file as Info.plist names it; the platform adds ".icns" to a name
// without an extension, and here a PNG of the same name is also taken.
ui::ImagePtr bundleIcon(const std::string& path) {
  auto bundle = Bundle::at(path);
  if (!bundle) return nullptr;
  auto name = bundle->info().stringForKey("CFBundleIconFile");
  if (!name || name->empty() || name->find('/') != std::string::npos) return nullptr;
  const std::string base = bundle->pathFor("Contents/Resources/" + *name);
  std::vector<std::string> candidates{base};
  if (std::filesystem::path(*name).extension().empty()) candidates = {base + ".icns", base + ".png"};
  for (const auto& file : candidates) {
    // Icons are small: a file declaring more than 1024 x 1024 pixels is refused.
    auto bitmap =
        ui::decodeImageFile(file, {.maxPixelSize = 512, .maxSourcePixels = 1024 * 1024, .formats = {"png", "icns"}});
    if (bitmap) return ui::Image::fromBitmap(std::move(bitmap), {kIconPoints, kIconPoints});
  }
  return nullptr;
}

}  // namespace

ui::ImagePtr genericApplicationIcon() {
  static const ui::ImagePtr icon = ui::drawImage({kIconPoints, kIconPoints}, 2, true, [](ui::GraphicsContext& g) {
    // A grey rounded tile with a lighter window outline on it.
    const ui::Rect tile{12, 12, 104, 104};
    g.fill(ui::Path::roundedRect(tile, 23, 23), {0.55, 0.57, 0.6, 1});
    g.fill(ui::Path::roundedRect({14, 14, 100, 100}, 21, 21), {0.72, 0.74, 0.77, 1});
    g.stroke(ui::Path::roundedRect({34, 38, 60, 52}, 6, 6), {1, 1, 1, 0.95}, 5);
    g.fill(ui::Rect{34, 48, 60, 5}, {1, 1, 1, 0.95});
  });
  return icon;
}

ui::ImagePtr iconForFile(const std::string& path) {
  if (auto icon = bundleIcon(path)) return icon;
  return genericApplicationIcon();
}

}  // namespace workspace
