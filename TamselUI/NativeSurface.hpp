#pragma once
// What every route surface offers its controller, and the base views the
// surfaces stand on: the flipped view and the menu surface with its theme
// subscription.

#include <memory>
#include <string>

#include "TamselUI/NativeBridge.hpp"
#include "platform/dispatch/cancellable.hpp"
#include "platform/ui/view.hpp"

namespace tamsel_ui {

class NativeSurface {
 public:
  virtual ~NativeSurface() = default;

  // The one view the host embeds; every route class answers itself.
  virtual std::shared_ptr<ui::View> view() = 0;
  virtual void present() = 0;
  virtual void dismiss() = 0;
  // The view half of the reload state; null for a surface that keeps none.
  virtual NativeValue reloadState() const = 0;
  virtual void restoreReloadState(const NativeValue& state) = 0;
  // Interface defaults: animated, and the keyboard goes to the view itself.
  virtual bool playsWidgetTransition() const { return true; }
  virtual std::shared_ptr<ui::View> focusView() { return view(); }
};

// The base view of the kit: its origin is the top left corner.
class NativeFlippedView : public ui::View {
 public:
  explicit NativeFlippedView(ui::Rect frame = {}) : ui::View(frame) {}
  bool isFlipped() const override { return true; }
  std::string className() const override { return "NativeFlippedView"; }
};

// The base surface view. It follows the host's "ui.theme" for its window
// while presented and tells the host when the user focuses it.
class NativeMenuSurface : public NativeFlippedView, public NativeSurface {
 public:
  explicit NativeMenuSurface(std::shared_ptr<NativeBridge> bridge);
  std::string className() const override { return "NativeMenuSurface"; }

  std::shared_ptr<ui::View> view() override { return sharedView(); }
  void present() override;
  void dismiss() override;
  NativeValue reloadState() const override { return NativeValue(); }
  void restoreReloadState(const NativeValue&) override {}

  bool acceptsFirstResponder() const override { return true; }
  bool becomeFirstResponder() override;

  const std::shared_ptr<NativeBridge>& bridge() const { return bridge_; }

 private:
  std::shared_ptr<NativeBridge> bridge_;
  dispatch::Cancellable theme_;
};

}  // namespace tamsel_ui
