#pragma once
// The hotswap state as the settings menu shows it: the host's state body
// taken whole ("canSwap", "returnTo"), and the two hotswap commands.

#include <memory>

#include "TamselUI/bridge/NativeBridge.hpp"
#include "platform/dispatch/cancellable.hpp"
#include "platform/ui/observable.hpp"

namespace tamsel_ui {

class HotswapState : public ui::ObservableObject, public std::enable_shared_from_this<HotswapState> {
 public:
  static std::shared_ptr<HotswapState> make(std::shared_ptr<NativeBridge> bridge);
  explicit HotswapState(std::shared_ptr<NativeBridge> bridge);

  // Null until the host says otherwise; a body that is not JSON is null too.
  ui::Published<NativeValue> presentation{*this};

  void connect();
  // Keeps the last presentation.
  void disconnect() { observation_.cancel(); }
  void openSelector() { bridge_->command("hotswap", "openSelector"); }
  void returnToOrigin() { bridge_->command("hotswap", "return"); }

 private:
  std::shared_ptr<NativeBridge> bridge_;
  dispatch::Cancellable observation_;
};

}  // namespace tamsel_ui
