#pragma once
// The recent-tabs switcher: its model (the host's grid snapshot, the card
// images requested once per generation and answered with "ready" a turn
// later, pointer travel turned into selection requests, card activations
// into commits) and its surface, a rounded panel with one card per recently
// used tab: a page miniature of screenshot regions and one or two captions,
// the selected card highlighted. The host sizes the panel; nothing is
// reported back about size.
//
// This file: the model, `TabRecencySwitcherState`; the surface is `NativeRoute_ui_tab_recency_switcher`
// (NativeRoute_ui_tab_recency_switcher.hpp).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "TamselUI/bridge/NativeBridge.hpp"
#include "TamselUI/bridge/NativePayloadRecords.hpp"
#include "TamselUI/kit/NativeImageStore.hpp"
#include "platform/dispatch/background.hpp"
#include "platform/dispatch/cancellable.hpp"
#include "platform/dispatch/main_queue.hpp"
#include "platform/ui/geometry.hpp"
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

}  // namespace tamsel_ui
