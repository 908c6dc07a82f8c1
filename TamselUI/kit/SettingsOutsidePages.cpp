#include "TamselUI/kit/SettingsOutsidePages.hpp"

#if !defined(TAMSEL_WEB_DOMAIN) || !defined(TAMSEL_DISCORD_INVITE) || !defined(TAMSEL_EXTENSION_STORE)
#error "the outside pages of the menus are build settings (TamselUI/kit/CMakeLists.txt)"
#endif

namespace tamsel_ui {

std::string SettingsOutsidePages::webSite() { return std::string("https://") + TAMSEL_WEB_DOMAIN; }
std::string SettingsOutsidePages::discordInvite() { return TAMSEL_DISCORD_INVITE; }
std::string SettingsOutsidePages::extensionStore() { return TAMSEL_EXTENSION_STORE; }

}  // namespace tamsel_ui
