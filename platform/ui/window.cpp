#include "platform/ui/window.hpp"

#include <algorithm>
#include <atomic>

#include "platform/ui/controls/button.hpp"
#include "platform/ui/controls/text_field.hpp"
#include "platform/ui/graphics_context.hpp"
#include "platform/ui/notification_center.hpp"
#include "platform/ui/screen.hpp"

namespace ui {

std::shared_ptr<Window> Window::make(Rect frame, uint32_t styleMask) {
  auto w = std::make_shared<Window>(frame, styleMask);
  w->setContentView(std::make_shared<View>(Rect{0, 0, frame.size.width, frame.size.height}));
  return w;
}

Window::Window(Rect frame, uint32_t styleMask) : frame_(frame), styleMask_(styleMask) {}

Window::~Window() = default;

void Window::setContentView(std::shared_ptr<View> view) {
  if (contentView_ == view) return;
  if (contentView_) contentView_->attachToWindow(nullptr);
  contentView_ = std::move(view);
  if (!contentView_) return;
  contentView_->removeFromSuperview();
  contentView_->setFrame({0, 0, frame_.size.width, frame_.size.height});
  contentView_->attachToWindow(sharedWindow());
}

void Window::setFrame(const Rect& frame) {
  Rect old = frame_;
  frame_ = frame;
  if (contentView_) contentView_->setFrame({0, 0, frame.size.width, frame.size.height});
  double dx = frame.origin.x - old.origin.x, dy = frame.origin.y - old.origin.y;
  if (dx != 0 || dy != 0)
    for (auto& child : childWindows())
      child->setFrameOrigin({child->frame().origin.x + dx, child->frame().origin.y + dy});
  if (!(old.size == frame.size)) NotificationCenter::defaultCenter().post(didResizeNotification, this);
}

void Window::orderFront() {
  if (closed_) return;
  visible_ = true;
  auto& app = Application::shared();
  app.registerWindow(sharedWindow());
  app.bringToFront(sharedWindow());
  for (auto& child : childWindows())
    if (!child->isVisible()) child->orderFront();
}

void Window::orderOut() {
  visible_ = false;
  auto& app = Application::shared();
  if (app.keyWindow().get() == this) app.setKeyWindow(nullptr);
  if (app.mainWindow().get() == this) app.setMainWindow(nullptr);
  for (auto& child : childWindows()) child->orderOut();
}

void Window::makeKeyAndOrderFront() {
  orderFront();
  makeKeyWindow();
}

void Window::makeKeyWindow() {
  if (closed_ || !canBecomeKeyWindow()) return;
  auto& app = Application::shared();
  app.setKeyWindow(sharedWindow());
  if (canBecomeMainWindow()) app.setMainWindow(sharedWindow());
}

bool Window::isKeyWindow() const { return Application::shared().keyWindow().get() == this; }

void Window::makeMainWindow() {
  if (canBecomeMainWindow()) Application::shared().setMainWindow(sharedWindow());
}

bool Window::isMainWindow() const { return Application::shared().mainWindow().get() == this; }

std::vector<std::shared_ptr<Window>> Window::childWindows() const {
  std::vector<std::shared_ptr<Window>> out;
  for (auto& c : children_)
    if (auto w = c.lock()) out.push_back(w);
  return out;
}

void Window::addChildWindow(const std::shared_ptr<Window>& child, WindowOrdering ordering) {
  if (!child || child.get() == this) return;
  if (auto old = child->parentWindow()) old->removeChildWindow(child);
  child->parent_ = sharedWindow();
  children_.push_back(child);
  auto& app = Application::shared();
  app.registerWindow(child);
  if (visible_) {
    child->visible_ = true;
    if (ordering == WindowOrdering::above) app.bringToFront(sharedWindow());
  }
}

void Window::removeChildWindow(const std::shared_ptr<Window>& child) {
  if (!child) return;
  std::erase_if(children_, [&](auto& c) { return c.expired() || c.lock() == child; });
  if (child->parent_.lock().get() == this) child->parent_.reset();
}

void Window::close() {
  if (closed_) return;
  // Set first: an observer or the delegate may close the window again.
  closed_ = true;
  auto self = sharedWindow();  // observers and the delegate may drop the last other reference
  NotificationCenter::defaultCenter().post(willCloseNotification, this);
  if (auto d = delegate()) d->windowWillClose(*this);
  orderOut();
  for (auto& child : childWindows()) removeChildWindow(child);
  if (auto parent = parentWindow()) parent->removeChildWindow(self);
  Application::shared().unregisterWindow(this);
}

namespace {
void backingPropertiesChanged(View& view) {
  view.viewDidChangeBackingProperties();
  for (auto& sub : std::vector(view.subviews())) backingPropertiesChanged(*sub);
}
}  // namespace

void Window::setBackingScaleFactor(double s) {
  if (s == backingScale_) return;
  backingScale_ = s;
  if (contentView_) backingPropertiesChanged(*contentView_);
}

void Window::setAppearance(std::optional<Appearance> appearance) {
  appearance_ = appearance;
  if (contentView_) contentView_->refreshEffectiveAppearance();
}

Appearance Window::effectiveAppearance() const { return appearance_.value_or(Application::shared().appearance()); }

std::shared_ptr<Responder> Window::firstResponder() const {
  if (!firstResponderIsWindow_)
    if (auto r = firstResponder_.lock()) return r;
  return std::const_pointer_cast<Window>(std::static_pointer_cast<const Window>(shared_from_this()));
}

bool Window::makeFirstResponder(const std::shared_ptr<Responder>& responder) {
  return changeFirstResponder(responder, false);
}

bool Window::changeFirstResponder(const std::shared_ptr<Responder>& responder, bool fromKeyViewLoop) {
  auto self = sharedWindow();
  auto current = firstResponder();
  std::shared_ptr<Responder> target = responder ? responder : self;
  if (target == current) return true;
  if (current != self && !current->resignFirstResponder()) return false;
  bool accepted = true;
  auto generation = ++firstResponderGeneration_;
  // Tentatively the new responder, so that one which hands the keyboard on
  // while accepting it (a text field to its field editor) is the one asked
  // to resign by that nested change.
  firstResponderIsWindow_ = target == self;
  firstResponder_ = firstResponderIsWindow_ ? std::weak_ptr<Responder>() : std::weak_ptr<Responder>(target);
  // The key-view loop has asked the view already (canBecomeKeyView).
  bool accepts = fromKeyViewLoop || target->acceptsFirstResponder();
  if (target != self && (!accepts || !target->becomeFirstResponder())) {
    accepted = false;
    target = self;  // a refusal leaves the keyboard with the window
  }
  if (generation != firstResponderGeneration_) return accepted;
  firstResponderIsWindow_ = target == self;
  firstResponder_ = firstResponderIsWindow_ ? std::weak_ptr<Responder>() : std::weak_ptr<Responder>(target);
  if (target != current) notifyFirstResponderObservers();
  return accepted;
}

dispatch::Cancellable Window::observeFirstResponder(std::function<void()> observer) {
  auto id = nextObserver_++;
  firstResponderObservers_[id] = std::move(observer);
  std::weak_ptr<Window> weak = sharedWindow();
  return dispatch::Cancellable([weak, id] {
    if (auto w = weak.lock()) w->firstResponderObservers_.erase(id);
  });
}

void Window::notifyFirstResponderObservers() {
  // Copied: an observer may add or cancel observations while it runs.
  std::vector<std::uint64_t> ids;
  for (auto& [id, fn] : firstResponderObservers_) ids.push_back(id);
  for (auto id : ids) {
    auto it = firstResponderObservers_.find(id);
    if (it == firstResponderObservers_.end()) continue;
    auto fn = it->second;
    fn();
  }
}

namespace {
void collectViews(const std::shared_ptr<View>& v, std::vector<std::shared_ptr<View>>& out) {
  out.push_back(v);
  for (auto& s : v->subviews()) collectViews(s, out);
}
}  // namespace

std::shared_ptr<View> Window::keyViewStart() const {
  auto view = std::dynamic_pointer_cast<View>(firstResponder());
  // A field being edited holds the keyboard through its editor, a subview.
  if (view && !view->canBecomeKeyView() && view->acceptsFirstResponder())
    if (auto field = std::dynamic_pointer_cast<TextField>(view->superview()); field && field->currentEditor() == view)
      return field;
  return view;
}

bool Window::selectKeyView(const std::shared_ptr<View>& from, bool forward) {
  if (!contentView_) return false;
  std::vector<std::shared_ptr<View>> order;
  collectViews(contentView_, order);
  auto position = [&](const std::shared_ptr<View>& v) {
    return static_cast<long>(std::find(order.begin(), order.end(), v) - order.begin());
  };
  long n = static_cast<long>(order.size());
  auto step = [&](const std::shared_ptr<View>& v) -> std::shared_ptr<View> {
    if (forward) {
      if (auto next = v->nextKeyView(); next && next->window().get() == this) return next;
      return order[static_cast<size_t>((position(v) + 1) % n)];
    }
    for (auto& w : order)
      if (w->nextKeyView() == v) return w;
    return order[static_cast<size_t>((position(v) + n - 1) % n)];
  };
  // Without a starting view, the walk begins just outside the tree order's ends.
  std::shared_ptr<View> v = from && position(from) < n ? step(from) : order[forward ? 0 : static_cast<size_t>(n - 1)];
  // Every view once at most: explicit links may loop without a valid stop.
  for (long i = 0; i <= n; ++i, v = step(v))
    if (v->canBecomeKeyView()) return v == from || changeFirstResponder(v, true);
  return false;
}

bool Window::selectNextKeyView() { return selectKeyView(keyViewStart(), true); }
bool Window::selectPreviousKeyView() { return selectKeyView(keyViewStart(), false); }
bool Window::selectKeyViewFollowingView(const std::shared_ptr<View>& view) { return selectKeyView(view, true); }
bool Window::selectKeyViewPrecedingView(const std::shared_ptr<View>& view) { return selectKeyView(view, false); }

namespace {

// The first button shown in the tree whose key equivalent is `key`.
std::shared_ptr<Button> buttonWithKeyEquivalent(const std::shared_ptr<View>& view, const std::string& key) {
  if (!view || view->isHidden()) return nullptr;
  if (auto b = std::dynamic_pointer_cast<Button>(view); b && b->keyEquivalent() == key) return b;
  for (auto& s : view->subviews())
    if (auto found = buttonWithKeyEquivalent(s, key)) return found;
  return nullptr;
}

}  // namespace

void Window::keyDown(const Event& e) {
  bool plain = !(e.modifierFlags & (modifierCommand | modifierControl | modifierOption));
  // Return and Escape that no responder took go to the button they are the
  // key equivalent of; a disabled one swallows them.
  if (plain && (e.keyCode == keys::returnKey || e.keyCode == keys::keypadEnter || e.keyCode == keys::escape))
    if (auto button = buttonWithKeyEquivalent(contentView_, e.keyCode == keys::escape ? "\x1b" : "\r")) {
      button->performClick();
      return;
    }
  if (e.keyCode == keys::escape && plain) {
    doCommand("cancelOperation:");
    return;
  }
  if (e.keyCode == keys::tab && plain) {
    if (e.modifierFlags & modifierShift)
      selectPreviousKeyView();
    else
      selectNextKeyView();
    return;
  }
  Responder::keyDown(e);
}

bool Window::doCommand(const std::string& selector) {
  if (selector == "insertTab:") return selectNextKeyView(), true;
  if (selector == "insertBacktab:") return selectPreviousKeyView(), true;
  return Responder::doCommand(selector);
}

void Window::sendEvent(const Event& original) {
  auto& app = Application::shared();
  Event e = original;
  e.window = sharedWindow();
  bool pointer = e.type != EventType::keyDown && e.type != EventType::keyUp && e.type != EventType::flagsChanged;
  if (pointer) app.setMouseLocation(convertPointToScreen(e.locationInWindow));
  // A click activates an inactive application, except in a non-activating panel.
  if (e.isMouseDown() && !app.isActive()) {
    auto* panel = dynamic_cast<Panel*>(this);
    if (!panel || !panel->isNonactivating()) app.setActive(true);
  }
  app.setModifierFlags(e.modifierFlags);
  auto monitored = app.runLocalMonitors(e);
  if (!monitored) return;
  e = *monitored;
  switch (e.type) {
    case EventType::leftMouseDown:
    case EventType::rightMouseDown:
    case EventType::leftMouseUp:
    case EventType::rightMouseUp:
    case EventType::otherMouseDown:
    case EventType::otherMouseUp: dispatchMouse(e); break;
    case EventType::leftMouseDragged:
    case EventType::rightMouseDragged:
      updateTracking(e);
      dispatchMouse(e);
      break;
    case EventType::mouseMoved: updateTracking(e); break;
    case EventType::keyDown: firstResponder()->keyDown(e); break;
    case EventType::keyUp: firstResponder()->keyUp(e); break;
    case EventType::flagsChanged: firstResponder()->flagsChanged(e); break;
    case EventType::scrollWheel:
      if (contentView_)
        if (auto hit = contentView_->hitTest(e.locationInWindow)) hit->scrollWheel(e);
      break;
    case EventType::mouseEntered:
    case EventType::mouseExited: break;
  }
}

void Window::dispatchMouse(const Event& e) {
  // Other buttons go to the view under the pointer, as right presses do, but
  // never move the keyboard.
  if (e.type == EventType::otherMouseDown) {
    auto hit = contentView_ ? contentView_->hitTest(e.locationInWindow) : nullptr;
    if (!hit) return;
    mouseTarget_ = hit;
    hit->otherMouseDown(e);
    return;
  }
  if (e.isMouseDown()) {
    auto hit = contentView_ ? contentView_->hitTest(e.locationInWindow) : nullptr;
    if (!hit) return;
    // A panel that becomes key only if needed does so for a view that needs it.
    if (auto* panel = dynamic_cast<Panel*>(this);
        panel && panel->becomesKeyOnlyIfNeeded() && !isKeyWindow() && hit->needsPanelToBecomeKey())
      makeKeyWindow();
    if (hit->acceptsFirstResponder()) makeFirstResponder(hit);
    mouseTarget_ = hit;
    if (e.type == EventType::leftMouseDown)
      hit->mouseDown(e);
    else
      hit->rightMouseDown(e);
    return;
  }
  if (continueDrag(e)) return;
  // Drags and the release go to the view the press went to.
  auto target = mouseTarget_.lock();
  if (!target) return;
  switch (e.type) {
    case EventType::leftMouseDragged:
    case EventType::rightMouseDragged: target->mouseDragged(e); break;
    case EventType::leftMouseUp:
      mouseTarget_.reset();
      target->mouseUp(e);
      break;
    case EventType::rightMouseUp:
      mouseTarget_.reset();
      target->rightMouseUp(e);
      break;
    case EventType::otherMouseUp:
      mouseTarget_.reset();
      target->otherMouseUp(e);
      break;
    default: break;
  }
}

namespace {
void collectAreas(const std::shared_ptr<View>& v,
                  std::vector<std::pair<std::shared_ptr<View>, std::shared_ptr<TrackingArea>>>& out) {
  if (v->isHidden()) return;
  for (auto& a : v->trackingAreas()) out.emplace_back(v, a);
  for (auto& s : v->subviews()) collectAreas(s, out);
}
}  // namespace

void Window::updateTracking(const Event& e) {
  if (!contentView_) return;
  std::vector<std::pair<std::shared_ptr<View>, std::shared_ptr<TrackingArea>>> areas;
  collectAreas(contentView_, areas);
  std::map<TrackingArea*, std::weak_ptr<TrackingArea>> nowInside;
  std::vector<std::pair<std::shared_ptr<TrackingArea>, bool>> changes;  // area, entered
  // An inactive application hears only from areas that are always active.
  bool active = Application::shared().isActive();
  for (auto& [view, area] : areas) {
    if (!active && !(area->options() & TrackingArea::activeAlways)) continue;
    Point local = view->convertPointFrom(e.locationInWindow, nullptr);
    bool inside = view->effectiveRect(*area).containsMouse(local, view->isFlipped());
    bool was = insideAreas_.count(area.get()) && !insideAreas_[area.get()].expired();
    if (inside) nowInside[area.get()] = area;
    if (inside != was) changes.emplace_back(area, inside);
  }
  // Areas that went away with their view, or were hidden, are left.
  for (auto& [raw, weak] : insideAreas_)
    if (!nowInside.count(raw))
      if (auto area = weak.lock())
        if (std::none_of(changes.begin(), changes.end(), [&](auto& c) { return c.first == area; }))
          changes.emplace_back(area, false);
  insideAreas_ = nowInside;
  for (auto& [area, entered] : changes) {
    if (!(area->options() & TrackingArea::mouseEnteredAndExited)) continue;
    auto owner = area->owner();
    if (!owner) continue;
    Event ev = e;
    ev.type = entered ? EventType::mouseEntered : EventType::mouseExited;
    ev.trackingArea = area.get();
    if (entered)
      owner->mouseEntered(ev);
    else
      owner->mouseExited(ev);
  }
  if (e.type != EventType::mouseMoved) return;
  for (auto& [raw, weak] : nowInside) {
    auto area = weak.lock();
    if (!area || !(area->options() & TrackingArea::mouseMoved)) continue;
    if (auto owner = area->owner()) {
      Event ev = e;
      ev.trackingArea = area.get();
      owner->mouseMoved(ev);
    }
  }
}

void Window::layoutIfNeeded() {
  if (contentView_) contentView_->layoutSubtreeIfNeeded();
}

namespace {
bool anyNeedsDisplay(const View& v) {
  if (v.needsDisplay()) return true;
  for (auto& s : v.subviews())
    if (anyNeedsDisplay(*s)) return true;
  return false;
}
}  // namespace

bool Window::viewsNeedDisplay() const { return contentView_ && anyNeedsDisplay(*contentView_); }

std::shared_ptr<Panel> Panel::make(Rect frame, uint32_t styleMask) {
  auto p = std::make_shared<Panel>(frame, styleMask);
  p->setContentView(std::make_shared<View>(Rect{0, 0, frame.size.width, frame.size.height}));
  return p;
}

// Application

namespace {
std::atomic<bool> applicationCreated{false};
}

Application& Application::shared() {
  static Application* app = [] {
    applicationCreated = true;
    return new Application();
  }();
  return *app;
}

bool Application::isCreated() { return applicationCreated; }

dispatch::Cancellable Application::addLocalMonitor(uint64_t mask, Monitor handler) {
  auto id = nextMonitor_++;
  monitors_[id] = {mask, std::move(handler)};
  return dispatch::Cancellable([this, id] { monitors_.erase(id); });
}

std::optional<Event> Application::runLocalMonitors(const Event& event) {
  std::optional<Event> current = event;
  std::vector<std::uint64_t> ids;
  for (auto& [id, m] : monitors_) ids.push_back(id);
  for (auto id : ids) {
    auto it = monitors_.find(id);
    if (it == monitors_.end() || !(it->second.first & EventMask::of(current->type))) continue;
    auto handler = it->second.second;
    current = handler(*current);
    if (!current) return std::nullopt;
  }
  return current;
}

void Application::setAppearance(Appearance a) {
  appearance_ = a;
  for (auto& w : windows())
    if (w->contentView()) w->contentView()->refreshEffectiveAppearance();
}

void Application::setKeyWindow(const std::shared_ptr<Window>& w) {
  auto old = keyWindow_.lock();
  keyWindow_ = w;
  if (old == w) return;
  if (old) {
    if (auto d = old->delegate()) d->windowDidResignKey(*old);
    NotificationCenter::defaultCenter().post(Window::didResignKeyNotification, old.get());
  }
  if (w) NotificationCenter::defaultCenter().post(Window::didBecomeKeyNotification, w.get());
}

void Application::setActive(bool a) {
  if (active_ == a) return;
  active_ = a;
  NotificationCenter::defaultCenter().post(a ? didBecomeActiveNotification : didResignActiveNotification, this);
}

ImagePtr Application::applicationIconImage() const {
  if (icon_) return icon_;
  // The generic application icon: a rounded tile, drawn once.
  static ImagePtr generic = drawImage({128, 128}, 2, false, [](GraphicsContext& g) {
    g.fill(Path::roundedRect({8, 8, 112, 112}, 26, 26), Rgba{0.24, 0.47, 0.85, 1});
    g.fill(Path::roundedRect({36, 36, 56, 56}, 12, 12), Rgba{1, 1, 1, 0.9});
  });
  return generic;
}

void Application::postAccessibilityAnnouncement(std::string text, int priority) {
  notifications_.push_back({{}, announcementRequested, std::move(text), priority});
}

std::vector<std::shared_ptr<Window>> Application::orderedWindows() const {
  std::vector<std::shared_ptr<Window>> out;
  for (auto it = zOrder_.rbegin(); it != zOrder_.rend(); ++it)
    if (auto w = it->lock(); w && w->isVisible()) out.push_back(w);
  std::stable_sort(out.begin(), out.end(), [](auto& a, auto& b) { return a->level() > b->level(); });
  return out;
}

std::shared_ptr<Window> Application::windowAtScreenPoint(Point p) const {
  for (auto& w : orderedWindows())
    if (w->frame().containsMouse(p, false)) return w;
  return nullptr;
}

void Application::bringToFront(const std::shared_ptr<Window>& w) {
  std::erase_if(zOrder_, [&](auto& x) { return x.expired() || x.lock() == w; });
  zOrder_.push_back(w);
  for (auto& child : w->childWindows())
    if (child->isVisible()) bringToFront(child);
}

void Application::orderBelow(const std::shared_ptr<Window>& w, const std::shared_ptr<Window>& other) {
  std::erase_if(zOrder_, [&](auto& x) { return x.expired() || x.lock() == w; });
  auto at = std::find_if(zOrder_.begin(), zOrder_.end(), [&](auto& x) { return x.lock() == other; });
  zOrder_.insert(at, w);  // zOrder_ runs back to front: before `other` is below it
}

void Application::unregisterWindow(const Window* w) {
  std::erase_if(windows_, [&](auto& x) { return x.expired() || x.lock().get() == w; });
  std::erase_if(zOrder_, [&](auto& x) { return x.expired() || x.lock().get() == w; });
}

std::vector<std::shared_ptr<Window>> Application::windows() const {
  std::vector<std::shared_ptr<Window>> out;
  for (auto& w : windows_)
    if (auto s = w.lock()) out.push_back(s);
  return out;
}

void Application::registerWindow(const std::shared_ptr<Window>& w) {
  windows_.erase(std::remove_if(windows_.begin(), windows_.end(), [](auto& x) { return x.expired(); }), windows_.end());
  for (auto& x : windows_)
    if (x.lock() == w) return;
  windows_.push_back(w);
}

void Application::postAccessibilityNotification(const std::shared_ptr<View>& element, std::string name) {
  notifications_.push_back({element, std::move(name), {}, 0});
}

void Application::resetForTesting() {
  monitors_.clear();
  mouseLocation_ = {};
  modifierFlags_ = 0;
  appearance_ = Appearance::aqua();
  reduceMotion_ = false;
  active_ = true;
  windows_.clear();
  zOrder_.clear();
  keyWindow_.reset();
  mainWindow_.reset();
  icon_.reset();
  // Observers go first: the screens' reset must not reach a test's
  // observer that has already gone.
  NotificationCenter::defaultCenter().removeAllForTesting();
  Screen::setScreens({Screen::defaultScreen()});
  notifications_.clear();
  drag_.reset();
  setDelegate(nullptr);
  activationPolicy_ = ActivationPolicy::regular;
}

}  // namespace ui

namespace ui {

std::shared_ptr<ApplicationDelegate> Application::delegate() const {
  std::lock_guard lock(delegateMutex_);
  return delegate_;
}

void Application::setDelegate(std::shared_ptr<ApplicationDelegate> d) {
  // The one replaced is let go outside the lock: a delegate's destructor is
  // its own code, which may ask for the delegate.
  {
    std::lock_guard lock(delegateMutex_);
    delegate_.swap(d);
  }
}

bool Application::continueUserActivity(const UserActivity& activity) {
  auto delegate = this->delegate();
  if (!delegate) return false;
  if (Method* will = delegate->objectClass()->instanceMethod(kWillContinueUserActivitySelector))
    fromImp<WillContinueUserActivityFn>(will->implementation)(*delegate, *this, activity.activityType);
  Method* method = delegate->objectClass()->instanceMethod(kContinueUserActivitySelector);
  if (!method) return false;
  return fromImp<ContinueUserActivityFn>(method->implementation)(*delegate, *this, activity, [] {});
}

}  // namespace ui

namespace ui {

namespace {

bool viewTreeContains(const View& view, const void* address) {
  if (&view == address) return true;
  for (const auto& sub : view.subviews())
    if (viewTreeContains(*sub, address)) return true;
  return false;
}

}  // namespace

std::shared_ptr<Window> Application::windowForViewAddress(const void* address) const {
  if (!address) return nullptr;
  for (auto& window : windows())
    if (auto content = window->contentView(); content && viewTreeContains(*content, address)) return window;
  return nullptr;
}

}  // namespace ui
