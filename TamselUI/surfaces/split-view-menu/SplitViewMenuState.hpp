#pragma once
// The split-view menu: five fixed rows for a window's split view (swap the
// sides, even them out, close the left or the right page, separate the tabs),
// the two close rows naming the page they close with its favicon. The host
// opens, fills and closes it through "ui.splitViewMenu" and hears the user's
// choice as a command carrying the snapshot's generation.
//
// This file: the model, `SplitViewMenuState`; the surface is `NativeRoute_ui_split_view_menu`
// (NativeRoute_ui_split_view_menu.hpp).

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

class SplitViewMenuState : public ui::ObservableObject, public std::enable_shared_from_this<SplitViewMenuState> {
 public:
  static constexpr std::int64_t kRetainedIconBytes = 256 * 1024;
  static constexpr std::int64_t kIconPixels = 32;

  static std::shared_ptr<SplitViewMenuState> make(std::shared_ptr<NativeBridge> bridge,
                                                  dispatch::MainQueue& queue = dispatch::MainQueue::main(),
                                                  dispatch::BackgroundPool& pool = dispatch::BackgroundPool::shared());
  SplitViewMenuState(std::shared_ptr<NativeBridge> bridge, dispatch::MainQueue& queue, dispatch::BackgroundPool& pool);

  ui::Published<std::optional<NativeSplitViewMenu>> presentation{*this};
  // The favicons, keyed by URL; made on first use.
  NativeImageStore& icons() { return icons_.get(); }

  void connect();
  void disconnect();
  void dismiss();
  void act(const std::string& action);

 private:
  void receive(std::optional<NativeSplitViewMenu> value);

  NativeLazyImageStore icons_;
  std::shared_ptr<NativeBridge> bridge_;
  std::vector<dispatch::Cancellable> subscriptions_;
};

}  // namespace tamsel_ui
