#pragma once
// The browser's main menu, route "/ui/settings-options": up to three columns
// side by side inside a transparent 40-point margin: the main column, the
// flyout of the open section and a nested column opened from the flyout. It
// owns the ten feature states it draws from, follows the host's
// "ui.settingsMenu" (the side the flyouts open on, the accent row, the tab
// orientation, the anchored edges), opens and closes its columns by pointer,
// keyboard and Escape, rebuilds once per main-queue turn from the states,
// reports its size and keeps which columns are open in its reload state.
// Every row that acts on the host sends its command, then the dismiss command.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TamselUI/kit/NativeMenuColumn.hpp"
#include "TamselUI/kit/NativeModelSurface.hpp"
#include "TamselUI/kit/NativeSurface.hpp"
#include "TamselUI/kit/TabsState.hpp"
#include "TamselUI/surfaces/settings-options/AccountState.hpp"
#include "TamselUI/surfaces/settings-options/AuthState.hpp"
#include "TamselUI/surfaces/settings-options/HistoryState.hpp"
#include "TamselUI/surfaces/settings-options/HotswapState.hpp"
#include "TamselUI/surfaces/settings-options/ProfileState.hpp"
#include "TamselUI/surfaces/settings-options/SettingsState.hpp"
#include "TamselUI/surfaces/settings-options/ShortcutsState.hpp"
#include "TamselUI/surfaces/settings-options/UsageState.hpp"
#include "TamselUI/surfaces/settings-options/ZoomState.hpp"
#include "platform/dispatch/cancellable.hpp"

namespace tamsel_ui {

class NativeRoute_ui_settings_options : public NativeModelSurface<NativeMenuSurface> {
 public:
  enum class Section { account, profiles, tabs, bookmarks, history, extensions, appearance, tools, help };
  static std::string_view sectionName(Section section);
  // None for any other name.
  static std::optional<Section> sectionNamed(std::string_view name);

  static constexpr double kMargin = 40;
  static constexpr double kColumnWidth = 236;
  static constexpr double kWideColumnWidth = 320;
  static constexpr double kColumnGap = 6;

  explicit NativeRoute_ui_settings_options(std::shared_ptr<NativeBridge> bridge);
  ~NativeRoute_ui_settings_options() override;
  std::string className() const override { return "NativeRoute_ui_settings_options"; }
  // Views and handlers join once the surface is owned (the registry calls it).
  void loadView();

  NativeValue reloadState() const override;
  void restoreReloadState(const NativeValue& state) override;

  void rebuild();
  void open(Section section, double y);
  void closeMenu();
  void navigate(const std::string& url);
  void command(std::string_view domain, std::string_view action, NativeObject payload = {}, bool close = true);

  // A plain row of any column: 30 high (44 with a subtitle), the shortcut's
  // label as trailing text, and hovering it closes the columns beyond its own.
  std::shared_ptr<NativeMenuRow> item(NativeMenuColumn& column, const std::string& title,
                                      std::optional<std::string> icon, std::optional<std::string> subtitle,
                                      std::optional<std::string> shortcut, std::function<void()> action);
  // A main-column row that opens `section`'s flyout level with itself.
  std::shared_ptr<NativeMenuRow> submenu(const std::string& title, Section section, const std::string& icon);

  // The colour rules, from the appearance's colour table and the view's
  // appearance at the time of the call.
  ui::Color colorForProfile(const std::optional<std::string>& colorId) const;
  ui::Color profileColor() const;
  ui::Color chromeColor() const;
  ui::Color previewChromeColor() const;
  void profileIcon(NativeMenuRow& row, const std::optional<std::string>& colorId) const;
  void accentStyle(NativeMenuRow& row) const;
  double accountRowHeight() const;
  // The tallest the main column may be: the window's content view less 96,
  // but at least 200; 804 outside a window.
  double mainColumnLimit() const;

  // The states, owned for the view's whole life.
  ProfileState& profiles() const { return *profiles_; }
  SettingsState& settings() const { return *settings_; }
  HistoryState& history() const { return *history_; }
  AuthState& auth() const { return *auth_; }
  AccountState& account() const { return *account_; }
  UsageState& usage() const { return *usage_; }
  TabsState& tabs() const { return *tabs_; }
  ZoomState& zoom() const { return *zoom_; }
  ShortcutsState& shortcuts() const { return *shortcuts_; }
  HotswapState& hotswap() const { return *hotswap_; }

  const std::shared_ptr<NativeMenuColumn>& mainColumn() const { return main_; }
  const std::shared_ptr<NativeMenuColumn>& flyoutColumn() const { return flyout_; }
  const std::shared_ptr<NativeMenuColumn>& nestedColumn() const { return nested_; }
  std::optional<Section> section() const { return section_; }
  bool nestedOpen() const { return nestedOpen_; }
  double sectionY() const { return sectionY_; }
  double nestedY() const { return nestedY_; }
  const std::string& submenuSide() const { return submenuSide_; }
  const std::optional<std::string>& accent() const { return accent_; }
  const std::string& orientation() const { return orientation_; }

 private:
  void modelPass() override { rebuild(); }
  void observe(std::vector<dispatch::Cancellable>& observations) override;
  void didDisconnect() override;
  std::weak_ptr<NativeRoute_ui_settings_options> weakSelf();
  void applyMenuState(const NativeValue& value);
  bool escape();
  void hoverPlainRow(const NativeMenuColumn& column);
  void toggle(Section section, double y);
  const NativeAppearanceSnapshotColorsItem* colorEntry(const std::optional<std::string>& colorId) const;
  bool isDark() const;

  void buildMain();
  void buildAccountArea();
  void buildPlanRows();
  // The flyouts, in SettingsFlyouts.cpp.
  void buildFlyout(Section section);
  void buildAccount();
  void buildProfiles();
  void buildTabs();
  void buildBookmarks();
  void buildHistory();
  void buildAppearance();
  void buildTools();
  void buildHelp();
  void buildSaveShare();
  void zoomControls(NativeFlippedView& container, std::int64_t percent);

  std::shared_ptr<ProfileState> profiles_;
  std::shared_ptr<SettingsState> settings_;
  std::shared_ptr<HistoryState> history_;
  std::shared_ptr<AuthState> auth_;
  std::shared_ptr<AccountState> account_;
  std::shared_ptr<UsageState> usage_;
  std::shared_ptr<TabsState> tabs_;
  std::shared_ptr<ZoomState> zoom_;
  std::shared_ptr<ShortcutsState> shortcuts_;
  std::shared_ptr<HotswapState> hotswap_;
  std::shared_ptr<NativeMenuColumn> main_ = NativeMenuColumn::make();
  std::shared_ptr<NativeMenuColumn> flyout_ = NativeMenuColumn::make();
  std::shared_ptr<NativeMenuColumn> nested_ = NativeMenuColumn::make();
  std::optional<Section> section_;
  bool nestedOpen_ = false;
  double sectionY_ = 0;
  double nestedY_ = 0;
  std::string submenuSide_ = "left";
  std::optional<std::string> accent_;
  std::string orientation_ = "horizontal";
};

}  // namespace tamsel_ui
