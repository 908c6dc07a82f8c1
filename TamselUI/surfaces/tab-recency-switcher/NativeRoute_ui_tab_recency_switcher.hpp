#pragma once
// The recent-tabs switcher: its model (the host's grid snapshot, the card
// images requested once per generation and answered with "ready" a turn
// later, pointer travel turned into selection requests, card activations
// into commits) and its surface, a rounded panel with one card per recently
// used tab: a page miniature of screenshot regions and one or two captions,
// the selected card highlighted. The host sizes the panel; nothing is
// reported back about size.
//
// This file: the surface, `NativeRoute_ui_tab_recency_switcher`, and its views; the model is `TabRecencySwitcherState`
// (TabRecencySwitcherState.hpp).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TamselUI/bridge/NativePayloadRecords.hpp"
#include "TamselUI/kit/NativeCroppedImageView.hpp"
#include "TamselUI/kit/NativeImageStore.hpp"
#include "TamselUI/kit/NativeModelSurface.hpp"
#include "TamselUI/kit/NativeSurface.hpp"
#include "TamselUI/kit/controls/NativeMenuPanel.hpp"
#include "TamselUI/surfaces/tab-recency-switcher/TabRecencySwitcherState.hpp"
#include "platform/dispatch/background.hpp"
#include "platform/dispatch/main_queue.hpp"
#include "platform/ui/controls/image_view.hpp"
#include "platform/ui/observable.hpp"

namespace tamsel_ui {

// One card of the grid: the page miniature (region views in `preview`), up to
// two caption slots with their icon views, the selection highlight. It takes
// every click inside its bounds; its subviews take none.
class NativeRecencyCard : public NativeFlippedView {
 public:
  static std::shared_ptr<NativeRecencyCard> make();
  NativeRecencyCard();
  std::string className() const override { return "NativeRecencyCard"; }

  const std::shared_ptr<NativeFlippedView>& preview() const { return preview_; }
  const std::shared_ptr<ui::ImageView>& icon(std::size_t k) const { return icons_[k]; }
  bool avatar(std::size_t k) const { return avatars_[k]; }
  void setAvatar(std::size_t k, bool on) { avatars_[k] = on; }
  const std::vector<std::string>& labels() const { return labels_; }
  void setLabels(std::vector<std::string> labels) { labels_ = std::move(labels); }
  std::map<std::string, std::shared_ptr<NativeCroppedImageView>>& regions() { return regions_; }
  bool selected() const { return selected_; }
  void setSelected(bool selected);
  std::function<void(ui::Point)> onHover;
  std::function<void()> onActivate;

  // The caption slots' width and the text rectangle of slot k.
  double slotWidth() const;
  ui::Rect captionRect(std::size_t k) const;
  ui::Rect dividerRect() const;

  std::shared_ptr<ui::View> hitTest(ui::Point point) override;
  void updateTrackingAreas() override;
  void mouseEntered(const ui::Event& event) override;
  void mouseMoved(const ui::Event& event) override;
  void mouseExited(const ui::Event&) override {}
  void mouseDown(const ui::Event&) override {}
  void mouseUp(const ui::Event& event) override;
  bool accessibilityPerformPress() override;
  void layout() override;
  void draw(ui::GraphicsContext& context, const ui::Rect& dirty) override;

 private:
  std::shared_ptr<NativeFlippedView> preview_ = std::make_shared<NativeFlippedView>();
  std::shared_ptr<ui::ImageView> icons_[2] = {std::make_shared<ui::ImageView>(), std::make_shared<ui::ImageView>()};
  bool avatars_[2] = {false, false};
  std::vector<std::string> labels_;
  std::map<std::string, std::shared_ptr<NativeCroppedImageView>> regions_;
  bool selected_ = false;
  std::shared_ptr<ui::TrackingArea> tracking_;
};

class NativeRoute_ui_tab_recency_switcher : public NativeModelSurface<NativeMenuSurface> {
 public:
  static constexpr ui::Point kPanelOrigin{48, 32};

  explicit NativeRoute_ui_tab_recency_switcher(std::shared_ptr<NativeBridge> bridge);
  std::string className() const override { return "NativeRoute_ui_tab_recency_switcher"; }
  // Views join the tree once the surface is owned (the registry calls it).
  void loadView();

  TabRecencySwitcherState& state() { return *state_; }
  const std::shared_ptr<NativeMenuPanel>& panel() const { return panel_; }
  const std::map<std::string, std::shared_ptr<NativeRecencyCard>>& cards() const { return cards_; }

 private:
  void modelPass() override { update(); }
  void didDisconnect() override;
  void update();

  std::shared_ptr<TabRecencySwitcherState> state_;
  std::shared_ptr<NativeMenuPanel> panel_ = std::make_shared<NativeMenuPanel>();
  std::map<std::string, std::shared_ptr<NativeRecencyCard>> cards_;
};

}  // namespace tamsel_ui
