#pragma once
// The outside pages the menus open: the product's web site, its Discord
// invitation and the extension store, fixed when the tree is configured. The
// main menu's help and extensions flyouts and the extensions menu's footer
// open them.

#include <string>

namespace tamsel_ui {

struct SettingsOutsidePages {
  // "https://" and the product's web domain, without a trailing slash.
  static std::string webSite();
  static std::string discordInvite();
  // The extension store's web address, without a trailing slash.
  static std::string extensionStore();
};

}  // namespace tamsel_ui
