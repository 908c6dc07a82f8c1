#pragma once
// One controller stands behind each surface object of the host: it builds
// the surface's bridge and, through the factory it is given (the route
// registry in the addon), the route's surface,
// and drives them for the host: inbound messages, presentation on and off,
// keyboard focus, the reload state that survives a reload of the host's page,
// and closing.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "TamselUI/bridge/NativeBridge.hpp"
#include "TamselUI/kit/NativeSurface.hpp"
#include "platform/ui/view.hpp"
#include "platform/ui/window.hpp"

namespace tamsel_ui {

// Gives the keyboard back to a surface that was hidden while it held it.
class NativeKeyboardKeeper : public ui::View {
 public:
  NativeKeyboardKeeper() : ui::View(ui::Rect{}) {}
  std::string className() const override { return "NativeKeyboardKeeper"; }

  std::function<std::shared_ptr<ui::View>()> focusView = [] { return nullptr; };
  std::function<void()> restored = [] {};
  bool held = false;

  void viewDidMoveToWindow() override;
  void viewDidUnhide() override;

 private:
  void firstResponderChanged();
  void restore();
  dispatch::Cancellable observation_;
};

// The enter and exit animations the host can ask a surface to play.
namespace NativeWidgetTransition {
void enter(ui::View& view);
void exit(ui::View& view);
void rest(ui::View& view);
inline constexpr const char* kKey = "widgetTransition";
}  // namespace NativeWidgetTransition

class NativeSurfaceController : public std::enable_shared_from_this<NativeSurfaceController> {
 public:
  using Emit = std::function<void(const std::string&)>;

  // Makes the route's surface over its bridge: the route registry
  // (panekit/NativeRouteRegistry.hpp) in the addon; tests may name one class.
  using SurfaceFactory = std::function<common::Result<std::shared_ptr<NativeSurface>, NativeBridgeError>(
      std::string_view route, const std::shared_ptr<NativeBridge>& bridge)>;

  // Fails with the scope's decoding error, or the factory's error for a
  // route it does not know; nothing is left behind then.
  static common::Result<std::shared_ptr<NativeSurfaceController>> make(
      std::string_view route, std::string_view scopeJson, Emit emit, const SurfaceFactory& surfaces,
      dispatch::MainQueue& queue = dispatch::MainQueue::main());
  ~NativeSurfaceController();

  const std::shared_ptr<ui::View>& view() const { return view_; }
  common::Status receive(std::string_view header, std::optional<std::string_view> body);
  // A presentation the surface refuses midway (an exception, std::system_error
  // when its text cannot be laid out under a per-user process limit) is taken
  // back whole before the exception goes on: the surface is as it was before
  // the call, and presenting it again is a first presentation.
  void setPresented(bool presented);
  bool focus();
  bool isFocused() const;
  common::Result<std::string> exportReloadState() const;
  common::Status restoreReloadState(std::string_view json);
  void close();

  const std::shared_ptr<NativeBridge>& bridge() const { return bridge_; }
  const std::shared_ptr<NativeSurface>& surface() const { return surface_; }
  bool presented() const { return presented_; }
  // Controllers created and not yet closed, in this process.
  static std::int64_t liveControllers();

 private:
  NativeSurfaceController() = default;
  void removeTransition();
  void takeBack();

  std::shared_ptr<ui::View> view_;
  std::shared_ptr<NativeBridge> bridge_;
  std::shared_ptr<NativeSurface> surface_;
  std::shared_ptr<NativeKeyboardKeeper> keyboard_;
  bool closed_ = false;
  bool presented_ = false;
  std::optional<NativeValue> pendingReloadState_;
};

}  // namespace tamsel_ui
