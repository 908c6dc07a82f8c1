#pragma once
// The appearance settings of the main menu: the appearance snapshot from a
// query, and four often-changing values from three host topics, published
// with defaults so that the menu can draw them before any answer. Theme and
// bookmarks-bar changes show at once; the next topic value wins either way.

#include <memory>
#include <string>

#include "TamselUI/kit/NativeQueryState.hpp"

namespace tamsel_ui {

class SettingsState : public NativeQueryState<NativeAppearanceSnapshot> {
 public:
  static std::shared_ptr<SettingsState> make(std::shared_ptr<NativeBridge> bridge);

  ui::Published<std::string> theme{*this, "system"};
  ui::Published<std::string> bookmarksBar{*this, "never"};
  ui::Published<bool> adBlockEnabled{*this, false};
  ui::Published<bool> useProfileColorTheme{*this, true};

  void connect() override;

  void setTheme(const std::string& theme);
  void setOrientation(const std::string& orientation);
  void toggleBookmarksBar();
  // Not optimistic: the switch follows the host's next "profile.adBlock".
  void toggleAdBlock();

 private:
  friend class NativeQueryState<NativeAppearanceSnapshot>;
  explicit SettingsState(std::shared_ptr<NativeBridge> bridge);
};

}  // namespace tamsel_ui
