#include "platform/ui/pasteboard.hpp"

#include "platform/ui/pasteboard_x11.hpp"

#include <algorithm>
#include <utility>

#include "platform/ui/view.hpp"
#include "platform/ui/window.hpp"

namespace ui {

void PasteboardItem::setString(std::string value, const std::string& type) {
  if (!values_.count(type)) order_.push_back(type);
  values_[type] = std::move(value);
}

std::optional<std::string> PasteboardItem::string(const std::string& type) const {
  auto it = values_.find(type);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

Pasteboard& Pasteboard::general() {
  static auto* board = [] {
    auto* b = new Pasteboard();
    b->backend_ = openX11Clipboard();
    return b;
  }();
  return *board;
}

std::shared_ptr<Pasteboard> Pasteboard::withUniqueName() { return std::make_shared<Pasteboard>(); }

long Pasteboard::changeCount() const {
  if (backend_) return backend_->changeCount();
  std::lock_guard lock(mutex_);
  return changeCount_;
}

Pasteboard::Items Pasteboard::pasteboardItems() const {
  bool complete = true;
  return pasteboardItems(ReadLimits{}, complete);
}

Pasteboard::Items Pasteboard::pasteboardItems(const ReadLimits& limits, bool& complete) const {
  complete = true;
  if (backend_) return backend_->readItems(limits, complete);
  std::lock_guard lock(mutex_);
  return items_;
}

long Pasteboard::clearContents() {
  if (backend_) return backend_->clearContents();
  std::lock_guard lock(mutex_);
  items_.clear();
  return ++changeCount_;
}

void Pasteboard::refuseNextWrite() {
  std::lock_guard lock(mutex_);
  refuseNextWrite_ = true;
}

bool Pasteboard::writeObjects(std::vector<std::shared_ptr<PasteboardItem>> items) {
  {
    std::lock_guard lock(mutex_);
    if (std::exchange(refuseNextWrite_, false)) return false;
  }
  std::erase(items, nullptr);
  if (backend_) return backend_->writeObjects(items);
  std::lock_guard lock(mutex_);
  for (auto& i : items) items_.push_back(std::move(i));
  ++changeCount_;
  return true;
}

bool Pasteboard::replaceContents(std::vector<std::shared_ptr<PasteboardItem>> items) {
  if (!backend_) {
    clearContents();
    return writeObjects(std::move(items));
  }
  bool refused = false;
  {
    std::lock_guard lock(mutex_);
    refused = std::exchange(refuseNextWrite_, false);
  }
  if (refused) {
    backend_->clearContents();
    return false;
  }
  std::erase(items, nullptr);
  return backend_->replaceContents(items);
}

bool Pasteboard::keepBeyondProcess(const Items& written) { return backend_ && backend_->keepBeyondProcess(written); }

// The in-process store ends with the process, the copy beneath with it:
// there is nothing to keep beyond it.
bool Pasteboard::keepIfProcessEnds(const Items& beneath) { return !backend_ || backend_->keepIfProcessEnds(beneath); }

void Pasteboard::stopKeepingIfProcessEnds() {
  if (backend_) backend_->stopKeepingIfProcessEnds();
}

std::optional<std::string> Pasteboard::string(const std::string& type) const {
  auto items = pasteboardItems();
  if (items.empty()) return std::nullopt;
  return items.front()->string(type);
}

std::vector<std::string> Pasteboard::types() const {
  std::vector<std::string> out;
  for (auto& item : pasteboardItems())
    for (auto& t : item->types())
      if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  return out;
}

bool Pasteboard::hasAnyType(const std::vector<std::string>& wanted) const {
  auto have = types();
  return std::any_of(wanted.begin(), wanted.end(),
                     [&](const std::string& t) { return std::find(have.begin(), have.end(), t) != have.end(); });
}

DraggingSession::DraggingSession(std::vector<DraggingItem> items, std::weak_ptr<DraggingSource> source,
                                 std::shared_ptr<Window> window)
    : items_(std::move(items)), source_(std::move(source)), pasteboard_(Pasteboard::withUniqueName()), window_(window) {
  std::vector<std::shared_ptr<PasteboardItem>> written;
  for (auto& i : items_) written.push_back(i.item);
  pasteboard_->writeObjects(written);
}

DraggingInfo DraggingSession::info() const {
  DraggingInfo i;
  i.pasteboard = pasteboard_;
  i.locationInWindow = location_;
  i.source = source_;
  if (auto s = source_.lock()) {
    auto* self = const_cast<DraggingSession*>(this);
    // Over one of this application's windows the drag counts as inside it.
    i.sourceOperationMask = s->sourceOperationMask(*self, window_.expired());
  }
  return i;
}

void DraggingSession::moveTo(const std::shared_ptr<Window>& window, Point location) {
  if (finished_) return;
  window_ = window;
  location_ = location;
  std::shared_ptr<View> target;
  if (window && window->contentView()) {
    for (auto v = window->contentView()->hitTest(location); v; v = v->superview())
      if (!v->registeredDraggedTypes().empty() && pasteboard_->hasAnyType(v->registeredDraggedTypes())) {
        target = v;
        break;
      }
  }
  auto info = this->info();
  auto previous = destination_.lock();
  if (previous && previous != target) {
    previous->draggingExited(info);
    operation_ = dragOperationNone;
  }
  destination_ = target;
  if (!target) {
    operation_ = dragOperationNone;
    return;
  }
  uint32_t offered = previous == target ? target->draggingUpdated(info) : target->draggingEntered(info);
  operation_ = offered & info.sourceOperationMask;
}

uint32_t DraggingSession::drop() {
  if (finished_) return dragOperationNone;
  auto target = destination_.lock();
  uint32_t performed = dragOperationNone;
  if (target && operation_ != dragOperationNone) {
    auto info = this->info();
    if (target->prepareForDragOperation(info) && target->performDragOperation(info)) {
      performed = operation_;
      target->concludeDragOperation(info);
    }
  } else if (target) {
    target->draggingExited(info());
  }
  end(performed);
  return performed;
}

void DraggingSession::cancel() {
  if (finished_) return;
  if (auto target = destination_.lock()) target->draggingExited(info());
  end(dragOperationNone);
}

void DraggingSession::end(uint32_t operation) {
  finished_ = true;
  operation_ = operation;
  if (auto s = source_.lock()) {
    Point screen = location_;
    if (auto w = window_.lock()) screen = w->convertPointToScreen(location_);
    s->draggingSessionEnded(*this, screen, operation);
  }
}

}  // namespace ui
