#pragma once
// The PNG files of every icon, built from the artwork when the project builds.

#include <string_view>

#include "platform/ui/icon_artwork.hpp"

namespace tamsel_ui {

using NativeIconArtwork = ui::IconArtwork;

// None for a name without artwork.
const NativeIconArtwork* nativeIconArtwork(std::string_view name);

}  // namespace tamsel_ui
