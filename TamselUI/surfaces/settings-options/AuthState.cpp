#include "TamselUI/surfaces/settings-options/AuthState.hpp"

#include <string>
#include <utility>

namespace tamsel_ui {

std::shared_ptr<AuthState> AuthState::make(std::shared_ptr<NativeBridge> bridge) {
  return makeModel<AuthState>(std::move(bridge));
}

AuthState::AuthState(std::shared_ptr<NativeBridge> bridge)
    : NativeQueryState(std::move(bridge), "auth", "getIdentity", true) {}

AuthState::~AuthState() {
  if (signOutTask_) signOutTask_->cancel();
}

void AuthState::signOut() {
  auto task = NativeTask::make();
  signOutTask_ = task;
  auto weak = weakSelf<AuthState>();
  bridge()->queue().post([weak, task] {
    auto self = weak.lock();
    if (!self) return;
    auto bridge = self->bridge();
    self.reset();
    bridge->query(
        "auth", "signOut", {},
        [weak](NativeQueryResult<NativeValue> outcome) {
          if (auto self = weak.lock()) self->finishSignOut(outcome);
        },
        task);
  });
}

void AuthState::finishSignOut(const NativeQueryResult<NativeValue>& outcome) {
  // The identity is not fetched here: the host's accounts signal resets
  // every account-scoped model.
  if (outcome && (*outcome)["success"].boolean() == true) return;
  std::string message = outcome ? (*outcome)["error"].string().value_or(kSignOutFallback) : kSignOutFallback;
  bridge()->command("notifications", "showCopyToast", {{"message", message}, {"variant", "error"}});
}

}  // namespace tamsel_ui
