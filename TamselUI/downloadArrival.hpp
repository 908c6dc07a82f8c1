#pragma once
// The download-arrival overlay: its model (the flights the host announces, a
// new download's icon flying from a start point into a target rectangle;
// their icons, the host's appearance, and the report of a flight's end) and
// its surface, a transparent view over the whole window that flies each
// icon along an upward-bowed arc into the downloads button and tells the
// host when each flight has ended. The overlay never takes a click.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TamselUI/NativeBridge.hpp"
#include "TamselUI/NativeCoalescedPass.hpp"
#include "TamselUI/NativeImageStore.hpp"
#include "TamselUI/NativePayloadRecords.hpp"
#include "TamselUI/NativeSurface.hpp"
#include "platform/dispatch/background.hpp"
#include "platform/dispatch/main_queue.hpp"
#include "platform/ui/observable.hpp"

namespace tamsel_ui {

class DownloadArrivalState : public ui::ObservableObject, public std::enable_shared_from_this<DownloadArrivalState> {
 public:
  static constexpr std::int64_t kRetainedIconBytes = 256 * 1024;
  static constexpr std::int64_t kIconPixels = 96;

  static std::shared_ptr<DownloadArrivalState> make(
      std::shared_ptr<NativeBridge> bridge, dispatch::MainQueue& queue = dispatch::MainQueue::main(),
      dispatch::BackgroundPool& pool = dispatch::BackgroundPool::shared());
  DownloadArrivalState(std::shared_ptr<NativeBridge> bridge, dispatch::MainQueue& queue,
                       dispatch::BackgroundPool& pool);

  ui::Published<std::vector<NativeDownloadArrivalFlight>> flights{*this};
  ui::Published<std::string> resolvedTheme{*this, "light"};
  // Keyed by flight id; made on first use.
  NativeImageStore& images() { return images_.get(); }

  void connect();
  void disconnect();
  void finish(const std::string& flightId);

 private:
  void receiveFlights(const NativeValue& body);

  std::shared_ptr<NativeBridge> bridge_;
  NativeLazyImageStore images_;
  std::vector<dispatch::Cancellable> subscriptions_;
};

// One flight's path, from the host's start point to the centre of its target.
struct NativeDownloadArrivalPath {
  ui::Point start;
  ui::Point end;
  ui::Point control;  // the quadratic curve's control point, bowed up the screen
  double distance = 0;
  double duration = 0;  // seconds
  double bow = 0;

  static NativeDownloadArrivalPath of(const NativeDownloadArrivalFlight& flight);
  // The point of the arc at `t` in [0, 1].
  ui::Point at(double t) const;
};

class NativeDownloadFlight;

class NativeRoute_ui_download_arrival : public NativeFlippedView, public NativeSurface {
 public:
  static constexpr double kIconSide = 40;

  explicit NativeRoute_ui_download_arrival(std::shared_ptr<NativeBridge> bridge);
  ~NativeRoute_ui_download_arrival() override;
  std::string className() const override { return "NativeRoute_ui_download_arrival"; }

  std::shared_ptr<ui::View> view() override { return sharedView(); }
  void present() override;
  void dismiss() override;
  NativeValue reloadState() const override { return NativeValue(); }
  void restoreReloadState(const NativeValue&) override {}

  std::shared_ptr<ui::View> hitTest(ui::Point) override { return nullptr; }
  void viewDidChangeBackingProperties() override;

  DownloadArrivalState& state() { return *state_; }
  // Seconds since 1970, which the host's `startedAt` (in milliseconds) counts from.
  void setWallClock(std::function<double()> now) { wallClock_ = std::move(now); }
  // The layer of each running or ended flight the host still lists.
  std::map<std::string, std::shared_ptr<ui::Layer>> flightLayers() const;
  // How many fallback glyphs have been drawn since the surface was made.
  int fallbackRenders() const { return fallbackRenders_; }

 private:
  struct Fallback {
    std::string theme;
    double scale = 0;
    ui::ImagePtr image;
  };

  void scheduleRefresh();
  void refresh();
  void start(const NativeDownloadArrivalFlight& flight, const ui::ImagePtr& image, double scale);
  ui::ImagePtr fallbackGlyph(double scale);
  void abandon(NativeDownloadFlight& flight);

  std::shared_ptr<DownloadArrivalState> state_;
  dispatch::Cancellable subscription_;
  NativeCoalescedPass pass_;
  bool active_ = false;
  std::map<std::string, std::shared_ptr<NativeDownloadFlight>> flights_;
  std::optional<Fallback> fallback_;
  std::function<double()> wallClock_;
  int fallbackRenders_ = 0;
};

}  // namespace tamsel_ui
