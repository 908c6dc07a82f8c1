#include "TamselUI/kit/NativeIcons.hpp"

#include <map>
#include <string>

#include "TamselUI/kit/NativeIconData.hpp"

namespace tamsel_ui {
namespace {

struct Entry {
  std::string_view name;
  NativeIcons::Source source;
};

constexpr Entry kTable[] = {
#define NATIVE_ICON(name, width, height, isTemplate, artwork) {name, {{width, height}, isTemplate}},
#include "TamselUI/kit/NativeIcons.def"
#undef NATIVE_ICON
};

std::map<std::string, ui::ImagePtr, std::less<>>& cache() {
  static auto* images = new std::map<std::string, ui::ImagePtr, std::less<>>();
  return *images;
}

}  // namespace

const NativeIcons::Source* NativeIcons::source(std::string_view name) {
  for (const auto& e : kTable)
    if (e.name == name) return &e.source;
  return nullptr;
}

std::size_t NativeIcons::count() { return std::size(kTable); }
std::string_view NativeIcons::name(std::size_t index) {
  return index < count() ? kTable[index].name : std::string_view{};
}

ui::ImagePtr NativeIcons::image(std::string_view name) {
  auto& images = cache();
  if (auto it = images.find(name); it != images.end()) return it->second;
  const Source* src = source(name);
  const NativeIconArtwork* art = nativeIconArtwork(name);
  if (!src || !art) return nullptr;
  // A picture that does not decode drops the whole image, uncached: the
  // next request tries again.
  auto reps = ui::decodeArtwork(*art, src->size);
  if (!reps) return nullptr;
  auto image = std::make_shared<ui::Image>(src->size);
  for (auto& rep : *reps) image->addRepresentation(std::move(rep));
  image->setTemplate(src->isTemplate);
  images.emplace(std::string(name), image);
  return image;
}

void NativeIcons::clearCache() { cache().clear(); }

}  // namespace tamsel_ui
