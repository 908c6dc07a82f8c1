#pragma once
// The signed-in identity, and signing out: a refusal or a failure reaches the
// user as an error toast through the host's notifications.

#include <memory>

#include "TamselUI/kit/NativeQueryState.hpp"

namespace tamsel_ui {

class AuthState : public NativeQueryState<NativeAuthIdentity> {
 public:
  static constexpr const char* kSignOutFallback = "Could not sign you out.";

  static std::shared_ptr<AuthState> make(std::shared_ptr<NativeBridge> bridge);
  ~AuthState() override;

  // Works whether or not the model is connected; a second call does not
  // wait for the first.
  void signOut();

 private:
  friend class NativeQueryState<NativeAuthIdentity>;
  explicit AuthState(std::shared_ptr<NativeBridge> bridge);
  void finishSignOut(const NativeQueryResult<NativeValue>& outcome);

  std::shared_ptr<NativeTask> signOutTask_;
};

}  // namespace tamsel_ui
