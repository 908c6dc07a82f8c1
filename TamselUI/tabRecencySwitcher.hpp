#pragma once
// The recent-tabs switcher: its model (the host's grid snapshot, the card
// images requested once per generation and answered with "ready" a turn
// later, pointer travel turned into selection requests, card activations
// into commits) and its surface, a rounded panel with one card per recently
// used tab: a page miniature of screenshot regions and one or two captions,
// the selected card highlighted. The host sizes the panel; nothing is
// reported back about size.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TamselUI/NativeCoalescedPass.hpp"
#include "TamselUI/NativeControls.hpp"
#include "TamselUI/NativeCroppedImageView.hpp"
#include "TamselUI/NativeImageStore.hpp"
#include "TamselUI/NativePayloadRecords.hpp"
#include "TamselUI/NativeSurface.hpp"
#include "platform/dispatch/background.hpp"
#include "platform/dispatch/main_queue.hpp"
#include "platform/ui/controls/image_view.hpp"
#include "platform/ui/observable.hpp"

namespace tamsel_ui {

// The card a selection picks among `count` cards: truncated toward zero and
// wrapped both ways (-1 is the last card); -1 for no cards, and for a
// selection that is not finite or does not fit a signed 64-bit integer.
std::int64_t tabRecencySelectedIndex(double selection, std::size_t count);
// The grid's columns: truncated toward zero, at least 1 (also for values
// that are not finite or do not fit a signed 64-bit integer).
std::int64_t tabRecencyColumns(double columns);

class TabRecencySwitcherState : public ui::ObservableObject,
                                public std::enable_shared_from_this<TabRecencySwitcherState> {
 public:
  static constexpr std::int64_t kRetainedScreenshotBytes = 16 * 1024 * 1024;
  static constexpr std::int64_t kRetainedIconBytes = 256 * 1024;
  static constexpr std::int64_t kScreenshotPixels = 360;
  static constexpr std::int64_t kIconPixels = 48;
  // Points the pointer must travel after a host selection before a hover selects.
  static constexpr double kMinimumTravel = 4;

  static std::shared_ptr<TabRecencySwitcherState> make(
      std::shared_ptr<NativeBridge> bridge, dispatch::MainQueue& queue = dispatch::MainQueue::main(),
      dispatch::BackgroundPool& pool = dispatch::BackgroundPool::shared());
  TabRecencySwitcherState(std::shared_ptr<NativeBridge> bridge, dispatch::MainQueue& queue,
                          dispatch::BackgroundPool& pool);

  ui::Published<std::optional<NativeTabRecencyPresentation>> presentation{*this};
  // Keyed by region key; made on first use.
  NativeImageStore& screenshots() { return screenshots_.get(); }
  // Favicons and companion pictures keyed by URL; made on first use.
  NativeImageStore& icons() { return icons_.get(); }

  void connect();
  void disconnect();
  std::int64_t selectedIndex() const;
  // A card's report that the pointer entered or moved over it (window coordinates).
  void hover(std::int64_t index, ui::Point point);
  void commit(std::int64_t index);

  std::optional<double> preparedGeneration() const { return preparedGeneration_; }
  double travel() const { return travel_; }

 private:
  void receive(std::optional<NativeTabRecencyPresentation> value);
  void prepare(const NativeTabRecencyPresentation& shown);

  std::shared_ptr<NativeBridge> bridge_;
  dispatch::MainQueue& queue_;
  NativeLazyImageStore screenshots_;
  NativeLazyImageStore icons_;
  std::vector<dispatch::Cancellable> subscriptions_;
  std::optional<double> preparedGeneration_;
  std::optional<ui::Point> pointer_;
  double travel_ = 0;
};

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

class NativeRoute_ui_tab_recency_switcher : public NativeMenuSurface {
 public:
  static constexpr ui::Point kPanelOrigin{48, 32};

  explicit NativeRoute_ui_tab_recency_switcher(std::shared_ptr<NativeBridge> bridge);
  std::string className() const override { return "NativeRoute_ui_tab_recency_switcher"; }
  // Views join the tree once the surface is owned (the registry calls it).
  void loadView();

  void present() override;
  void dismiss() override;

  TabRecencySwitcherState& state() { return *state_; }
  const std::shared_ptr<NativeMenuPanel>& panel() const { return panel_; }
  const std::map<std::string, std::shared_ptr<NativeRecencyCard>>& cards() const { return cards_; }

 private:
  void scheduleUpdate();
  void update();

  std::shared_ptr<TabRecencySwitcherState> state_;
  std::shared_ptr<NativeMenuPanel> panel_ = std::make_shared<NativeMenuPanel>();
  std::map<std::string, std::shared_ptr<NativeRecencyCard>> cards_;
  dispatch::Cancellable subscription_;
  NativeCoalescedPass pass_;
  bool active_ = false;
};

}  // namespace tamsel_ui
