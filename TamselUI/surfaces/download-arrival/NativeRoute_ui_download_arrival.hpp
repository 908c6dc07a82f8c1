#pragma once
// The download-arrival overlay: its model (the flights the host announces, a
// new download's icon flying from a start point into a target rectangle;
// their icons, the host's appearance, and the report of a flight's end) and
// its surface, a transparent view over the whole window that flies each
// icon along an upward-bowed arc into the downloads button and tells the
// host when each flight has ended. The overlay never takes a click.
//
// This file: the surface, `NativeRoute_ui_download_arrival`, and its views; the model is `DownloadArrivalState`
// (DownloadArrivalState.hpp).

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TamselUI/bridge/NativeBridge.hpp"
#include "TamselUI/bridge/NativePayloadRecords.hpp"
#include "TamselUI/kit/NativeImageStore.hpp"
#include "TamselUI/kit/NativeModelSurface.hpp"
#include "TamselUI/kit/NativeSurface.hpp"
#include "TamselUI/surfaces/download-arrival/DownloadArrivalState.hpp"
#include "platform/dispatch/background.hpp"
#include "platform/dispatch/main_queue.hpp"
#include "platform/ui/observable.hpp"

namespace tamsel_ui {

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

class NativeRoute_ui_download_arrival : public NativeModelSurface<NativeOverlaySurface> {
 public:
  static constexpr double kIconSide = 40;

  explicit NativeRoute_ui_download_arrival(std::shared_ptr<NativeBridge> bridge);
  ~NativeRoute_ui_download_arrival() override;
  std::string className() const override { return "NativeRoute_ui_download_arrival"; }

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

  void modelPass() override { refresh(); }
  void didDisconnect() override;
  void refresh();
  void start(const NativeDownloadArrivalFlight& flight, const ui::ImagePtr& image, double scale);
  ui::ImagePtr fallbackGlyph(double scale);
  void abandon(NativeDownloadFlight& flight);

  std::shared_ptr<DownloadArrivalState> state_;
  std::map<std::string, std::shared_ptr<NativeDownloadFlight>> flights_;
  std::optional<Fallback> fallback_;
  std::function<double()> wallClock_;
  int fallbackRenders_ = 0;
};

}  // namespace tamsel_ui
