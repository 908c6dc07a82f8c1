#pragma once
// The tooltip: its model (the tooltip the host wants shown in one layer, and
// the report of the size the surface measured for it; a measurement for a
// tooltip the host has moved past is dropped) and its surface, a dark bubble
// with the wrapped text and the shortcut's key caps, laid out within the
// host's maximum and never taking a click.
//
// This file: the model, `NativeTooltipState`; the surface is `NativeRoute_ui_tooltip` (NativeRoute_ui_tooltip.hpp).

#include <memory>
#include <optional>
#include <string>

#include "TamselUI/bridge/NativeBridge.hpp"
#include "TamselUI/bridge/NativePayloadRecords.hpp"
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
