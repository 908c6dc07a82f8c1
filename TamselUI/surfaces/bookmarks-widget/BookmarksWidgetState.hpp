#pragma once
// The bookmark folder popover: its model, which follows the host's
// presentation of one folder for the surface's window and layer, resolves
// favicons one query at a time for the rows on screen, opens a hovered
// sub-folder after 200 ms, sends the popover's commands and writes and reads
// the bookmark drag record; its two views, the bookmark row (press, release,
// middle and right clicks, drag source) and the list (drag destination with
// the animated insertion line); and its surface, which lays the rows out,
// runs keyboard navigation with type-to-select and decides where a drop goes.
//
// This file: the model, `BookmarksWidgetState`; the surface is `NativeRoute_ui_bookmarks_widget`
// (NativeRoute_ui_bookmarks_widget.hpp).

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "TamselUI/bridge/NativeBridge.hpp"
#include "TamselUI/bridge/NativePayloadRecords.hpp"
#include "TamselUI/bridge/NativeTask.hpp"
#include "TamselUI/kit/NativeImageStore.hpp"
#include "platform/dispatch/background.hpp"
#include "platform/dispatch/cancellable.hpp"
#include "platform/dispatch/main_queue.hpp"
#include "platform/ui/geometry.hpp"
#include "platform/ui/observable.hpp"
#include "platform/ui/pasteboard.hpp"

namespace tamsel_ui {

class BookmarksWidgetState : public ui::ObservableObject, public std::enable_shared_from_this<BookmarksWidgetState> {
 public:
  static constexpr std::int64_t kRetainedIconBytes = 256 * 1024;
  static constexpr std::int64_t kIconPixels = 32;
  static constexpr double kHoverDelaySeconds = 0.2;
  static constexpr std::size_t kMaxDragTextBytes = 4096;
  static inline const std::string kDragType = "application/x-bookmark-drag";
  static inline const std::string kDragTextPrefix = "tamsel-bookmark:";

  static std::shared_ptr<BookmarksWidgetState> make(
      std::shared_ptr<NativeBridge> bridge, dispatch::MainQueue& queue = dispatch::MainQueue::main(),
      dispatch::BackgroundPool& pool = dispatch::BackgroundPool::shared());
  BookmarksWidgetState(std::shared_ptr<NativeBridge> bridge, dispatch::MainQueue& queue,
                       dispatch::BackgroundPool& pool);
  ~BookmarksWidgetState() override;

  ui::Published<std::optional<NativeBookmarkWidgetPresentation>> folder{*this};
  // The favicons of the visible bookmarks, keyed by page URL.
  NativeImageStore& icons() { return icons_.get(); }

  void connect();
  void disconnect();
  void cancelHover();
  // The ids of the items whose rows are on screen.
  void showIcons(const std::set<std::string>& ids);
  void hover(const std::string& id, const ui::Rect& anchor);
  void openFolder(const std::string& id, const ui::Rect& anchor, bool toggle);
  void open(const std::string& id, const ui::Rect& anchor, bool background);
  void close(bool includeCurrent);
  void contextMenu(const std::string& id, const ui::Rect& anchor);
  std::optional<NativeBookmarkDragData> dragPayload(const std::string& id) const;
  std::optional<NativeBookmarkDragData> readDrag(const ui::Pasteboard& pasteboard) const;
  void move(const NativeBookmarkDragData& record, const std::string& into, const std::optional<std::string>& before);

  // The pasteboard item a drag of `record` carries: the record as compact
  // JSON under kDragType, and kDragTextPrefix + the JSON as plain text.
  // None when the record cannot be written as JSON.
  static std::shared_ptr<ui::PasteboardItem> dragItem(const NativeBookmarkDragData& record);

 private:
  const NativeBookmarkWidgetPresentationItemsItem* item(const std::string& id) const;
  void loadIcons();
  void resolveNext(std::shared_ptr<NativeTask> task);

  NativeLazyImageStore icons_;
  std::shared_ptr<NativeBridge> bridge_;
  dispatch::MainQueue& queue_;
  std::vector<dispatch::Cancellable> subscriptions_;
  std::shared_ptr<NativeTask> faviconTask_;
  std::set<std::string> visibleURLs_;
  std::map<std::string, std::string> faviconURLs_;
  std::set<std::string> resolvedURLs_;
  std::optional<dispatch::Cancellable> hoverTask_;
  bool active_ = false;
};

}  // namespace tamsel_ui
