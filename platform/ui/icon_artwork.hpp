#pragma once
// Icon artwork compiled in as PNG files at 1×, 2× and 3× (generated at build
// time by cmake/render-icons.mjs), and the image representations they
// decode to. The system symbols here and TamselUI's named icons both use it.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/ui/image.hpp"

namespace ui {

struct IconPng {
  const unsigned char* bytes;
  std::size_t size;
};

// 1×, 2×, 3×.
struct IconArtwork {
  IconPng pngs[3];
};

// The three pictures as representations of an image of `size` points; none
// when one does not decode.
std::optional<std::vector<ImageRep>> decodeArtwork(const IconArtwork& art, Size size);

// The system symbols' artwork (symbols.def); none for a name without it.
const IconArtwork* symbolArtwork(std::string_view name);

}  // namespace ui
