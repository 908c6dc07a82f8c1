#pragma once
// The icon the workspace shows for a file: an application bundle's own icon
// file (Info.plist's CFBundleIconFile in "Contents/Resources"), else a
// generic application icon. Library `platform_workspace_icons`, apart from
// `platform_workspace` because it draws with platform/ui.

#include <string>

#include "platform/ui/image.hpp"

namespace workspace {

// Never none: a file that is no bundle, or a bundle whose icon file is
// missing or no picture, gets the generic icon. 128 by 128 points.
ui::ImagePtr iconForFile(const std::string& path);

// The generic application icon.
ui::ImagePtr genericApplicationIcon();

}  // namespace workspace
