#include "TamselUI/surfaces/settings-options/SettingsState.hpp"

#include <utility>

namespace tamsel_ui {

std::shared_ptr<SettingsState> SettingsState::make(std::shared_ptr<NativeBridge> bridge) {
  return makeModel<SettingsState>(std::move(bridge));
}

SettingsState::SettingsState(std::shared_ptr<NativeBridge> bridge)
    : NativeQueryState(std::move(bridge), "settings", "getAppearance", false) {}

void SettingsState::connect() {
  NativeQueryState::connect();
  auto weak = weakSelf<SettingsState>();
  const auto& scope = bridge()->scope();
  observations.push_back(bridge()->subscribe("ui.theme", scope.windowId, [weak](const NativeValue& value) {
    if (auto self = weak.lock()) self->theme = value["preference"].string().value_or("system");
  }));
  observations.push_back(bridge()->subscribe("settings.global", "global", [weak](const NativeValue& value) {
    auto self = weak.lock();
    if (!self) return;
    self->bookmarksBar = value["bookmarks-bar-visibility"].string().value_or("never");
    self->useProfileColorTheme = value["useProfileColorTheme"].boolean().value_or(true);
  }));
  observations.push_back(bridge()->subscribe("profile.adBlock", scope.windowId, [weak](const NativeValue& value) {
    // Only an explicit "disabled" turns the switch off.
    auto kind = value["state"]["kind"].string();
    if (auto self = weak.lock()) self->adBlockEnabled = !kind || *kind != "disabled";
  }));
}

void SettingsState::setTheme(const std::string& choice) {
  if (choice == theme.get()) return;
  theme = choice;
  bridge()->command("settings", "setTheme", {{"theme", choice}});
}

void SettingsState::setOrientation(const std::string& orientation) {
  bridge()->command("settings", "setTabOrientation", {{"orientation", orientation}});
}

void SettingsState::toggleBookmarksBar() {
  std::string next = bookmarksBar.get() == "always" ? "never" : "always";
  bookmarksBar = next;
  bridge()->command("settings", "setGlobal", {{"key", "bookmarks-bar-visibility"}, {"value", next}});
}

void SettingsState::toggleAdBlock() {
  bridge()->command("profile", "setAdBlocker", {{"enabled", !adBlockEnabled.get()}});
}

}  // namespace tamsel_ui
