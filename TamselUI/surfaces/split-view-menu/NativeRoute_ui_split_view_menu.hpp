#pragma once
// The split-view menu: five fixed rows for a window's split view (swap the
// sides, even them out, close the left or the right page, separate the tabs),
// the two close rows naming the page they close with its favicon. The host
// opens, fills and closes it through "ui.splitViewMenu" and hears the user's
// choice as a command carrying the snapshot's generation.
//
// This file: the surface, `NativeRoute_ui_split_view_menu`, and its views; the model is `SplitViewMenuState`
// (SplitViewMenuState.hpp).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TamselUI/kit/NativeCoalescedPass.hpp"
#include "TamselUI/kit/NativeImageStore.hpp"
#include "TamselUI/kit/NativeMenuColumn.hpp"
#include "TamselUI/kit/NativeSurface.hpp"
#include "TamselUI/kit/controls/NativeMenuPanel.hpp"
#include "TamselUI/kit/controls/NativeMenuRow.hpp"
#include "TamselUI/surfaces/split-view-menu/SplitViewMenuState.hpp"
#include "platform/dispatch/background.hpp"
#include "platform/dispatch/main_queue.hpp"
#include "platform/ui/controls/image_view.hpp"
#include "platform/ui/observable.hpp"

namespace tamsel_ui {

// A kit row that can also name a page: with a `detail`, it draws its title
// and the page's title in two fixed boxes, with the page's favicon at its
// right end.
class NativeSplitMenuRow : public NativeMenuRow {
 public:
  static std::shared_ptr<NativeSplitMenuRow> make(std::string title, ui::ImagePtr image, std::function<void()> action);
  NativeSplitMenuRow(std::string title, std::optional<std::string> subtitle, ui::ImagePtr image,
                     std::function<void()> action);
  std::string className() const override { return "NativeSplitMenuRow"; }

  const std::shared_ptr<ui::ImageView>& favicon() const { return favicon_; }
  const std::optional<std::string>& detail() const { return detail_; }
  void setDetail(std::optional<std::string> detail);

  // The title's and the page's boxes while there is a detail.
  ui::Rect titleRect() const;
  ui::Rect detailRect() const;

  void layout() override;
  void drawContent(ui::GraphicsContext& context) override;

 private:
  std::shared_ptr<ui::ImageView> favicon_ = std::make_shared<ui::ImageView>();
  std::optional<std::string> detail_;
};

class NativeRoute_ui_split_view_menu : public NativeMenuSurface {
 public:
  static constexpr ui::Size kSize{240, 231};

  explicit NativeRoute_ui_split_view_menu(std::shared_ptr<NativeBridge> bridge);
  std::string className() const override { return "NativeRoute_ui_split_view_menu"; }
  // Views join the tree once the surface is owned (the registry calls it).
  void loadView();

  void present() override;
  void dismiss() override;

  SplitViewMenuState& state() { return *state_; }
  const std::shared_ptr<NativeMenuPanel>& panel() const { return panel_; }
  std::shared_ptr<NativeSplitMenuRow> row(std::size_t i) const;

 private:
  void update();

  std::shared_ptr<NativeMenuPanel> panel_ = std::make_shared<NativeMenuPanel>();
  std::array<std::string, 5> titles_{"Swap sides", "Resize to 50/50", "Close left", "Close right", "Separate tabs"};
  std::array<std::string, 5> icons_{"arrows-left-right", "columns-2", "x", "x", "separator-vertical"};
  std::array<std::string, 5> actions_{"swap", "even", "close-left", "close-right", "separate"};
  std::shared_ptr<SplitViewMenuState> state_;
  dispatch::Cancellable subscription_;
  // The update after changes: once per turn, and tried again while its text
  // is refused (a per-user process limit) rather than ending the host.
  NativeCoalescedPass update_;
  std::array<std::shared_ptr<NativeMenuSeparator>, 2> separators_{std::make_shared<NativeMenuSeparator>(),
                                                                  std::make_shared<NativeMenuSeparator>()};
};

}  // namespace tamsel_ui
