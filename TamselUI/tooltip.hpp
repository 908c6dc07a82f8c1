#pragma once
// The tooltip's model: the tooltip the host wants shown in one layer, and the
// report of the size the surface measured for it. A measurement for a
// tooltip the host has moved past is dropped.

#include <memory>
#include <optional>
#include <string>

#include "TamselUI/NativeBridge.hpp"
#include "TamselUI/NativePayloadRecords.hpp"
#include "platform/dispatch/cancellable.hpp"
#include "platform/ui/geometry.hpp"
#include "platform/ui/observable.hpp"

namespace tamsel_ui {

class NativeTooltipState : public ui::ObservableObject, public std::enable_shared_from_this<NativeTooltipState> {
 public:
  static std::shared_ptr<NativeTooltipState> make(std::shared_ptr<NativeBridge> bridge);
  explicit NativeTooltipState(std::shared_ptr<NativeBridge> bridge);

  ui::Published<std::optional<NativeTooltipPresentation>> presentation{*this};

  void connect();
  void disconnect();
  void measured(const std::string& requestId, ui::Size size);

 private:
  std::shared_ptr<NativeBridge> bridge_;
  dispatch::Cancellable subscription_;
};

}  // namespace tamsel_ui
