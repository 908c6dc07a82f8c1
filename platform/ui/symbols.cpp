#include "platform/ui/symbols.hpp"

#include <map>

#include "platform/ui/icon_artwork.hpp"
#include "platform/ui/image_codec.hpp"

namespace ui {
namespace {

struct Entry {
  std::string_view name;
  Size size;
  bool isTemplate;
};

constexpr Entry kTable[] = {
#define UI_SYMBOL(name, width, height, isTemplate, artwork) {name, {width, height}, isTemplate},
#include "platform/ui/symbols.def"
#undef UI_SYMBOL
};

// Decoded once per name; images handed out share the bitmaps.
const std::vector<ImageRep>* decoded(const Entry& e) {
  static auto* cache = new std::map<std::string_view, std::vector<ImageRep>>();
  if (auto it = cache->find(e.name); it != cache->end()) return &it->second;
  const IconArtwork* art = symbolArtwork(e.name);
  if (!art) return nullptr;
  auto reps = decodeArtwork(*art, e.size);
  if (!reps) return nullptr;
  return &cache->emplace(e.name, std::move(*reps)).first->second;
}

}  // namespace

ImagePtr systemSymbolImage(std::string_view name, std::string accessibilityDescription) {
  for (const auto& e : kTable) {
    if (e.name != name) continue;
    auto reps = decoded(e);
    if (!reps) return nullptr;
    auto image = std::make_shared<Image>(e.size);
    for (const auto& rep : *reps) image->addRepresentation(rep);
    image->setTemplate(e.isTemplate);
    image->setSymbolName(std::string(name));
    image->setAccessibilityDescription(std::move(accessibilityDescription));
    return image;
  }
  return nullptr;
}

ImagePtr withSymbolConfiguration(const ImagePtr& symbol, double pointSize, FontWeight weight) {
  if (!symbol) return nullptr;
  // A representation's point size is what its pixels cover: rescaled with the image.
  std::vector<ImageRep> reps;
  for (auto rep : symbol->representations()) {
    rep.size = {pointSize, pointSize};
    reps.push_back(rep);
  }
  auto copy = std::make_shared<Image>(Size{pointSize, pointSize});
  for (auto& rep : reps) copy->addRepresentation(rep);
  copy->setTemplate(symbol->isTemplate());
  copy->setSymbolName(symbol->symbolName());
  copy->setAccessibilityDescription(symbol->accessibilityDescription());
  copy->setSymbolConfiguration(pointSize, static_cast<int>(weight));
  return copy;
}

}  // namespace ui

namespace ui {

std::optional<std::vector<ImageRep>> decodeArtwork(const IconArtwork& art, Size size) {
  std::vector<ImageRep> reps;
  for (const auto& png : art.pngs) {
    auto bitmap = decodeImage({png.bytes, png.size});
    if (!bitmap) return std::nullopt;
    reps.push_back({std::move(bitmap), size});
  }
  return reps;
}

}  // namespace ui
