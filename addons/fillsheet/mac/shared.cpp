#include "addons/fillsheet/mac/shared.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>

#include "common/text/utf16.hpp"
#include "platform/dispatch/main_queue.hpp"
#include "platform/ui/graphics_context.hpp"
#include "platform/ui/screen.hpp"
#include "platform/ui/symbols.hpp"
#include "platform/ui/visual_effect.hpp"

namespace fillsheet {

void AFPressGuard::arm() { armedAt_ = dispatch::MainQueue::main().now(); }

bool AFPressGuard::elapsed() const { return dispatch::MainQueue::main().now() - armedAt_ >= kSeconds; }

// PanelEvent

PanelEvent PanelEvent::withId(std::string type, std::optional<std::u16string> id) {
  PanelEvent e{std::move(type), {}};
  if (id)
    e.fields.emplace_back("id", std::move(*id));
  else
    e.fields.emplace_back("id", nullptr);
  return e;
}

// EventSink

EventSink::EventSink(std::unique_ptr<Channel> channel) : channel_(std::move(channel)) {}

EventSink::~EventSink() {
  if (!released_) Cancel();
}

void EventSink::Send(PanelEvent event) {
  if (released_) return;
  // A refused event is destroyed by the channel on the spot.
  channel_->queue(std::make_unique<Queued>(Queued{std::move(event), cancelled_}));
}

void EventSink::Cancel() {
  if (released_) return;
  released_ = true;
  *cancelled_ = true;
  channel_->release();
}

void EventSink::Finish() {
  if (released_) return;
  released_ = true;
  channel_->release();
}

// AFPanel

AFPanel::AFPanel() : ui::Panel({0, 0, 100, 100}, ui::Window::nonactivatingPanel) {}

std::shared_ptr<AFPanel> AFPanel::panelAllowingKey(bool allowsKey) {
  auto panel = std::make_shared<AFPanel>();
  panel->setContentView(std::make_shared<ui::View>(ui::Rect{0, 0, 100, 100}));
  panel->allowsKey_ = allowsKey;
  panel->setOpaque(false);
  panel->setBackgroundColor(ui::Color::clear());
  panel->setHasShadow(true);
  panel->setHidesOnDeactivate(false);
  panel->setFloatingPanel(false);
  panel->setMovable(false);
  panel->setRestorable(false);
  panel->setExcludedFromWindowsMenu(true);
  panel->setCollectionBehavior(ui::collectionTransient | ui::collectionIgnoresCycle |
                               ui::collectionFullScreenAuxiliary);
  return panel;
}

bool AFPanel::doCommand(const std::string& selector) {
  if (selector != "cancelOperation:") return ui::Panel::doCommand(selector);
  // Never forwarded: Escape in a panel must not reach the browser window.
  if (onEscape_) {
    auto onEscape = onEscape_;  // the call may clear it
    onEscape();
  }
  return true;
}

// AFPanelHost

std::vector<std::shared_ptr<AFPanelHost>>& FloatingHosts() {
  static std::once_flag once;
  static std::vector<std::shared_ptr<AFPanelHost>>* hosts;
  std::call_once(once, [] { hosts = new std::vector<std::shared_ptr<AFPanelHost>>(); });
  return *hosts;
}

AFPanelHost::AFPanelHost(const std::shared_ptr<ui::Window>& parent, std::shared_ptr<AFPanel> panel,
                         std::shared_ptr<EventSink> sink)
    : panel_(std::move(panel)), parent_(parent), sink_(std::move(sink)) {}

AFPanelHost::~AFPanelHost() { tearDown(); }

void AFPanelHost::attachFloating(bool floating) {
  auto parent = parent_.lock();
  if (!parent || parent->isClosed()) return;
  floating_ = floating;
  panel_->setLevel(parent->level());
  if (floating) {
    FloatingHosts().push_back(shared_from_this());
    StackFloatingPanels(parent);
  }
  auto& center = ui::NotificationCenter::defaultCenter();
  std::weak_ptr<AFPanelHost> weak = shared_from_this();
  observers_.push_back(center.addObserver(ui::Window::willCloseNotification, parent.get(), [weak] {
    if (auto host = weak.lock()) host->parentClosed();
  }));
  if (floating)
    observers_.push_back(center.addObserver(ui::Window::didResizeNotification, parent.get(), [weak] {
      if (auto host = weak.lock()) host->restack();
    }));
  parent->addChildWindow(panel_, ui::WindowOrdering::above);
}

void AFPanelHost::restack() {
  if (floating_) StackFloatingPanels(parent_.lock());
}

void AFPanelHost::parentClosed() { closeItself(); }

void AFPanelHost::windowWillClose(ui::Window&) { closeItself(); }

void AFPanelHost::closeItself() {
  if (closed_) return;
  auto self = shared_from_this();  // leaving the registry may drop the last other reference
  sendClosedEvent();
  sink_->Finish();
  tearDown();
  closedItself();
}

void AFPanelHost::close() {
  if (closed_) return;
  auto self = weak_from_this().lock();  // none while being destroyed
  sink_->Cancel();
  tearDown();
}

void AFPanelHost::tearDown() {
  if (closed_) return;
  closed_ = true;
  auto& center = ui::NotificationCenter::defaultCenter();
  for (auto token : observers_) center.removeObserver(token);
  observers_.clear();
  bool wasKey = panel_->isKeyWindow();
  panel_->setDelegate({});
  panel_->setOnEscape(nullptr);
  auto parent = parent_.lock();
  if (parent) parent->removeChildWindow(panel_);
  panel_->orderOut();
  panel_->close();
  // Leaving the floating list may drop the last reference: kept until the
  // end of the tear-down.
  std::shared_ptr<AFPanelHost> keep;
  if (floating_) {
    auto& hosts = FloatingHosts();
    if (auto it = std::find_if(hosts.begin(), hosts.end(), [this](auto& h) { return h.get() == this; });
        it != hosts.end()) {
      keep = std::move(*it);
      hosts.erase(it);
    }
    StackFloatingPanels(parent);
  }
  if (wasKey && parent && parent->isVisible()) parent->makeKeyWindow();
  // The panel outlives the event that closed it (a click on one of its views).
  dispatch::postToMain([panel = panel_] {});
}

void StackFloatingPanels(const std::shared_ptr<ui::Window>& parent) {
  if (!parent) return;
  ui::Rect c = parent->frame();
  ui::Rect v = VisibleFrameFor(c, parent.get());
  double ax = c.maxX() - 12, ay = c.maxY() - 12;
  if (!v.isEmpty()) {
    ax = std::min(c.maxX(), v.maxX()) - 12;
    ay = std::min(c.maxY(), v.maxY()) - 12;
  }
  double cursor = ay;
  for (auto& host : FloatingHosts()) {
    if (host->parent() != parent) continue;
    ui::Size size = host->panel()->frame().size;
    double x = ax - size.width, y = cursor - size.height;
    if (!v.isEmpty()) {
      x = std::max(x, v.minX() + 12);
      y = std::max(y, v.minY() + 12);
    }
    host->panel()->setFrameOrigin({x, y});
    host->panel()->invalidateShadow();
    cursor -= size.height + 8;
  }
}

// Placement

ui::Rect VisibleFrameFor(ui::Rect r, const ui::Window* window) {
  r.size.width = std::max(r.size.width, 1.0);
  r.size.height = std::max(r.size.height, 1.0);
  auto screens = ui::Screen::screens();
  const ui::Screen* best = nullptr;
  double bestArea = 0;
  for (const auto& s : screens) {
    ui::Rect i = s.frame.intersection(r);
    double area = i.width() * i.height();
    if (area > bestArea) best = &s, bestArea = area;
  }
  if (best) return best->visibleFrame;
  if (window)
    if (auto s = ui::Screen::screenFor(*window)) return s->visibleFrame;
  if (auto s = ui::Screen::mainScreen()) return s->visibleFrame;
  return {};
}

ui::Rect AnchorInScreen(const ui::Window* window, const ui::Rect& a) {
  ui::Rect c = window ? window->frame() : ui::Rect{};
  return {c.origin.x + a.origin.x, c.maxY() - (a.origin.y + a.size.height), a.size.width, a.size.height};
}

// Background

bool UsesGlass() {
  const ui::ViewClass* glass = ui::classNamed("NSGlassEffectView");
  return glass && glass->instancesRespondTo("setContentView:") && glass->instancesRespondTo("setCornerRadius:");
}

double DropdownCornerRadius() { return UsesGlass() ? 14 : 10; }
double FloatingCornerRadius() { return UsesGlass() ? 20 : 12; }

void InstallBackground(ui::Panel& panel, const std::shared_ptr<ui::View>& content, double r) {
  ui::Rect bounds{0, 0, panel.frame().size.width, panel.frame().size.height};
  auto sizable = ui::viewWidthSizable | ui::viewHeightSizable;
  content->setFrame(bounds);
  content->setAutoresizingMask(sizable);
  content->setWantsLayer(true);
  content->layer()->setCornerRadius(r);
  content->layer()->setMasksToBounds(true);
  if (UsesGlass()) {
    const ui::ViewClass* glassClass = ui::classNamed("NSGlassEffectView");
    auto glass = glassClass->make(bounds);
    glass->setAutoresizingMask(sizable);
    glassClass->setValueForKey(*glass, "cornerRadius", r);
    glassClass->setValueForKey(*glass, "contentView", content);
    auto container = std::make_shared<ui::View>(bounds);
    container->setAutoresizingMask(sizable);
    container->setWantsLayer(true);
    container->layer()->setCornerRadius(r);
    container->layer()->setMasksToBounds(true);
    container->addSubview(glass);
    panel.setContentView(container);
    return;
  }
  auto effect = std::make_shared<ui::VisualEffectView>(bounds);
  effect->setAutoresizingMask(sizable);
  effect->setMaterial(ui::VisualEffectMaterial::menu);
  effect->setBlendingMode(ui::VisualEffectBlendingMode::behindWindow);
  effect->setState(ui::VisualEffectState::active);
  effect->setMaskImage(RoundedMask(r));
  effect->addSubview(content);
  panel.setContentView(effect);
}

ui::ImagePtr RoundedMask(double r) {
  double side = 2 * r + 1;
  auto image = ui::drawImage({side, side}, 2, false, [&](ui::GraphicsContext& g) {
    g.fill(ui::Path::roundedRect({0, 0, side, side}, r, r), ui::Rgba{0, 0, 0, 1});
  });
  image->setCapInsets({r, r, r, r});
  image->setResizingMode(0);
  return image;
}

// Icons

ui::ImagePtr SymbolImage(const char* name, double pointSize, std::string description) {
  auto image = ui::systemSymbolImage(name, description);
  if (!image) image = ui::systemSymbolImage("key.fill", std::move(description));
  return ui::withSymbolConfiguration(image, pointSize, ui::FontWeight::regular);
}

ui::ImagePtr ImageForIcon(Icon icon, double s) {
  switch (icon) {
    case Icon::none: return nullptr;
    case Icon::key: return SymbolImage("key.fill", s);
    case Icon::passkey: return SymbolImage("touchid", s);
    case Icon::securityKey: return SymbolImage("key.card.fill", s);
    case Icon::newPassword: return SymbolImage("wand.and.stars", s);
    case Icon::person: return SymbolImage("person.crop.circle", s);
    case Icon::location: return SymbolImage("mappin.and.ellipse", s);
    case Icon::creditcard: return SymbolImage("creditcard.fill", s);
    case Icon::settings: return SymbolImage("gearshape", s);
    case Icon::passwordsApp: {
      constexpr const char* kPasswords = "/System/Applications/Passwords.app";
      std::error_code ec;
      if (std::filesystem::exists(kPasswords, ec))
        if (auto icon = ui::Application::shared().iconForFile(kPasswords)) return icon;
      return SymbolImage("key.fill", s);
    }
    case Icon::thisApp: return ui::Application::shared().applicationIconImage();
  }
  return nullptr;
}

// Text

std::string ToUtf8(const std::u16string& text) { return utf16::to_utf8(text); }

std::shared_ptr<ui::TextField> SingleLineLabel(const std::optional<std::u16string>& text, const ui::Font& font,
                                               const ui::Color& color) {
  auto label = ui::TextField::labelWithString(text ? ToUtf8(*text) : std::string());
  label->setEditable(false);
  label->setFont(font);
  label->setTextColor(color);
  label->setLineBreakMode(ui::LineBreakMode::truncatingTail);
  label->setMaximumNumberOfLines(1);
  return label;
}

std::shared_ptr<ui::TextField> WrappingLabel(const std::optional<std::u16string>& text, const ui::Font& font,
                                             const ui::Color& color, int maximumLines) {
  auto label = ui::TextField::wrappingLabelWithString(text ? ToUtf8(*text) : std::string());
  label->setFont(font);
  label->setTextColor(color);
  label->setSelectable(false);
  label->setMaximumNumberOfLines(maximumLines);
  label->setLineBreakMode(ui::LineBreakMode::wordWrapping);
  return label;
}

double TextWidth(const ui::TextField& control, double widthLimit, double heightLimit) {
  ui::Size s = control.cellSize(widthLimit, heightLimit);
  if (!std::isfinite(s.width) || !std::isfinite(s.height)) return 0;
  return std::ceil(s.width);
}

double TextHeight(const ui::TextField& control, double width) {
  ui::Size s = control.fittingSize(width);
  if (!std::isfinite(s.height)) return 0;
  return std::ceil(s.height);
}

double TextHeight(const ui::Button& control, double width) {
  ui::Size s = control.fittingSize(width);
  if (!std::isfinite(s.height)) return 0;
  return std::ceil(s.height);
}

bool SameText(const std::optional<std::u16string>& a, const std::optional<std::u16string>& b) {
  if (a && b) return *a == *b;
  return !a && !b;
}

// Spinner and accessibility

std::shared_ptr<ui::ProgressIndicator> SmallSpinner(const std::string& label) {
  auto spinner = std::make_shared<ui::ProgressIndicator>(ui::Rect{0, 0, 16, 16});
  spinner->setStyle(ui::ProgressIndicatorStyle::spinning);
  spinner->setControlSize(ui::ControlSize::small);
  spinner->setDisplayedWhenStopped(false);
  spinner->setAccessibilityLabel(label);
  spinner->stopAnimation();
  return spinner;
}

// The platform keeps a control's label on its cell; here the control is its cell.
void SetAccessibilityLabel(ui::View& control, const std::string& label) { control.setAccessibilityLabel(label); }

void Announce(const std::string& text) {
  if (text.empty()) return;
  ui::Application::shared().postAccessibilityAnnouncement(text, ui::Application::announcementPriorityHigh);
}

}  // namespace fillsheet

#include "addons/fillsheet/mac/addon.hpp"
#include "platform/ui/text_layout.hpp"

namespace fillsheet {

std::u16string DisplayString(std::u16string text) {
  if (text.size() <= kMaxDisplayUnits) return text;
  text.resize(ui::composedCharacterStart(text, kMaxDisplayUnits));
  return text;
}

}  // namespace fillsheet
