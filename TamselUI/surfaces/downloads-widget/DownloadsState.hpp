#pragma once
// The downloads popover: its model (the host's snapshot of recent downloads
// with their file icons, and the row actions, clearing and "show all", each
// of which but cancelling a download closes the popover after it) and its
// surface (loading, empty and error states; a row per download with its icon,
// status line and progress bar; opening, cancelling and revealing; keyboard
// walking; dragging a finished file out).
//
// This file: the model, `DownloadsState`; the surface is `NativeRoute_ui_downloads_widget`
// (NativeRoute_ui_downloads_widget.hpp).

#include <cstdint>
#include <memory>
#include <optional>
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

class DownloadsState : public ui::ObservableObject, public std::enable_shared_from_this<DownloadsState> {
 public:
  static constexpr std::int64_t kRetainedIconBytes = 256 * 1024;
  static constexpr std::int64_t kIconPixels = 48;

  static std::shared_ptr<DownloadsState> make(std::shared_ptr<NativeBridge> bridge,
                                              dispatch::MainQueue& queue = dispatch::MainQueue::main(),
                                              dispatch::BackgroundPool& pool = dispatch::BackgroundPool::shared());
  DownloadsState(std::shared_ptr<NativeBridge> bridge, dispatch::MainQueue& queue, dispatch::BackgroundPool& pool);

  ui::Published<std::optional<NativeDownloadsWidgetSnapshot>> snapshot{*this};
  // Keyed by download id; made on first use.
  NativeImageStore& images() { return images_.get(); }

  void connect();
  void disconnect();
  void act(const std::string& downloadId, const std::string& action);
  void clear();
  void showAll();
  void refresh();

 private:
  void receive(std::optional<NativeDownloadsWidgetSnapshot> value);
  void dismiss();

  std::shared_ptr<NativeBridge> bridge_;
  NativeLazyImageStore images_;
  std::vector<dispatch::Cancellable> subscriptions_;
};

}  // namespace tamsel_ui
