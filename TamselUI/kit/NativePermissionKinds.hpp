#pragma once
// What a surface shows for a permission kind (the string by which the host
// names a site permission or a class of devices): one table of labels and
// icons, shared by the site options popover and the permission prompt.

#include <string>
#include <string_view>

namespace tamsel_ui {

// "openExternal:<scheme>" reads "Open <scheme> links"; a kind without its own
// label reads as itself with dashes and underscores turned into spaces.
std::string nativePermissionLabel(std::string_view kind);

// The name of an icon of the shared icon set; "globe" for unknown kinds.
std::string nativePermissionIcon(std::string_view kind);

}  // namespace tamsel_ui
