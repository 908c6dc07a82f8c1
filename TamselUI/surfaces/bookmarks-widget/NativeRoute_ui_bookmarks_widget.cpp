#include "TamselUI/surfaces/bookmarks-widget/NativeRoute_ui_bookmarks_widget.hpp"

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cmath>
#include <utility>

#include "TamselUI/kit/NativeIcons.hpp"
#include "TamselUI/kit/NativePalette.hpp"
#include "TamselUI/kit/controls/NativeScale.hpp"
#include "TamselUI/kit/controls/NativeTextDrawing.hpp"
#include "platform/ui/animation.hpp"
#include "platform/ui/event.hpp"
#include "platform/ui/graphics_context.hpp"
#include "platform/ui/layer.hpp"
#include "platform/ui/window.hpp"

namespace tamsel_ui {

namespace {

std::string lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// ---- the row -----------------------------------------------------------------

void NativeBookmarkRow::mouseDown(const ui::Event& event) {
  assert(dispatch::isMainThread());
  if (event.modifierFlags & ui::modifierControl) {
    if (onContext) onContext();
    return;
  }
  pressed_ = event.locationInWindow;
  if (auto w = window()) {
    auto owner = keyboardOwner.lock();
    w->makeFirstResponder(owner);
  }
}

void NativeBookmarkRow::mouseUp(const ui::Event& event) {
  assert(dispatch::isMainThread());
  bool inside = pressed_ && bounds().contains(convertPointFrom(event.locationInWindow, nullptr));
  pressed_.reset();
  if (inside && onOpen) onOpen(event);
}

void NativeBookmarkRow::otherMouseUp(const ui::Event& event) {
  assert(dispatch::isMainThread());
  if (event.buttonNumber == 2 && onOpen) onOpen(event);
}

void NativeBookmarkRow::rightMouseDown(const ui::Event&) {
  assert(dispatch::isMainThread());
  if (onContext) onContext();
}

void NativeBookmarkRow::mouseExited(const ui::Event& event) {
  NativeMenuRow::mouseExited(event);
  if (onExit) onExit();
}

void NativeBookmarkRow::mouseDragged(const ui::Event& event) {
  assert(dispatch::isMainThread());
  if (!pressed_) return;
  double dx = event.locationInWindow.x - pressed_->x, dy = event.locationInWindow.y - pressed_->y;
  if (std::hypot(dx, dy) < kDragDistance) return;
  if (!dragPayload) return;
  auto record = dragPayload();
  if (!record) return;
  auto item = BookmarksWidgetState::dragItem(*record);
  if (!item) return;
  // The release that ends the drag must not open the item.
  pressed_.reset();
  std::shared_ptr<ui::DraggingSource> source(sharedView(), static_cast<ui::DraggingSource*>(this));
  session_ = beginDraggingSession({ui::DraggingItem{item, bounds(), dragImage()}}, event, source);
}

ui::ImagePtr NativeBookmarkRow::dragImage() const {
  auto w = window();
  double scale = w ? w->backingScaleFactor() : 1;
  const double width = bounds().width();
  ui::ImagePtr picture;
  performWithEffectiveAppearance([&] {
    picture = ui::drawImage(bounds().size, scale, false, [&](ui::GraphicsContext& context) {
      ui::CurrentContextScope current(&context);
      if (const auto& image = rowImage()) context.drawImage(*image, {12, 6, 16, 16});
      drawNativeText(label(), {36, 4, std::max(width - 44, 0.0), 20}, ui::Font::systemFont(12), tamselForeground());
    });
  });
  return picture;
}

// ---- the list ----------------------------------------------------------------

NativeBookmarkList::NativeBookmarkList(ui::Rect frame) : NativeFlippedView(frame) {
  setWantsLayer(true);
  registerForDraggedTypes({ui::pasteboardType::string, BookmarksWidgetState::kDragType});
}

uint32_t NativeBookmarkList::draggingEntered(const ui::DraggingInfo& info) {
  assert(dispatch::isMainThread());
  if (!readDrag || !info.pasteboard) return ui::dragOperationNone;
  auto record = readDrag(*info.pasteboard);
  if (!record) return ui::dragOperationNone;
  if (onDragMove) onDragMove(*record, convertPointFrom(info.locationInWindow, nullptr));
  autoscroll(ui::Event::mouse(ui::EventType::leftMouseDragged, info.locationInWindow, window()));
  return ui::dragOperationMove;
}

bool NativeBookmarkList::performDragOperation(const ui::DraggingInfo& info) {
  assert(dispatch::isMainThread());
  if (!readDrag || !info.pasteboard) return false;
  auto record = readDrag(*info.pasteboard);
  if (!record || !onDrop) return false;
  return onDrop(*record, convertPointFrom(info.locationInWindow, nullptr));
}

void NativeBookmarkList::showDropLine() {
  const auto& host = layer();
  if (!host) return;
  const bool reduceMotion = ui::Application::shared().accessibilityDisplayShouldReduceMotion();
  if (dropLine && !lines_.count(*dropLine)) {
    ui::TransactionScope quiet(true);
    auto line = ui::Layer::make();
    line->setBackgroundColor(ui::Rgba{59 / 255.0, 130 / 255.0, 246 / 255.0, 1});
    line->setCornerRadius(1);
    line->setOpacity(0);
    double y = host->contentsAreFlipped() ? *dropLine : bounds().height() - *dropLine;
    line->setFrame({12, y - 1, bounds().width() - 24, 2});
    host->addSublayer(line);
    lines_[*dropLine] = line;
  }
  ui::Transaction::begin();
  ui::Transaction::setDisableActions(reduceMotion);
  ui::Transaction::setAnimationDuration(kLineFadeSeconds);
  ui::Transaction::setAnimationTimingFunction(nativeStandardCurve());
  std::weak_ptr<NativeBookmarkList> weak = std::static_pointer_cast<NativeBookmarkList>(sharedView());
  for (const auto& [y, line] : lines_) {
    if (dropLine == y) {
      line->setOpacity(1);
      continue;
    }
    line->setOpacity(0);
    std::weak_ptr<ui::Layer> weakLine = line;
    // Discarded once faded, unless the drag came back to it meanwhile.
    dispatch::MainQueue::main()
        .postAfter(reduceMotion ? 0 : kLineRemoveSeconds,
                   [weak, weakLine, y = y] {
                     auto self = weak.lock();
                     auto line = weakLine.lock();
                     if (!self || !line) return;
                     auto it = self->lines_.find(y);
                     if (it == self->lines_.end() || it->second != line || self->dropLine == y) return;
                     line->removeFromSuperlayer();
                     self->lines_.erase(it);
                   })
        .release();
  }
  ui::Transaction::commit();
}

// ---- the surface ---------------------------------------------------------------

NativeRoute_ui_bookmarks_widget::NativeRoute_ui_bookmarks_widget(std::shared_ptr<NativeBridge> bridge)
    : NativeModelSurface(bridge),
      empty_(NativeMenuRow::make("Empty folder", std::nullopt, nullptr, [] {})),
      state_(BookmarksWidgetState::make(bridge)) {
  drawFrom(state_);
  setAccessibilityLabel("Bookmarks");
  panel_->setCornerRadius(12);
  scroll_->setDrawsBackground(false);
  scroll_->setHasBorder(false);
  scroll_->setScrollerStyle(ui::ScrollerStyle::overlay);
  scroll_->setAutohidesScrollers(true);
  scroll_->setAutomaticallyAdjustsContentInsets(false);
  empty_->setEnabled(false);
  empty_->setDimsWhenDisabled(false);
  empty_->setTextInset(12);
  empty_->setTextSize(12);
}

std::weak_ptr<NativeRoute_ui_bookmarks_widget> NativeRoute_ui_bookmarks_widget::weakSelf() {
  return std::static_pointer_cast<NativeRoute_ui_bookmarks_widget>(sharedView());
}

void NativeRoute_ui_bookmarks_widget::loadView() {
  content_->addSubview(empty_);
  scroll_->setDocumentView(content_);
  panel_->addSubview(scroll_);
  addSubview(panel_);
  auto weak = weakSelf();
  content_->readDrag = [weak](const ui::Pasteboard& pasteboard) -> std::optional<NativeBookmarkDragData> {
    auto self = weak.lock();
    return self ? self->state_->readDrag(pasteboard) : std::nullopt;
  };
  content_->onDragMove = [weak](const NativeBookmarkDragData& record, ui::Point point) {
    auto self = weak.lock();
    if (!self) return;
    self->state_->cancelHover();
    auto target = self->target(point);
    if (!target) return;
    auto before = self->content_->dropLine;
    self->content_->dropLine = target->line;
    if (before != target->line) self->content_->showDropLine();
    for (const auto& [id, row] : self->rowViews_)
      row->setMenuHighlighted(target->highlight == id && id != record.bookmarkId);
  };
  content_->onDrop = [weak](const NativeBookmarkDragData& record, ui::Point point) {
    auto self = weak.lock();
    if (!self) return false;
    auto target = self->target(point);
    bool accepted = target && target->folder != record.bookmarkId && target->before != record.bookmarkId;
    if (accepted) self->state_->move(record, target->folder, target->before);
    self->clearDrop();
    return accepted;
  };
  content_->onDragExit = [weak] {
    if (auto self = weak.lock()) self->clearDrop();
  };
}

void NativeRoute_ui_bookmarks_widget::observe(std::vector<dispatch::Cancellable>& observations) {
  // Scrolls the surface makes itself (updates, restores) neither close
  // sub-folders nor ask for icons.
  observations.push_back(scroll_->contentView()->observeBoundsChange([weak = weakSelf()] {
    auto self = weak.lock();
    if (!self || self->updating_) return;
    self->state_->close(false);
    self->loadVisibleIcons();
  }));
}

void NativeRoute_ui_bookmarks_widget::layout() {
  assert(dispatch::isMainThread());
  NativeMenuSurface::layout();
  if (active()) update();
}

ui::Rect NativeRoute_ui_bookmarks_widget::anchorOf(const ui::View& row) const {
  return row.convertRectTo(row.bounds(), this);
}

void NativeRoute_ui_bookmarks_widget::update() {
  updating_ = true;
  const auto& shown = state_->folder.get();
  if (!shown) {
    panel_->setHidden(true);
    updating_ = false;
    return;
  }
  panel_->setHidden(false);
  std::set<std::string> ids;
  for (const auto& item : shown->items) ids.insert(item.id);
  std::erase_if(rowViews_, [&](const auto& entry) {
    if (ids.count(entry.first)) return false;
    entry.second->removeFromSuperview();
    return true;
  });
  if (selectedID_ && !ids.count(*selectedID_)) selectedID_.reset();

  const double W = std::max(bounds().width() - 20, 1.0);
  const double H = static_cast<double>(std::max<std::size_t>(shown->items.size(), 1)) * kRowHeight + 10;
  panel_->setFrame({10, 8, W, std::min(std::max(bounds().height() - 20, 1.0), H)});
  scroll_->setFrame(panel_->bounds().insetBy(1, 1));
  content_->setFrame({content_->frame().origin, {W - 2, H - 2}});
  scroll_->setHasVerticalScroller(content_->bounds().height() > scroll_->contentSize().height);
  empty_->setHidden(!shown->items.empty());
  empty_->setFrame({4, 4, W - 10, kRowHeight});

  auto weak = weakSelf();
  const auto& icons = state_->icons().images.get();
  std::vector<std::shared_ptr<NativeMenuRow>> rows;
  for (std::size_t i = 0; i < shown->items.size(); ++i) {
    const auto& item = shown->items[i];
    auto& row = rowViews_[item.id];
    if (!row) {
      row = NativeMenuRow::make<NativeBookmarkRow>(item.name, std::nullopt, nullptr, [] {});
      content_->addSubview(row);
    }
    row->setFrame({4, static_cast<double>(i) * kRowHeight + 4, W - 10, kRowHeight});
    row->setLabel(item.name);
    row->setTextSize(12);
    row->setTextInset(36);
    row->setIconInset(12);
    row->setIconSize(16);
    const bool isFolder = item.type == "folder";
    ui::ImagePtr image;
    if (isFolder) {
      image = NativeIcons::image("folder-filled");
    } else if (item.url) {
      if (auto it = icons.find(*item.url); it != icons.end()) image = it->second;
    }
    row->setRowImage(image ? image : NativeIcons::image("world"));
    row->setAccessory(isFolder ? NativeMenuRow::Accessory::submenu() : NativeMenuRow::Accessory::none());
    row->setToolTip(item.url.value_or(item.name));
    row->setMenuHighlighted(selectedID_ == item.id || shown->expandedFolderId == item.id);
    std::weak_ptr<NativeBookmarkRow> weakRow = row;
    const std::string id = item.id;
    row->setOnHover([weak, weakRow, id] {
      auto self = weak.lock();
      auto row = weakRow.lock();
      if (!self || !row) return;
      self->select(id, false);
      self->state_->hover(id, self->anchorOf(*row));
    });
    row->onExit = [weak] {
      if (auto self = weak.lock()) self->state_->cancelHover();
    };
    row->onOpen = [weak, weakRow, id](const ui::Event& event) {
      auto self = weak.lock();
      auto row = weakRow.lock();
      if (!self || !row) return;
      bool background = (event.modifierFlags & (ui::modifierCommand | ui::modifierControl)) ||
                        (event.type == ui::EventType::otherMouseUp && event.buttonNumber == 2);
      self->state_->open(id, self->anchorOf(*row), background);
    };
    row->setOnActivate([weak, weakRow, id] {
      auto self = weak.lock();
      auto row = weakRow.lock();
      if (self && row) self->state_->open(id, self->anchorOf(*row), false);
    });
    row->onContext = [weak, weakRow, id] {
      auto self = weak.lock();
      auto row = weakRow.lock();
      if (self && row) self->state_->contextMenu(id, self->anchorOf(*row));
    };
    row->dragPayload = [weak, id]() -> std::optional<NativeBookmarkDragData> {
      auto self = weak.lock();
      if (!self) return std::nullopt;
      self->state_->cancelHover();
      return self->state_->dragPayload(id);
    };
    row->keyboardOwner = weak;
    row->setNeedsLayout(true);
    row->setNeedsDisplay(true);
    rows.push_back(row);
  }
  setRows(std::move(rows));

  // Keeps the host's sub-folder popover attached to its row when rows move.
  std::optional<std::pair<std::string, ui::Rect>> anchor;
  if (shown->expandedFolderId)
    if (auto it = rowViews_.find(*shown->expandedFolderId); it != rowViews_.end())
      anchor.emplace(it->first, anchorOf(*it->second));
  if (anchor) {
    if (submenuAnchor_ != anchor) {
      submenuAnchor_ = anchor;
      state_->openFolder(anchor->first, anchor->second, false);
    }
  } else {
    submenuAnchor_.reset();
  }
  loadVisibleIcons();
  updating_ = false;
}

void NativeRoute_ui_bookmarks_widget::loadVisibleIcons() {
  const auto& clip = scroll_->contentView();
  ui::Rect visible = content_->convertRectFrom(clip->bounds(), clip.get());
  std::set<std::string> ids;
  for (const auto& [id, row] : rowViews_)
    if (row->frame().intersects(visible)) ids.insert(id);
  state_->showIcons(ids);
}

void NativeRoute_ui_bookmarks_widget::restoreHighlights() {
  const auto& shown = state_->folder.get();
  std::optional<std::string> expanded = shown ? shown->expandedFolderId : std::nullopt;
  for (const auto& [id, row] : rowViews_) row->setMenuHighlighted(selectedID_ == id || expanded == id);
}

void NativeRoute_ui_bookmarks_widget::select(const std::string& id, bool scrollToRow) {
  selectedID_ = id;
  restoreHighlights();
  auto it = rowViews_.find(id);
  if (it == rowViews_.end()) return;
  if (scrollToRow) it->second->scrollRectToVisible(it->second->bounds());
  ui::Application::shared().postAccessibilityNotification(it->second, "AXFocusedUIElementChanged");
}

void NativeRoute_ui_bookmarks_widget::clearDrop() {
  bool shown = content_->dropLine.has_value();
  content_->dropLine.reset();
  if (shown) content_->showDropLine();
  restoreHighlights();
}

void NativeRoute_ui_bookmarks_widget::keyDown(const ui::Event& event) {
  assert(dispatch::isMainThread());
  namespace keys = ui::keys;
  const auto& shown = state_->folder.get();
  if (!shown) return;
  const auto& items = shown->items;
  std::optional<std::size_t> selected;
  if (selectedID_)
    for (std::size_t i = 0; i < items.size(); ++i)
      if (items[i].id == *selectedID_) {
        selected = i;
        break;
      }
  switch (event.keyCode) {
    case keys::returnKey:
    case keys::space:
    case keys::rightArrow: {
      if (!selected) return;
      const auto& item = items[*selected];
      auto it = rowViews_.find(item.id);
      if (it == rowViews_.end()) return;
      ui::Rect anchor = anchorOf(*it->second);
      if (event.keyCode == keys::rightArrow) {
        if (item.type == "folder") state_->openFolder(item.id, anchor, false);
        return;
      }
      state_->open(item.id, anchor, (event.modifierFlags & ui::modifierCommand) != 0);
      return;
    }
    case keys::escape:
    case keys::leftArrow: state_->close(true); return;
    case keys::downArrow:
    case keys::upArrow: {
      state_->cancelHover();
      if (items.empty()) return;
      const std::size_t n = items.size();
      std::size_t next;
      if (!selected)
        next = event.keyCode == keys::downArrow ? 0 : n - 1;
      else
        next = event.keyCode == keys::downArrow ? (*selected + 1) % n : (*selected + n - 1) % n;
      select(items[next].id, true);
      return;
    }
    default: break;
  }
  if ((event.modifierFlags & (ui::modifierCommand | ui::modifierControl)) || event.characters.empty())
    return NativeMenuSurface::keyDown(event);
  const double now = dispatch::MainQueue::main().now();
  if (now - searchAt_ > kTypeSelectSeconds) search_.clear();
  search_ += lowered(event.characters);
  searchAt_ = now;
  for (const auto& item : items)
    if (lowered(item.name).starts_with(search_)) return select(item.id, true);
}

NativeValue NativeRoute_ui_bookmarks_widget::reloadState() const {
  const auto& shown = state_->folder.get();
  return NativeObject{{"folder", shown ? NativeValue(shown->folderId) : NativeValue()},
                      {"selected", selectedID_ ? NativeValue(*selectedID_) : NativeValue()},
                      {"scroll", scroll_->contentView()->bounds().minY()}};
}

void NativeRoute_ui_bookmarks_widget::restoreReloadState(const NativeValue& saved) {
  const auto& shown = state_->folder.get();
  std::optional<std::string> current = shown ? std::optional<std::string>(shown->folderId) : std::nullopt;
  if (saved["folder"].string() != current) return;
  selectedID_ = saved["selected"].string();
  update();
  double y = saved["scroll"].number().value_or(0);
  if (!(y > 0)) y = 0;
  updating_ = true;
  scroll_->contentView()->scrollToPoint({0, y});
  updating_ = false;
  loadVisibleIcons();
}

std::optional<NativeRoute_ui_bookmarks_widget::DropTarget> NativeRoute_ui_bookmarks_widget::target(
    ui::Point point) const {
  const auto& shown = state_->folder.get();
  if (!shown) return std::nullopt;
  const auto& items = shown->items;
  auto rowOf = [&](const std::string& id) -> const NativeBookmarkRow* {
    auto it = rowViews_.find(id);
    return it == rowViews_.end() ? nullptr : it->second.get();
  };
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto* row = rowOf(items[i].id);
    if (!row || !row->frame().contains(point)) continue;
    const double y = point.y - row->frame().minY(), h = row->frame().height();
    if (items[i].type == "folder" && h / 3 <= y && y <= 2 * h / 3)
      return DropTarget{items[i].id, std::nullopt, std::nullopt, items[i].id};
    if (y < h * 0.5) return DropTarget{shown->folderId, items[i].id, row->frame().minY(), std::nullopt};
    std::optional<std::string> after;
    if (i + 1 < items.size()) after = items[i + 1].id;
    return DropTarget{shown->folderId, after, row->frame().maxY(), std::nullopt};
  }
  if (!items.empty())
    if (const auto* first = rowOf(items.front().id); first && first->frame().minY() > point.y)
      return DropTarget{shown->folderId, items.front().id, first->frame().minY(), std::nullopt};
  double line = 4;
  if (!items.empty())
    if (const auto* last = rowOf(items.back().id)) line = last->frame().maxY();
  return DropTarget{shown->folderId, std::nullopt, line, std::nullopt};
}

}  // namespace tamsel_ui
