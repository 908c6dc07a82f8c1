#include "TamselUI/surfaces/tab-detach-overlay/TabDetachOverlayState.hpp"

#include <utility>

namespace tamsel_ui {

// ---- the model -------------------------------------------------------------

std::shared_ptr<TabDetachOverlayState> TabDetachOverlayState::make(std::shared_ptr<NativeBridge> bridge) {
  return std::make_shared<TabDetachOverlayState>(std::move(bridge));
}

TabDetachOverlayState::TabDetachOverlayState(std::shared_ptr<NativeBridge> bridge) : bridge_(std::move(bridge)) {}

void TabDetachOverlayState::connect() {
  std::weak_ptr<TabDetachOverlayState> weak = weak_from_this();
  subscription_ = bridge_->subscribe<NativeTabDragTargets>("ui.tabDragTargets", bridge_->scope().layerId, std::nullopt,
                                                           [weak](std::optional<NativeTabDragTargets> value) {
                                                             if (auto self = weak.lock())
                                                               self->presentation = std::move(value);
                                                           });
}

void TabDetachOverlayState::disconnect() {
  subscription_.cancel();
  presentation = std::nullopt;
}

}  // namespace tamsel_ui
