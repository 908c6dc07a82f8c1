#pragma once
// What every route surface offers its controller, and the base views the
// surfaces stand on: the flipped view and the menu surface with its theme
// subscription.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TamselUI/bridge/NativeBridge.hpp"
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

class NativeMenuRow;

// Which edges of a surface's content stay in place when its frame and its
// content size differ.
struct NativeAnchor {
  bool right = false;
  bool bottom = false;
  bool operator==(const NativeAnchor&) const = default;
};

// The base view of the kit: its origin is the top left corner.
class NativeFlippedView : public ui::View {
 public:
  explicit NativeFlippedView(ui::Rect frame = {}) : ui::View(frame) {}
  bool isFlipped() const override { return true; }
  std::string className() const override { return "NativeFlippedView"; }
};

// The base surface view. While presented it follows the host's "ui.theme"
// for its window and reports presses on its content; it reports its content
// size, moves a keyboard highlight over its rows and tells the host when the
// user focuses it or asks to dismiss it. Pointer events over its empty parts
// fall through to what lies beneath.
class NativeMenuSurface : public NativeFlippedView, public NativeSurface {
 public:
  explicit NativeMenuSurface(std::shared_ptr<NativeBridge> bridge);
  std::string className() const override { return "NativeMenuSurface"; }

  std::shared_ptr<ui::View> view() override { return sharedView(); }
  void present() override;
  void dismiss() override;
  NativeValue reloadState() const override { return NativeValue(); }
  void restoreReloadState(const NativeValue&) override {}

  // The keyboard-navigable rows in navigation order; the subclass sets them
  // whenever it rebuilds its rows.
  const std::vector<std::shared_ptr<NativeMenuRow>>& rows() const { return rows_; }
  virtual void setRows(std::vector<std::shared_ptr<NativeMenuRow>> rows) { rows_ = std::move(rows); }
  // Called for Escape and the left arrow; for Escape, true means handled.
  const std::function<bool()>& onEscape() const { return onEscape_; }
  virtual void setOnEscape(std::function<bool()> f) { onEscape_ = std::move(f); }
  std::shared_ptr<NativeMenuRow> keyboardRow() const { return keyboardRow_.lock(); }
  virtual void setKeyboardRow(const std::shared_ptr<NativeMenuRow>& row) { keyboardRow_ = row; }
  const NativeAnchor& anchor() const { return anchor_; }
  virtual void setAnchor(NativeAnchor anchor);
  // The last size reported to the host; zero means none since present().
  ui::Size measuredSize() const { return measuredSize_; }
  virtual bool observesPointerPresses() const { return true; }
  // The subclass's measured content size; sent rounded up when it changed.
  virtual void reportSize(ui::Size size);

  bool acceptsFirstResponder() const override { return true; }
  bool becomeFirstResponder() override;
  void setFrameSize(ui::Size size) override;
  void keyDown(const ui::Event& event) override;
  std::shared_ptr<ui::View> hitTest(ui::Point point) override;

  const std::shared_ptr<NativeBridge>& bridge() const { return bridge_; }

 private:
  void alignLayout();
  void moveHighlight(bool forward);
  bool listed(const std::shared_ptr<NativeMenuRow>& row) const;
  void interaction(NativeObject payload);

  std::shared_ptr<NativeBridge> bridge_;
  std::vector<std::shared_ptr<NativeMenuRow>> rows_;
  std::function<bool()> onEscape_;
  dispatch::Cancellable theme_;
  dispatch::Cancellable eventMonitor_;
  std::weak_ptr<NativeMenuRow> keyboardRow_;
  ui::Size measuredSize_;
  NativeAnchor anchor_;
};

// A new surface of class `Route` over the bridge, its view loaded: how the
// route registry and the tests' harness make one.
template <typename Route>
std::shared_ptr<NativeSurface> makeNativeSurface(const std::shared_ptr<NativeBridge>& bridge) {
  auto surface = std::make_shared<Route>(bridge);
  if constexpr (requires { surface->loadView(); }) surface->loadView();
  return surface;
}

}  // namespace tamsel_ui
