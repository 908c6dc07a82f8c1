#include "TamselUI/surfaces/settings-options/UsageState.hpp"

#include <utility>

namespace tamsel_ui {

std::shared_ptr<UsageState> UsageState::make(std::shared_ptr<NativeBridge> bridge) {
  return makeModel<UsageState>(std::move(bridge));
}

UsageState::UsageState(std::shared_ptr<NativeBridge> bridge)
    : NativeQueryState(std::move(bridge), "billingAccount", "getCreditOverview", true) {}

void UsageState::connect() {
  NativeQueryState::connect();
  auto weak = weakSelf<UsageState>();
  observations.push_back(
      bridge()->observeSignal("profile", "creditStateUpdated", bridge()->scope().profileId, [weak](const NativeValue&) {
        if (auto self = weak.lock()) self->refresh();
      }));
}

}  // namespace tamsel_ui
