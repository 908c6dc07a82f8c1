#pragma once
// The PNG files of every system symbol, built from the artwork when the
// project builds (symbols.def).

#include <cstddef>
#include <string_view>

namespace ui {

struct SymbolPng {
  const unsigned char* bytes;
  std::size_t size;
};

// 1×, 2×, 3×.
struct SymbolArtwork {
  SymbolPng pngs[3];
};

// None for a name without artwork.
const SymbolArtwork* symbolArtwork(std::string_view name);

}  // namespace ui
