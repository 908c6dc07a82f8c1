#include "TamselUI/surfaces/bookmarks-widget/BookmarksWidgetState.hpp"

#include <algorithm>
#include <utility>

namespace tamsel_ui {

namespace {

NativeValue anchorValue(const ui::Rect& rect) {
  ui::Rect r = rect.standardized();
  return NativeObject{{"x", r.minX()}, {"y", r.minY()}, {"width", r.width()}, {"height", r.height()}};
}

}  // namespace

// ---- the model -------------------------------------------------------------

std::shared_ptr<BookmarksWidgetState> BookmarksWidgetState::make(std::shared_ptr<NativeBridge> bridge,
                                                                 dispatch::MainQueue& queue,
                                                                 dispatch::BackgroundPool& pool) {
  return std::make_shared<BookmarksWidgetState>(std::move(bridge), queue, pool);
}

BookmarksWidgetState::BookmarksWidgetState(std::shared_ptr<NativeBridge> bridge, dispatch::MainQueue& queue,
                                           dispatch::BackgroundPool& pool)
    : icons_(bridge, kRetainedIconBytes, queue, pool), bridge_(std::move(bridge)), queue_(queue) {}

BookmarksWidgetState::~BookmarksWidgetState() {
  if (faviconTask_) faviconTask_->cancel();
}

void BookmarksWidgetState::connect() {
  active_ = true;
  std::weak_ptr<BookmarksWidgetState> weak = weak_from_this();
  const auto& scope = bridge_->scope();
  std::vector<dispatch::Cancellable> next;
  // A decoded favicon redraws the rows.
  next.push_back(ui::forwardChanges(icons(), weak));
  next.push_back(
      bridge_->subscribe("ui.bookmarkWidget", scope.windowId + ":" + scope.layerId, [weak](const NativeValue& value) {
        auto self = weak.lock();
        if (!self) return;
        auto decoded = value["folder"].decode<NativeBookmarkWidgetPresentation>();
        self->folder =
            decoded.ok() ? std::optional<NativeBookmarkWidgetPresentation>(std::move(*decoded)) : std::nullopt;
      }));
  subscriptions_ = std::move(next);
}

void BookmarksWidgetState::disconnect() {
  active_ = false;
  cancelHover();
  subscriptions_.clear();
  if (auto task = std::exchange(faviconTask_, nullptr)) task->cancel();
  folder = std::nullopt;
  visibleURLs_.clear();
  faviconURLs_.clear();
  resolvedURLs_.clear();
  icons().clear();
}

void BookmarksWidgetState::cancelHover() { hoverTask_.reset(); }

const NativeBookmarkWidgetPresentationItemsItem* BookmarksWidgetState::item(const std::string& id) const {
  const auto& shown = folder.get();
  if (!shown) return nullptr;
  for (const auto& i : shown->items)
    if (i.id == id) return &i;
  return nullptr;
}

void BookmarksWidgetState::showIcons(const std::set<std::string>& ids) {
  std::set<std::string> urls;
  if (const auto& shown = folder.get())
    for (const auto& i : shown->items)
      if (i.url && ids.count(i.id)) urls.insert(*i.url);
  if (urls == visibleURLs_) return;
  visibleURLs_ = std::move(urls);
  if (auto task = std::exchange(faviconTask_, nullptr)) task->cancel();
  // Pages that scrolled away are forgotten and asked about again on return.
  std::erase_if(faviconURLs_, [&](const auto& entry) { return !visibleURLs_.count(entry.first); });
  std::erase_if(resolvedURLs_, [&](const std::string& url) { return !visibleURLs_.count(url); });
  loadIcons();
  auto task = NativeTask::make();
  faviconTask_ = task;
  std::weak_ptr<BookmarksWidgetState> weak = weak_from_this();
  queue_.post([weak, task] {
    if (auto self = weak.lock()) self->resolveNext(task);
  });
}

// One query at a time, in ascending order of page URL; the set is ordered.
void BookmarksWidgetState::resolveNext(std::shared_ptr<NativeTask> task) {
  if (task->isCancelled()) return;
  auto next = std::find_if(visibleURLs_.begin(), visibleURLs_.end(),
                           [&](const std::string& url) { return !resolvedURLs_.count(url); });
  if (next == visibleURLs_.end()) {
    if (faviconTask_ == task) faviconTask_ = nullptr;
    return;
  }
  std::string url = *next;
  std::weak_ptr<BookmarksWidgetState> weak = weak_from_this();
  bridge_->query(
      "profile", "resolveFavicon", {{"pageUrl", url}, {"discoverOrigin", false}},
      [weak, task, url](NativeQueryResult<NativeValue> outcome) {
        auto self = weak.lock();
        if (!self || task->isCancelled()) return;
        if (!outcome) {
          self->resolvedURLs_.insert(url);
          return self->resolveNext(task);
        }
        if (!self->active_ || !self->visibleURLs_.count(url)) {
          if (self->faviconTask_ == task) self->faviconTask_ = nullptr;
          return;
        }
        self->resolvedURLs_.insert(url);
        auto faviconUrl = (*outcome)["faviconUrl"].string();
        if ((*outcome)["success"].boolean() == true && faviconUrl) self->faviconURLs_[url] = *faviconUrl;
        self->loadIcons();
        self->resolveNext(task);
      },
      task);
}

void BookmarksWidgetState::loadIcons() {
  std::vector<NativeImageRequest> requests;
  for (const auto& [pageUrl, faviconUrl] : faviconURLs_)
    requests.push_back(NativeImageRequest{pageUrl, faviconUrl, kIconPixels, false});
  icons().load(requests);
}

void BookmarksWidgetState::hover(const std::string& id, const ui::Rect& anchor) {
  cancelHover();
  const auto* hovered = item(id);
  if (!hovered || hovered->type != "folder" || folder.get()->expandedFolderId == id) return;
  std::weak_ptr<BookmarksWidgetState> weak = weak_from_this();
  hoverTask_ = queue_.postAfter(kHoverDelaySeconds, [weak, id, anchor] {
    auto self = weak.lock();
    if (self && self->active_ && self->item(id)) self->openFolder(id, anchor, false);
  });
}

void BookmarksWidgetState::openFolder(const std::string& id, const ui::Rect& anchor, bool toggle) {
  bridge_->command("ui", "openBookmarkWidgetFolder",
                   {{"folderId", id}, {"anchor", anchorValue(anchor)}, {"toggle", toggle}});
}

void BookmarksWidgetState::open(const std::string& id, const ui::Rect& anchor, bool background) {
  cancelHover();
  const auto* opened = item(id);
  if (!opened) return;
  if (opened->type == "folder") return openFolder(id, anchor, true);
  if (!opened->url) return;
  bridge_->command("tabs", "openUrl",
                   {{"url", *opened->url},
                    {"bookmarkId", id},
                    {"source", "bookmark"},
                    {"disposition", background ? "background-new" : "current"},
                    {"visitType", 3},
                    {"tabType", "website"},
                    {"userInitiated", true}});
}

void BookmarksWidgetState::close(bool includeCurrent) {
  cancelHover();
  bridge_->command("ui", "closeBookmarkWidgetFolders", {{"includeCurrent", includeCurrent}});
}

void BookmarksWidgetState::contextMenu(const std::string& id, const ui::Rect& anchor) {
  cancelHover();
  bridge_->command("ui", "showBookmarkWidgetContextMenu", {{"bookmarkId", id}, {"anchor", anchorValue(anchor)}});
}

void BookmarksWidgetState::move(const NativeBookmarkDragData& record, const std::string& into,
                                const std::optional<std::string>& before) {
  cancelHover();
  if (record.profileId != bridge_->scope().profileId) return;
  bridge_->command("ui", "moveBookmarkWidgetItem",
                   {{"bookmarkId", record.bookmarkId},
                    {"targetFolderId", into},
                    {"beforeId", before ? NativeValue(*before) : NativeValue()}});
}

std::optional<NativeBookmarkDragData> BookmarksWidgetState::dragPayload(const std::string& id) const {
  const auto& shown = folder.get();
  if (!shown) return std::nullopt;
  auto it = std::find_if(shown->items.begin(), shown->items.end(), [&](const auto& i) { return i.id == id; });
  if (it == shown->items.end()) return std::nullopt;
  return NativeBookmarkDragData{.profileId = bridge_->scope().profileId,
                                .bookmarkId = id,
                                .sourceFolderId = shown->folderId,
                                .sourceIndex = shown->firstIndex + static_cast<double>(it - shown->items.begin()),
                                .sourceComponent = "widget",
                                .bookmarkType = it->type,
                                .sourceDepth = shown->depth,
                                .sourceParentFolderId = shown->parentFolderId};
}

std::shared_ptr<ui::PasteboardItem> BookmarksWidgetState::dragItem(const NativeBookmarkDragData& record) {
  auto encoded = encodePayload(record);
  if (!encoded.ok()) return nullptr;
  auto text = NativeValue::fromJson(std::move(*encoded)).encoded();
  if (!text.ok()) return nullptr;
  auto item = std::make_shared<ui::PasteboardItem>();
  item->setString(*text, kDragType);
  item->setString(kDragTextPrefix + *text, ui::pasteboardType::string);
  return item;
}

std::optional<NativeBookmarkDragData> BookmarksWidgetState::readDrag(const ui::Pasteboard& pasteboard) const {
  std::string text;
  if (auto custom = pasteboard.string(kDragType)) {
    text = std::move(*custom);
  } else {
    std::string plain = pasteboard.string(ui::pasteboardType::string).value_or("");
    if (!plain.starts_with(kDragTextPrefix)) return std::nullopt;
    text = plain.substr(kDragTextPrefix.size());
  }
  // Text from elsewhere is bounded before it is parsed.
  if (text.size() > kMaxDragTextBytes) return std::nullopt;
  auto record = decodePayloadText<NativeBookmarkDragData>(text);
  if (!record.ok() || record->profileId != bridge_->scope().profileId) return std::nullopt;
  return std::move(*record);
}

}  // namespace tamsel_ui
