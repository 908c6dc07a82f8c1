#pragma once
// The split drop zones shown while a tab is dragged: its model (the host's
// targets for one layer) and its surface, one layer card per side the host
// lists, with a dashed inner outline, a sidebar icon and "Split to left" or
// "Split to right". The highlighted zone grows by 5 % with a stronger shadow
// and accent colours; cards move and scale along a springy overshoot,
// colours cross-fade, and the icon and label carry a sweeping shimmer.
//
// This file: the model, `TabDetachOverlayState`; the surface is `NativeRoute_ui_tab_detach_overlay`
// (NativeRoute_ui_tab_detach_overlay.hpp).

#include <memory>
#include <optional>

#include "TamselUI/bridge/NativeBridge.hpp"
#include "TamselUI/bridge/NativePayloadRecords.hpp"
#include "platform/dispatch/cancellable.hpp"
#include "platform/ui/observable.hpp"

namespace tamsel_ui {

class TabDetachOverlayState : public ui::ObservableObject, public std::enable_shared_from_this<TabDetachOverlayState> {
 public:
  static std::shared_ptr<TabDetachOverlayState> make(std::shared_ptr<NativeBridge> bridge);
  explicit TabDetachOverlayState(std::shared_ptr<NativeBridge> bridge);

  ui::Published<std::optional<NativeTabDragTargets>> presentation{*this};

  void connect();
  void disconnect();

 private:
  std::shared_ptr<NativeBridge> bridge_;
  dispatch::Cancellable subscription_;
};

}  // namespace tamsel_ui
