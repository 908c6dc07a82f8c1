#pragma once
// The download-arrival overlay: its model (the flights the host announces, a
// new download's icon flying from a start point into a target rectangle;
// their icons, the host's appearance, and the report of a flight's end) and
// its surface, a transparent view over the whole window that flies each
// icon along an upward-bowed arc into the downloads button and tells the
// host when each flight has ended. The overlay never takes a click.
//
// This file: the model, `DownloadArrivalState`; the surface is `NativeRoute_ui_download_arrival`
// (NativeRoute_ui_download_arrival.hpp).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "TamselUI/bridge/NativeBridge.hpp"
#include "TamselUI/bridge/NativePayloadRecords.hpp"
#include "TamselUI/kit/NativeImageStore.hpp"
#include "platform/dispatch/background.hpp"
#include "platform/dispatch/cancellable.hpp"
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

}  // namespace tamsel_ui
