#pragma once
// The extensions menu of a window: the profile's toolbar actions with their
// icons and badges (pinned ones first, in an order fixed when the menu
// opens), site-access requests or the reload notice, the install notice, the
// remove dialog and the item menu of one extension, and a footer that opens
// the extension store. `ExtensionsState` owns the menu's traffic with the
// host; the route view draws it.
//
// This file: the surface, `NativeRoute_ui_browser_action_list`, and its views; the model is `ExtensionsState`
// (ExtensionsState.hpp).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "TamselUI/kit/NativeMenuColumn.hpp"
#include "TamselUI/kit/NativeModelSurface.hpp"
#include "TamselUI/kit/NativeSurface.hpp"
#include "TamselUI/kit/NativeViewSet.hpp"
#include "TamselUI/kit/TabsState.hpp"
#include "TamselUI/kit/controls/NativeMenuPanel.hpp"
#include "TamselUI/kit/controls/NativeMenuRow.hpp"
#include "TamselUI/surfaces/browser-action-list/ExtensionRows.hpp"
#include "TamselUI/surfaces/browser-action-list/ExtensionsState.hpp"
#include "platform/ui/controls/scroll_view.hpp"
#include "platform/ui/controls/text_field.hpp"
#include "platform/ui/observable.hpp"

namespace tamsel_ui {

class NativeRoute_ui_browser_action_list : public NativeModelSurface<NativeMenuSurface> {
 public:
  static constexpr double kWidth = 300;

  explicit NativeRoute_ui_browser_action_list(std::shared_ptr<NativeBridge> bridge);
  std::string className() const override { return "NativeRoute_ui_browser_action_list"; }
  // Views join the tree once the surface is owned (the registry calls it).
  void loadView();

  void dismiss() override;
  void layout() override;

  ExtensionsState& extensions() { return *extensions_; }
  const std::shared_ptr<NativeMenuPanel>& panel() const { return panel_; }
  const std::shared_ptr<ui::ScrollView>& scroll() const { return scroll_; }
  const std::shared_ptr<NativeFlippedView>& content() const { return content_; }
  const std::shared_ptr<ExtensionsFooterRow>& footer() const { return footer_; }
  const std::optional<std::string>& selectedMenu() const { return selectedMenu_; }
  // The view a rebuild keeps under `key` ("label:…", "action:…", "confirm-remove"…).
  std::shared_ptr<ui::View> keyed(const std::string& key) const;

  void rebuild();

 private:
  void modelPass() override { rebuild(); }
  void didDisconnect() override { selectedMenu_.reset(); }
  void open(const std::string& url);
  bool escape();
  void label(const std::string& text, double height, ui::FontWeight weight);
  std::shared_ptr<NativeMenuRow> row(const std::string& key, const std::string& title, const char* icon,
                                     std::function<void(NativeRoute_ui_browser_action_list&)> action);
  // Runs `action` on the surface while it still exists.
  std::function<void()> bound(std::function<void(NativeRoute_ui_browser_action_list&)> action);

  std::shared_ptr<NativeMenuPanel> panel_ = std::make_shared<NativeMenuPanel>();
  std::shared_ptr<ui::ScrollView> scroll_ = nativeMenuScrollView();
  std::shared_ptr<NativeFlippedView> content_ = std::make_shared<NativeFlippedView>();
  std::unique_ptr<NativeViewSet> views_;
  std::shared_ptr<ExtensionsFooterRow> footer_ = ExtensionsFooterRow::make("Get extensions");
  std::shared_ptr<NativeMenuSeparator> footerRule_ = std::make_shared<NativeMenuSeparator>();
  std::optional<std::string> selectedMenu_;
  double contentHeight_ = 0;
  std::vector<std::shared_ptr<NativeMenuRow>> building_;
  std::shared_ptr<ExtensionsState> extensions_;
  std::shared_ptr<TabsState> tabs_;
};

}  // namespace tamsel_ui
