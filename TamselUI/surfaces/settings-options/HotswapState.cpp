#include "TamselUI/surfaces/settings-options/HotswapState.hpp"

#include <utility>

namespace tamsel_ui {

std::shared_ptr<HotswapState> HotswapState::make(std::shared_ptr<NativeBridge> bridge) {
  return std::make_shared<HotswapState>(std::move(bridge));
}

HotswapState::HotswapState(std::shared_ptr<NativeBridge> bridge) : bridge_(std::move(bridge)) {}

void HotswapState::connect() {
  std::weak_ptr<HotswapState> weak = weak_from_this();
  observation_ = bridge_->subscribe("hotswap.state", "global", [weak](const NativeValue& body) {
    if (auto self = weak.lock()) self->presentation = body;
  });
}

}  // namespace tamsel_ui
