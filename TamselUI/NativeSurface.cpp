#include "TamselUI/NativeSurface.hpp"

namespace tamsel_ui {

NativeMenuSurface::NativeMenuSurface(std::shared_ptr<NativeBridge> bridge) : bridge_(std::move(bridge)) {
  setWantsLayer(true);
  setAccessibilityRole("AXGroup");
}

void NativeMenuSurface::present() {
  std::weak_ptr<ui::View> weak = sharedView();
  theme_ = bridge_->subscribe("ui.theme", bridge_->scope().windowId, [weak](const NativeValue& value) {
    auto self = weak.lock();
    if (!self) return;
    self->setAppearance(value["resolvedTheme"].string() == "dark" ? ui::Appearance::darkAqua()
                                                                  : ui::Appearance::aqua());
  });
}

void NativeMenuSurface::dismiss() { theme_.cancel(); }

bool NativeMenuSurface::becomeFirstResponder() {
  bridge_->command("ui", "nativeComponentInteraction", {{"kind", "focus"}});
  return true;
}

}  // namespace tamsel_ui
