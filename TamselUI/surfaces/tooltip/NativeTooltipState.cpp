#include "TamselUI/surfaces/tooltip/NativeTooltipState.hpp"

#include <utility>

namespace tamsel_ui {

std::shared_ptr<NativeTooltipState> NativeTooltipState::make(std::shared_ptr<NativeBridge> bridge) {
  return std::make_shared<NativeTooltipState>(std::move(bridge));
}

NativeTooltipState::NativeTooltipState(std::shared_ptr<NativeBridge> bridge) : bridge_(std::move(bridge)) {}

void NativeTooltipState::connect() {
  std::weak_ptr<NativeTooltipState> weak = weak_from_this();
  subscription_ = bridge_->subscribe("ui.tooltip", bridge_->scope().layerId, [weak](const NativeValue& body) {
    auto self = weak.lock();
    if (!self) return;
    // Every body is assigned: an equal tooltip still redraws.
    auto tooltip = body["tooltip"].decode<NativeTooltipPresentation>();
    self->presentation = tooltip.ok() ? std::optional<NativeTooltipPresentation>(std::move(*tooltip)) : std::nullopt;
  });
}

void NativeTooltipState::disconnect() {
  subscription_.cancel();
  presentation = std::nullopt;
}

void NativeTooltipState::measured(const std::string& requestId, ui::Size size) {
  const auto& shown = presentation.get();
  if (!shown || shown->requestId != requestId) return;
  bridge_->command("ui", "tooltipMeasured",
                   NativeObject{{"requestId", requestId}, {"width", size.width}, {"height", size.height}});
}

}  // namespace tamsel_ui
