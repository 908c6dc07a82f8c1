#pragma once
// Offscreen windows and panels, and the application object that holds them,
// the local event monitors, the pointer location and the modifier flags.
// Nothing appears on a screen: a window is a content view, a frame, a first
// responder and an event router, and can be rendered to a PNG.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/dispatch/cancellable.hpp"
#include "platform/ui/view.hpp"

namespace ui {

class Window : public Responder {
 public:
  enum StyleMask : uint32_t {
    borderless = 0,
    titled = 1u << 0,
    closable = 1u << 1,
    resizable = 1u << 3,
    fullSizeContentView = 1u << 15,
    nonactivatingPanel = 1u << 7,
  };

  // `frame` is the window's frame on the (imaginary) screen; the content
  // fills it.
  static std::shared_ptr<Window> make(Rect frame, uint32_t styleMask = borderless);
  explicit Window(Rect frame, uint32_t styleMask);
  ~Window() override;
  std::shared_ptr<Window> sharedWindow() { return std::static_pointer_cast<Window>(shared_from_this()); }
  virtual bool isPanel() const { return false; }

  const std::shared_ptr<View>& contentView() const { return contentView_; }
  void setContentView(std::shared_ptr<View> view);
  Rect frame() const { return frame_; }
  void setFrame(const Rect& frame);
  Size contentSize() const { return frame_.size; }
  uint32_t styleMask() const { return styleMask_; }
  const std::string& title() const { return title_; }
  void setTitle(std::string t) { title_ = std::move(t); }
  double backingScaleFactor() const { return backingScale_; }
  void setBackingScaleFactor(double s) { backingScale_ = s; }
  // Window base coordinates (origin bottom left) to screen coordinates and back.
  Point convertPointToScreen(Point p) const { return {p.x + frame_.origin.x, p.y + frame_.origin.y}; }
  Point convertPointFromScreen(Point p) const { return {p.x - frame_.origin.x, p.y - frame_.origin.y}; }

  // Ordering and key state
  bool isVisible() const { return visible_; }
  void orderFront();
  void orderOut();
  void makeKeyAndOrderFront();
  bool isKeyWindow() const;
  virtual bool canBecomeKeyWindow() const { return true; }

  // Appearance (none: the application's)
  const std::optional<Appearance>& appearance() const { return appearance_; }
  void setAppearance(std::optional<Appearance> appearance);
  Appearance effectiveAppearance() const;

  // First responder: the window itself when no view holds the keyboard.
  std::shared_ptr<Responder> firstResponder() const;
  // Asks the current responder to resign and the new one to accept; null
  // means the window. Observers hear of every change.
  bool makeFirstResponder(const std::shared_ptr<Responder>& responder);
  [[nodiscard]] dispatch::Cancellable observeFirstResponder(std::function<void()> observer);
  bool acceptsFirstResponder() const override { return true; }

  // The key-view loop. Tab and Shift+Tab, and the field editor's
  // "insertTab:" and "insertBacktab:", move the keyboard to the next or
  // previous view that can take it, starting from the first responder (a
  // field being edited, not its editor). A view's next key view is its
  // nextKeyView when set, else the next view in the content view's tree
  // order (depth first, wrapping); its previous is the view whose nextKeyView
  // it is, else the previous one in tree order. Views reached this way take
  // the keyboard even when a click would not give it to them (controls, with
  // full keyboard access). False when no view can take it.
  bool selectNextKeyView();
  bool selectPreviousKeyView();
  bool selectKeyViewFollowingView(const std::shared_ptr<View>& view);
  bool selectKeyViewPrecedingView(const std::shared_ptr<View>& view);
  void keyDown(const Event& e) override;
  bool doCommand(const std::string& selector) override;

  // Routes an event: monitors first, then the hit view (mouse), the first
  // responder (keys) or the tracking areas (moves).
  void sendEvent(const Event& event);

  // Passes over the content view's tree.
  void layoutIfNeeded();
  // Whether any view in the window needs display.
  bool viewsNeedDisplay() const;

 protected:
  void setVisible(bool v) { visible_ = v; }

 private:
  void dispatchMouse(const Event& event);
  void updateTracking(const Event& event);
  void notifyFirstResponderObservers();
  bool changeFirstResponder(const std::shared_ptr<Responder>& responder, bool fromKeyViewLoop);
  std::shared_ptr<View> keyViewStart() const;
  bool selectKeyView(const std::shared_ptr<View>& from, bool forward);

  Rect frame_;
  uint32_t styleMask_;
  std::string title_;
  double backingScale_ = 1;
  bool visible_ = false;
  std::optional<Appearance> appearance_;
  std::shared_ptr<View> contentView_;
  std::weak_ptr<Responder> firstResponder_;
  bool firstResponderIsWindow_ = true;
  std::uint64_t firstResponderGeneration_ = 0;
  std::map<std::uint64_t, std::function<void()>> firstResponderObservers_;
  std::uint64_t nextObserver_ = 0;
  std::weak_ptr<View> mouseTarget_;
  std::map<TrackingArea*, std::weak_ptr<TrackingArea>> insideAreas_;
};

class Panel : public Window {
 public:
  static std::shared_ptr<Panel> make(Rect frame, uint32_t styleMask = borderless);
  using Window::Window;
  bool isPanel() const override { return true; }
  bool isFloatingPanel() const { return floating_; }
  void setFloatingPanel(bool f) { floating_ = f; }
  bool becomesKeyOnlyIfNeeded() const { return keyOnlyIfNeeded_; }
  void setBecomesKeyOnlyIfNeeded(bool b) { keyOnlyIfNeeded_ = b; }
  bool hidesOnDeactivate() const { return hidesOnDeactivate_; }
  void setHidesOnDeactivate(bool h) { hidesOnDeactivate_ = h; }
  // A panel attached to a parent window moves and orders with it.
  std::shared_ptr<Window> parentWindow() const { return parent_.lock(); }
  void setParentWindow(const std::shared_ptr<Window>& parent) { parent_ = parent; }

 private:
  bool floating_ = false;
  bool keyOnlyIfNeeded_ = false;
  bool hidesOnDeactivate_ = false;
  std::weak_ptr<Window> parent_;
};

class Application {
 public:
  static Application& shared();

  // Local monitors see every event sent to a window of this application
  // before it is routed; returning none consumes it.
  using Monitor = std::function<std::optional<Event>(const Event&)>;
  [[nodiscard]] dispatch::Cancellable addLocalMonitor(uint64_t eventMask, Monitor handler);
  std::optional<Event> runLocalMonitors(const Event& event);

  // The pointer on the screen (bottom-left origin), as events last left it.
  Point mouseLocation() const { return mouseLocation_; }
  void setMouseLocation(Point p) { mouseLocation_ = p; }
  // Modifier keys held now, as events last left them.
  uint32_t modifierFlags() const { return modifierFlags_; }
  void setModifierFlags(uint32_t f) { modifierFlags_ = f; }

  // The system's appearance, and its reduce-motion accessibility setting.
  Appearance appearance() const { return appearance_; }
  void setAppearance(Appearance a);
  bool accessibilityDisplayShouldReduceMotion() const { return reduceMotion_; }
  void setAccessibilityDisplayShouldReduceMotion(bool r) { reduceMotion_ = r; }
  bool isActive() const { return active_; }
  void setActive(bool a) { active_ = a; }

  // Windows that are ordered in, and the key window.
  std::vector<std::shared_ptr<Window>> windows() const;
  std::shared_ptr<Window> keyWindow() const { return keyWindow_.lock(); }
  void registerWindow(const std::shared_ptr<Window>& w);
  void setKeyWindow(const std::shared_ptr<Window>& w) { keyWindow_ = w; }

  // Accessibility notifications posted by views, kept for inspection.
  struct Notification {
    std::weak_ptr<View> element;
    std::string name;
  };
  void postAccessibilityNotification(const std::shared_ptr<View>& element, std::string name);
  const std::vector<Notification>& accessibilityNotifications() const { return notifications_; }
  void clearAccessibilityNotifications() { notifications_.clear(); }

  // The drag in progress, if any.
  std::shared_ptr<DraggingSession> currentDrag() const {
    auto d = drag_.lock();
    return d && !d->isFinished() ? d : nullptr;
  }
  void setCurrentDrag(const std::shared_ptr<DraggingSession>& d) { drag_ = d; }

  // Back to a fresh application: no monitors, no windows, light, motion on.
  void resetForTesting();

 private:
  std::map<std::uint64_t, std::pair<uint64_t, Monitor>> monitors_;
  std::uint64_t nextMonitor_ = 0;
  Point mouseLocation_;
  uint32_t modifierFlags_ = 0;
  Appearance appearance_ = Appearance::aqua();
  bool reduceMotion_ = false;
  bool active_ = true;
  std::vector<std::weak_ptr<Window>> windows_;
  std::weak_ptr<Window> keyWindow_;
  std::vector<Notification> notifications_;
  std::weak_ptr<DraggingSession> drag_;
};

}  // namespace ui
