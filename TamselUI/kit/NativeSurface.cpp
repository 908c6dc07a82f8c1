#include "TamselUI/kit/NativeSurface.hpp"

#include <algorithm>
#include <cmath>

#include "TamselUI/kit/controls/NativeMenuRow.hpp"
#include "platform/dispatch/main_queue.hpp"
#include "platform/ui/event.hpp"
#include "platform/ui/window.hpp"

namespace tamsel_ui {

NativeMenuSurface::NativeMenuSurface(std::shared_ptr<NativeBridge> bridge) : bridge_(std::move(bridge)) {
  setWantsLayer(true);
  setAccessibilityRole("AXGroup");
}

void NativeMenuSurface::present() {
  measuredSize_ = {};
  alignLayout();
  keyboardRow_.reset();
  for (const auto& row : rows_) row->resetPointerTracking();
  std::weak_ptr<ui::View> weak = sharedView();
  theme_ = bridge_->subscribe("ui.theme", bridge_->scope().windowId, [weak](const NativeValue& value) {
    auto self = weak.lock();
    if (!self) return;
    self->setAppearance(value["resolvedTheme"].string() == "dark" ? ui::Appearance::darkAqua()
                                                                  : ui::Appearance::aqua());
  });
  if (!observesPointerPresses()) return;
  auto weakSelf = std::weak_ptr<NativeMenuSurface>(std::static_pointer_cast<NativeMenuSurface>(sharedView()));
  uint64_t mask = ui::EventMask::of(ui::EventType::leftMouseDown) | ui::EventMask::of(ui::EventType::rightMouseDown);
  eventMonitor_ = ui::Application::shared().addLocalMonitor(mask, [weakSelf](const ui::Event& event) {
    auto self = weakSelf.lock();
    if (!self) return std::optional<ui::Event>(event);
    auto window = self->window();
    auto eventWindow = event.window.lock();
    if (window != eventWindow) return std::optional<ui::Event>(event);
    ui::Point at = self->convertPointFrom(event.locationInWindow, nullptr);
    for (const auto& sub : self->subviews()) {
      if (sub->isHidden() || !sub->frame().contains(at)) continue;
      self->interaction(NativeObject{{"kind", "press"}, {"x", at.x}, {"y", at.y}});
      break;
    }
    return std::optional<ui::Event>(event);  // reported, never consumed
  });
}

void NativeMenuSurface::dismiss() {
  theme_.cancel();
  eventMonitor_.cancel();
  keyboardRow_.reset();
  for (const auto& row : rows_) row->setMenuHighlighted(false);
}

void NativeMenuSurface::setAnchor(NativeAnchor anchor) {
  bool changed = !(anchor == anchor_);
  anchor_ = anchor;
  if (changed) alignLayout();
}

void NativeMenuSurface::reportSize(ui::Size size) {
  ui::Size rounded{std::ceil(size.width), std::ceil(size.height)};
  if (rounded == measuredSize_) return;
  measuredSize_ = rounded;
  alignLayout();
  bridge_->command("ui", "setComponentSize", {{"width", rounded.width}, {"height", rounded.height}});
}

// Content is laid out from (0, 0) in a box of the measured size; moving the
// bounds origin keeps that box on the anchored edges while the host's frame
// is not (yet) the reported size.
void NativeMenuSurface::alignLayout() {
  ui::Point target;
  if (measuredSize_.width != 0 || measuredSize_.height != 0) {
    target.x = anchor_.right ? measuredSize_.width - frame().size.width : 0;
    target.y = anchor_.bottom ? measuredSize_.height - frame().size.height : 0;
  }
  if (!(bounds().origin == target)) setBoundsOrigin(target);
}

void NativeMenuSurface::setFrameSize(ui::Size size) {
  NativeFlippedView::setFrameSize(size);
  alignLayout();
}

void NativeMenuSurface::interaction(NativeObject payload) {
  bridge_->command("ui", "nativeComponentInteraction", std::move(payload));
}

bool NativeMenuSurface::becomeFirstResponder() {
  interaction(NativeObject{{"kind", "focus"}});
  return true;
}

bool NativeMenuSurface::listed(const std::shared_ptr<NativeMenuRow>& row) const {
  return row && std::find(rows_.begin(), rows_.end(), row) != rows_.end();
}

void NativeMenuSurface::keyDown(const ui::Event& event) {
  namespace keys = ui::keys;
  auto row = keyboardRow();
  switch (event.keyCode) {
    case keys::returnKey:
    case keys::space:
      if (listed(row)) row->performClick();
      return;
    case keys::escape:
      if (onEscape_ && onEscape_()) return;
      interaction(NativeObject{{"kind", "dismiss"}});
      return;
    case keys::leftArrow:
      if (onEscape_) onEscape_();
      return;
    case keys::rightArrow:
      if (listed(row) && row->accessory().kind == NativeMenuRow::Accessory::Kind::submenu) row->performClick();
      return;
    case keys::downArrow: moveHighlight(true); return;
    case keys::upArrow: moveHighlight(false); return;
    default: NativeFlippedView::keyDown(event);
  }
}

// Hidden rows are candidates, disabled ones are not; the highlight wraps.
void NativeMenuSurface::moveHighlight(bool forward) {
  std::vector<std::shared_ptr<NativeMenuRow>> candidates;
  for (const auto& row : rows_)
    if (row->isEnabled()) candidates.push_back(row);
  if (candidates.empty()) return;
  size_t n = candidates.size();
  auto it = std::find(candidates.begin(), candidates.end(), keyboardRow());
  size_t next;
  if (it == candidates.end()) {
    next = forward ? 0 : n - 1;
  } else {
    size_t i = static_cast<size_t>(it - candidates.begin());
    next = forward ? (i + 1) % n : (i + n - 1) % n;
  }
  for (const auto& row : rows_) row->setMenuHighlighted(false);
  auto row = candidates[next];
  keyboardRow_ = row;
  row->setMenuHighlighted(true);
  row->scrollRectToVisible(row->bounds());
  ui::Application::shared().postAccessibilityNotification(row, "AXFocusedUIElementChanged");
}

std::shared_ptr<ui::View> NativeMenuSurface::hitTest(ui::Point point) {
  ui::Point local = convertPointFrom(point, superview().get());
  for (const auto& sub : subviews())
    if (!sub->isHidden() && sub->frame().contains(local)) return NativeFlippedView::hitTest(point);
  return nullptr;
}

}  // namespace tamsel_ui
