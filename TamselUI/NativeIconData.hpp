#pragma once
// The PNG files of every icon, built from the artwork when the project builds.

#include <cstddef>
#include <string_view>

namespace tamsel_ui {

struct NativeIconPng {
  const unsigned char* bytes;
  std::size_t size;
};

// 1×, 2×, 3×.
struct NativeIconArtwork {
  NativeIconPng pngs[3];
};

// None for a name without artwork.
const NativeIconArtwork* nativeIconArtwork(std::string_view name);

}  // namespace tamsel_ui
