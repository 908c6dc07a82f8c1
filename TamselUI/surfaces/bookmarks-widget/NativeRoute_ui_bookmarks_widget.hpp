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
// This file: the surface, `NativeRoute_ui_bookmarks_widget`, and its views; the model is `BookmarksWidgetState`
// (BookmarksWidgetState.hpp).

#include <functional>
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
#include "TamselUI/kit/NativeModelSurface.hpp"
#include "TamselUI/kit/NativeSurface.hpp"
#include "TamselUI/kit/controls/NativeMenuPanel.hpp"
#include "TamselUI/kit/controls/NativeMenuRow.hpp"
#include "TamselUI/surfaces/bookmarks-widget/BookmarksWidgetState.hpp"
#include "platform/dispatch/background.hpp"
#include "platform/dispatch/cancellable.hpp"
#include "platform/dispatch/main_queue.hpp"
#include "platform/ui/controls/scroll_view.hpp"
#include "platform/ui/observable.hpp"
#include "platform/ui/pasteboard.hpp"

namespace tamsel_ui {

// One item of the popover. Its own press handling replaces the kit row's:
// a release inside opens, a move of 4 points starts a drag of its record.
class NativeBookmarkRow : public NativeMenuRow, public ui::DraggingSource {
 public:
  static constexpr double kDragDistance = 4;

  using NativeMenuRow::NativeMenuRow;
  std::string className() const override { return "NativeBookmarkRow"; }

  std::weak_ptr<ui::View> keyboardOwner;
  std::function<void(const ui::Event&)> onOpen;
  std::function<void()> onExit;
  std::function<void()> onContext;
  std::function<std::optional<NativeBookmarkDragData>()> dragPayload;
  std::optional<ui::Point> pressed() const { return pressed_; }
  // The picture that follows the pointer: icon and label, no background.
  ui::ImagePtr dragImage() const;

  void mouseDown(const ui::Event& event) override;
  void mouseUp(const ui::Event& event) override;
  void mouseDragged(const ui::Event& event) override;
  void otherMouseUp(const ui::Event& event) override;
  void rightMouseDown(const ui::Event& event) override;
  void mouseExited(const ui::Event& event) override;

  uint32_t sourceOperationMask(const ui::DraggingSession&, bool) override { return ui::dragOperationMove; }
  bool ignoreModifierKeys(const ui::DraggingSession&) override { return true; }
  void draggingSessionEnded(ui::DraggingSession&, ui::Point, uint32_t) override { session_.reset(); }

 private:
  std::optional<ui::Point> pressed_;
  // The system keeps a running drag alive; here its source does, until it ends.
  std::shared_ptr<ui::DraggingSession> session_;
};

// The popover's list: the document view that holds the rows, reads bookmark
// drags, reports their position, autoscrolls and shows the insertion line.
class NativeBookmarkList : public NativeFlippedView {
 public:
  static constexpr double kLineFadeSeconds = 0.15;
  static constexpr double kLineRemoveSeconds = 0.2;

  explicit NativeBookmarkList(ui::Rect frame = {});
  std::string className() const override { return "NativeBookmarkList"; }

  std::function<std::optional<NativeBookmarkDragData>(const ui::Pasteboard&)> readDrag;
  std::function<bool(const NativeBookmarkDragData&, ui::Point)> onDrop;
  std::function<void(const NativeBookmarkDragData&, ui::Point)> onDragMove;
  std::function<void()> onDragExit;
  std::optional<double> dropLine;
  const std::map<double, std::shared_ptr<ui::Layer>>& lines() const { return lines_; }
  // Brings the insertion-line layers in line with `dropLine`.
  void showDropLine();

  uint32_t draggingEntered(const ui::DraggingInfo& info) override;
  uint32_t draggingUpdated(const ui::DraggingInfo& info) override { return draggingEntered(info); }
  void draggingExited(const ui::DraggingInfo&) override {
    if (onDragExit) onDragExit();
  }
  bool performDragOperation(const ui::DraggingInfo& info) override;

 private:
  std::map<double, std::shared_ptr<ui::Layer>> lines_;
};

class NativeRoute_ui_bookmarks_widget : public NativeModelSurface<NativeMenuSurface> {
 public:
  static constexpr double kRowHeight = 28;
  static constexpr double kTypeSelectSeconds = 0.8;

  // Where a drop at a point goes.
  struct DropTarget {
    std::string folder;
    std::optional<std::string> before;
    std::optional<double> line;
    std::optional<std::string> highlight;
  };

  explicit NativeRoute_ui_bookmarks_widget(std::shared_ptr<NativeBridge> bridge);
  std::string className() const override { return "NativeRoute_ui_bookmarks_widget"; }
  // Views join the tree once the surface is owned (the registry calls it).
  void loadView();

  // {"folder", "selected", "scroll"}
  NativeValue reloadState() const override;
  void restoreReloadState(const NativeValue& state) override;
  void layout() override;
  void keyDown(const ui::Event& event) override;

  BookmarksWidgetState& state() { return *state_; }
  const std::shared_ptr<NativeMenuPanel>& panel() const { return panel_; }
  const std::shared_ptr<ui::ScrollView>& scroll() const { return scroll_; }
  const std::shared_ptr<NativeBookmarkList>& content() const { return content_; }
  const std::shared_ptr<NativeMenuRow>& empty() const { return empty_; }
  const std::map<std::string, std::shared_ptr<NativeBookmarkRow>>& rowViews() const { return rowViews_; }
  const std::optional<std::string>& selectedID() const { return selectedID_; }
  std::optional<DropTarget> target(ui::Point point) const;

 private:
  std::weak_ptr<NativeRoute_ui_bookmarks_widget> weakSelf();
  void modelPass() override { update(); }
  void observe(std::vector<dispatch::Cancellable>& observations) override;
  void update();
  void select(const std::string& id, bool scrollToRow);
  void loadVisibleIcons();
  void clearDrop();
  void restoreHighlights();
  ui::Rect anchorOf(const ui::View& row) const;

  std::shared_ptr<NativeMenuPanel> panel_ = std::make_shared<NativeMenuPanel>();
  std::shared_ptr<ui::ScrollView> scroll_ = std::make_shared<ui::ScrollView>();
  std::shared_ptr<NativeBookmarkList> content_ = std::make_shared<NativeBookmarkList>();
  std::shared_ptr<NativeMenuRow> empty_;
  std::map<std::string, std::shared_ptr<NativeBookmarkRow>> rowViews_;
  std::optional<std::string> selectedID_;
  bool updating_ = false;
  std::string search_;
  double searchAt_ = -1e300;
  std::optional<std::pair<std::string, ui::Rect>> submenuAnchor_;
  std::shared_ptr<BookmarksWidgetState> state_;
};

}  // namespace tamsel_ui
