#pragma once
// Offscreen windows and panels, and the application object that holds them,
// the local event monitors, the pointer location and the modifier flags.
// Nothing appears on a screen: a window is a content view, a frame, a first
// responder and an event router, and can be rendered to a PNG.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/dispatch/cancellable.hpp"
#include "platform/ui/application_delegate.hpp"
#include "platform/ui/image.hpp"
#include "platform/ui/screen.hpp"
#include "platform/ui/view.hpp"

namespace ui {

class Window;

// The window delegate's calls, all optional. A window holds its delegate weakly.
struct WindowDelegate {
  virtual ~WindowDelegate() = default;
  virtual void windowWillClose(Window&) {}
  virtual void windowDidResignKey(Window&) {}
};

// Window levels: higher levels order above lower ones.
namespace window_level {
constexpr int normal = 0, floating = 3, modalPanel = 8, popUpMenu = 101;
}

// Collection behaviour flags.
enum WindowCollectionBehavior : uint32_t {
  collectionCanJoinAllSpaces = 1u << 0,
  collectionTransient = 1u << 3,
  collectionIgnoresCycle = 1u << 6,
  collectionFullScreenAuxiliary = 1u << 8,
};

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
  // Posted synchronously through the default notification centre with the
  // window as object.
  static constexpr const char* willCloseNotification = "NSWindowWillCloseNotification";
  static constexpr const char* didResizeNotification = "NSWindowDidResizeNotification";
  // Posted by the application when the window gains or loses key status.
  static constexpr const char* didBecomeKeyNotification = "NSWindowDidBecomeKeyNotification";
  static constexpr const char* didResignKeyNotification = "NSWindowDidResignKeyNotification";
  explicit Window(Rect frame, uint32_t styleMask);
  ~Window() override;
  std::shared_ptr<Window> sharedWindow() { return std::static_pointer_cast<Window>(shared_from_this()); }
  virtual bool isPanel() const { return false; }

  const std::shared_ptr<View>& contentView() const { return contentView_; }
  void setContentView(std::shared_ptr<View> view);
  Rect frame() const { return frame_; }
  // Child windows move with their parent; a new size posts did-resize.
  void setFrame(const Rect& frame);
  void setFrameOrigin(Point origin) { setFrame({origin.x, origin.y, frame_.size.width, frame_.size.height}); }
  Size contentSize() const { return frame_.size; }
  uint32_t styleMask() const { return styleMask_; }
  const std::string& title() const { return title_; }
  void setTitle(std::string t) { title_ = std::move(t); }
  double backingScaleFactor() const { return backingScale_; }
  // A change calls viewDidChangeBackingProperties() on every view of the
  // content tree, parents before their subviews.
  void setBackingScaleFactor(double s);
  // Window base coordinates (origin bottom left) to screen coordinates and back.
  Point convertPointToScreen(Point p) const { return {p.x + frame_.origin.x, p.y + frame_.origin.y}; }
  Point convertPointFromScreen(Point p) const { return {p.x - frame_.origin.x, p.y - frame_.origin.y}; }

  // Ordering and key state. Ordering a window front orders its child windows
  // above it; ordering it out takes them out too.
  bool isVisible() const { return visible_; }
  void orderFront();
  void orderOut();
  // A press in a window activates an inactive application, unless the window
  // is a non-activating panel; ordering and key changes never do.
  void makeKeyAndOrderFront();
  void makeKeyWindow();
  bool isKeyWindow() const;
  virtual bool canBecomeKeyWindow() const { return true; }
  virtual bool canBecomeMainWindow() const { return !isPanel(); }
  void makeMainWindow();
  bool isMainWindow() const;
  int level() const { return level_; }
  void setLevel(int level) { level_ = level; }

  // Child windows: ordered above the parent (shown when it is visible) and
  // moving with it.
  std::shared_ptr<Window> parentWindow() const { return parent_.lock(); }
  std::vector<std::shared_ptr<Window>> childWindows() const;
  void addChildWindow(const std::shared_ptr<Window>& child, WindowOrdering ordering);
  void removeChildWindow(const std::shared_ptr<Window>& child);

  // Posts will-close, tells the delegate, orders the window out, detaches it
  // from its parent and takes it off the application's window list. A second
  // call does nothing.
  void close();
  bool isClosed() const { return closed_; }
  void setDelegate(std::weak_ptr<WindowDelegate> d) { delegate_ = std::move(d); }
  std::shared_ptr<WindowDelegate> delegate() const { return delegate_.lock(); }

  // Window-server attributes, kept for the tree dump.
  bool hasShadow() const { return hasShadow_; }
  void setHasShadow(bool s) { hasShadow_ = s; }
  // Counts requests to recompute the shadow from the content.
  int shadowInvalidations() const { return shadowInvalidations_; }
  void invalidateShadow() { ++shadowInvalidations_; }
  bool isOpaque() const { return opaque_; }
  void setOpaque(bool o) { opaque_ = o; }
  std::optional<Color> backgroundColor() const { return background_; }
  void setBackgroundColor(std::optional<Color> c) { background_ = std::move(c); }
  bool isMovable() const { return movable_; }
  void setMovable(bool m) { movable_ = m; }
  bool isRestorable() const { return restorable_; }
  void setRestorable(bool r) { restorable_ = r; }
  bool isExcludedFromWindowsMenu() const { return excludedFromWindowsMenu_; }
  void setExcludedFromWindowsMenu(bool e) { excludedFromWindowsMenu_ = e; }
  uint32_t collectionBehavior() const { return collectionBehavior_; }
  void setCollectionBehavior(uint32_t c) { collectionBehavior_ = c; }
  const std::string& accessibilitySubrole() const { return axSubrole_; }
  void setAccessibilitySubrole(std::string s) { axSubrole_ = std::move(s); }

  // --- Programs' own windows (window_ordering.cpp) ---
  // Whether screen capture may read the window: none (0) leaves it out,
  // read-only (1) is the default. Kept for the tree dump; nothing captures here.
  enum class SharingType { none = 0, readOnly = 1, readWrite = 2 };
  SharingType sharingType() const { return sharingType_; }
  void setSharingType(SharingType t) { sharingType_ = t; }
  // The screen the window is on (the one its frame overlaps most), or none.
  std::optional<Screen> screen() const;
  // Shows the window directly below `other` in the front-to-back order (or
  // in front when `other` is none or not shown).
  void orderBelow(const std::shared_ptr<Window>& other);
  // The window's opacity as the window server composites it (kept for the
  // tree dump: nothing is composited on a screen here).
  double alphaValue() const { return alpha_; }
  void setAlphaValue(double alpha) { alpha_ = alpha; }
  // A window drag started from a mouse-down (window_drag.cpp): until the
  // release, the pointer's drags move the window by the distance the pointer
  // went, and neither they nor the release reach a view.
  void performDrag(const Event& mouseDown);
  bool isBeingDragged() const { return drag_.has_value(); }
  // --- end ---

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
  // Tab and Shift+Tab run the key-view loop; Escape sends "cancelOperation:"
  // up from the window.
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
  // Programs' own windows: true when a window drag took the event.
  bool continueDrag(const Event& event);
  void updateTracking(const Event& event);
  void notifyFirstResponderObservers();
  bool changeFirstResponder(const std::shared_ptr<Responder>& responder, bool fromKeyViewLoop);
  std::shared_ptr<View> keyViewStart() const;
  bool selectKeyView(const std::shared_ptr<View>& from, bool forward);

  Rect frame_;
  uint32_t styleMask_;
  int level_ = window_level::normal;
  std::weak_ptr<Window> parent_;
  std::vector<std::weak_ptr<Window>> children_;
  std::weak_ptr<WindowDelegate> delegate_;
  bool closed_ = false;
  bool hasShadow_ = true;
  int shadowInvalidations_ = 0;
  bool opaque_ = true;
  std::optional<Color> background_;
  bool movable_ = true;
  bool restorable_ = true;
  bool excludedFromWindowsMenu_ = false;
  uint32_t collectionBehavior_ = 0;
  SharingType sharingType_ = SharingType::readOnly;
  double alpha_ = 1;
  struct Drag {
    Point pointerStart;  // screen coordinates
    Point originStart;
  };
  std::optional<Drag> drag_;
  std::string axSubrole_;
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
  // A non-activating panel never activates the application.
  bool isNonactivating() const { return styleMask() & nonactivatingPanel; }

 private:
  bool floating_ = false;
  bool keyOnlyIfNeeded_ = false;
  bool hidesOnDeactivate_ = false;
};

class Application {
 public:
  // Made on first use, as the platform's shared application object is.
  static Application& shared();

  // --- Programs' application object (application_run.cpp) ---
  // Whether shared() has made the object yet; asks without making it.
  static bool isCreated();
  // Regular (a Dock icon and a menu bar), accessory (neither) or prohibited.
  enum class ActivationPolicy { regular = 0, accessory = 1, prohibited = 2 };
  ActivationPolicy activationPolicy() const { return activationPolicy_; }
  bool setActivationPolicy(ActivationPolicy policy) {
    activationPolicy_ = policy;
    return true;
  }
  // The event loop of a program: the calling thread becomes the main thread
  // and runs the main queue (dispatch::ProgramDriver) until stop().
  void run();
  // Any thread: run() returns after the current turn.
  void stop();
  // Posted with no object through the default centre when the screens change.
  static constexpr const char* didChangeScreenParametersNotification =
      "NSApplicationDidChangeScreenParametersNotification";
  // --- end ---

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
  // Posts did-become-active or did-resign-active when the state changes.
  void setActive(bool a);
  static constexpr const char* didBecomeActiveNotification = "NSApplicationDidBecomeActiveNotification";
  static constexpr const char* didResignActiveNotification = "NSApplicationDidResignActiveNotification";

  // The application's windows, in the order they were first ordered in,
  // until they close; the key and main windows. The window list, like every
  // window and view, is the main thread's: another thread (a host's Worker)
  // hands the main queue what it wants looked up.
  std::vector<std::shared_ptr<Window>> windows() const;
  // Visible windows front to back: higher levels first, then the latest
  // ordered front; a child window above its parent.
  std::vector<std::shared_ptr<Window>> orderedWindows() const;
  // The window whose content view's tree holds the view at `address` (a
  // handle a host passed), or none. The address is only compared with live
  // views, never dereferenced, so a stale or forged one finds nothing. On the
  // main thread only, as windows().
  std::shared_ptr<Window> windowForViewAddress(const void* address) const;
  // The frontmost visible window whose frame holds a screen point.
  std::shared_ptr<Window> windowAtScreenPoint(Point p) const;
  std::shared_ptr<Window> keyWindow() const { return keyWindow_.lock(); }
  std::shared_ptr<Window> mainWindow() const { return mainWindow_.lock(); }
  void registerWindow(const std::shared_ptr<Window>& w);
  void unregisterWindow(const Window* w);
  // Raises `w` in the front-to-back order (with its children above it).
  void bringToFront(const std::shared_ptr<Window>& w);
  // Puts `w` directly below `other` in the front-to-back order.
  void orderBelow(const std::shared_ptr<Window>& w, const std::shared_ptr<Window>& other);
  // The window that resigns key hears of it through its delegate; both post
  // their notifications, the resigning one first.
  void setKeyWindow(const std::shared_ptr<Window>& w);
  void setMainWindow(const std::shared_ptr<Window>& w) { mainWindow_ = w; }

  // The application's own icon, and the icon the workspace shows for a file
  // (none here: there is no icon service).
  ImagePtr applicationIconImage() const;
  void setApplicationIconImage(ImagePtr image) { icon_ = std::move(image); }
  ImagePtr iconForFile(const std::string& path) const { return nullptr; }

  // Accessibility notifications, kept in a journal for inspection: posted by
  // views (element and name) or announcements requested on the application
  // (no element, name "AXAnnouncementRequested", text and priority).
  static constexpr const char* announcementRequested = "AXAnnouncementRequested";
  static constexpr int announcementPriorityHigh = 90;
  struct Notification {
    std::weak_ptr<View> element;
    std::string name;
    std::string announcement;
    int priority = 0;
  };
  void postAccessibilityNotification(const std::shared_ptr<View>& element, std::string name);
  void postAccessibilityAnnouncement(std::string text, int priority);
  const std::vector<Notification>& accessibilityNotifications() const { return notifications_; }
  void clearAccessibilityNotifications() { notifications_.clear(); }

  // The drag in progress, if any.
  std::shared_ptr<DraggingSession> currentDrag() const {
    auto d = drag_.lock();
    return d && !d->isFinished() ? d : nullptr;
  }
  void setCurrentDrag(const std::shared_ptr<DraggingSession>& d) { drag_ = d; }

  // The application's delegate, and the system handing the application a
  // user activity: the delegate hears whether it will continue it, then the
  // activity itself, through the methods its class's table holds now.
  // Answers what the continue method answered (false without one).
  // The delegate may be asked for from any thread (a host's Worker looks up
  // its methods) while the main thread sets another: the slot is read and
  // set under a lock of its own, as the platform loads and stores its weak
  // delegate reference under its runtime's lock. What a caller gets is its
  // own reference, kept alive with its class however the slot changes.
  std::shared_ptr<ApplicationDelegate> delegate() const;
  void setDelegate(std::shared_ptr<ApplicationDelegate> d);
  bool continueUserActivity(const UserActivity& activity);

  // Back to a fresh application: no monitors, no windows, light, motion on,
  // the default screen, no notification observers, no delegate.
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
  std::weak_ptr<Window> mainWindow_;
  std::vector<std::weak_ptr<Window>> zOrder_;  // back to front
  ImagePtr icon_;
  std::vector<Notification> notifications_;
  std::weak_ptr<DraggingSession> drag_;
  mutable std::mutex delegateMutex_;
  std::shared_ptr<ApplicationDelegate> delegate_;  // under delegateMutex_
  ActivationPolicy activationPolicy_ = ActivationPolicy::regular;
  std::shared_ptr<void> driver_;  // the running dispatch::ProgramDriver
};

}  // namespace ui
