#include "TamselUI/surfaces/settings-options/ZoomState.hpp"

#include <utility>

namespace tamsel_ui {

std::shared_ptr<ZoomState> ZoomState::make(std::shared_ptr<NativeBridge> bridge) {
  return makeModel<ZoomState>(std::move(bridge));
}

ZoomState::ZoomState(std::shared_ptr<NativeBridge> bridge)
    : NativeQueryState(std::move(bridge), "tabs", "getZoom", false) {}

void ZoomState::change(const std::string& direction) {
  bridge()->command("tabs", "zoomActivePage", {{"direction", direction}});
  refresh();
}

}  // namespace tamsel_ui
