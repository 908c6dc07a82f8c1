#pragma once
// The suggestion dropdown: at most one per process, under (or above) a form
// field of the host's browser window. It never takes the keyboard; the host
// moves the selection through updates, and the dropdown reports hovering,
// choices and dismissals through its sink, behind a click guard that ignores
// a resting pointer and clicks in the first half second after the rows or the
// anchor changed. Rows are AFRowView, one per suggestion, all realised.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "addons/fillsheet/mac/addon.hpp"
#include "addons/fillsheet/mac/shared.hpp"
#include "platform/ui/controls/box.hpp"
#include "platform/ui/controls/button.hpp"
#include "platform/ui/controls/image_view.hpp"
#include "platform/ui/controls/scroll_view.hpp"
#include "platform/ui/controls/text_field.hpp"

namespace fillsheet {

class AFDropdownController;

// The list inside the scroll view: rows and separators; it takes every
// pointer event of the rows and hands it to the dropdown.
class AFListView : public ui::View {
 public:
  using ui::View::View;
  std::string className() const override { return "AFListView"; }
  bool isFlipped() const override { return true; }
  void setController(const std::shared_ptr<AFDropdownController>& c) { controller_ = c; }
  void updateTrackingAreas() override;
  void mouseMoved(const ui::Event& e) override;
  void mouseDragged(const ui::Event& e) override;
  void mouseEntered(const ui::Event& e) override;
  void mouseExited(const ui::Event& e) override;
  void mouseDown(const ui::Event& e) override;
  void mouseUp(const ui::Event& e) override;
  void scrollWheel(const ui::Event& e) override;

 private:
  void moved(const ui::Event& e);
  std::shared_ptr<ui::TrackingArea> trackingArea_;
  std::weak_ptr<AFDropdownController> controller_;
};

class AFDismissButton : public ui::Button {
 public:
  using ui::Button::Button;
  std::string className() const override { return "AFDismissButton"; }
  void setController(const std::shared_ptr<AFDropdownController>& c) { controller_ = c; }
  // Tracks the click only once the dropdown allows clicks.
  void mouseDown(const ui::Event& e) override;

 private:
  std::weak_ptr<AFDropdownController> controller_;
};

class AFRowView : public ui::View {
 public:
  AFRowView(const DropdownRow& row, const std::shared_ptr<AFDropdownController>& controller, double iconColumn,
            double cornerRadius);
  // A row with its parts (a view cannot take subviews while it is being made).
  static std::shared_ptr<AFRowView> make(const DropdownRow& row,
                                         const std::shared_ptr<AFDropdownController>& controller, double iconColumn,
                                         double cornerRadius);
  std::string className() const override { return "AFRowView"; }
  bool isFlipped() const override { return true; }

  static bool isLargeIconRow(const DropdownRow& row);
  static double heightFor(const DropdownRow& row);

  double naturalWidth() const;
  void layoutToWidth(double width);
  bool highlighted() const { return highlighted_; }
  void setHighlighted(bool highlighted);
  const std::u16string& rowId() const { return rowId_; }
  // What the row says when selected: its accessibility label.
  const std::string& announcement() const { return accessibilityLabel(); }

  void draw(ui::GraphicsContext& context, const ui::Rect& dirty) override;
  std::shared_ptr<ui::View> hitTest(ui::Point point) override;
  void viewDidChangeEffectiveAppearance() override;
  void dismissClicked();

 private:
  void build(const DropdownRow& row);
  std::weak_ptr<AFDropdownController> controller_;
  double iconColumn_;
  double iconSide_ = 0;
  double cornerRadius_;
  std::shared_ptr<ui::ImageView> icon_;
  ui::Color iconColor_;
  std::shared_ptr<ui::TextField> title_;
  std::shared_ptr<ui::TextField> subtitle_;
  std::shared_ptr<AFDismissButton> dismiss_;
  bool highlighted_ = false;
  std::u16string rowId_;
};

class AFDropdownController : public AFPanelHost {
 public:
  AFDropdownController(const std::shared_ptr<ui::Window>& parent, DropdownOptions options,
                       std::shared_ptr<EventSink> sink);
  // Builds the views (they hold the controller weakly, so not in the constructor).
  static std::shared_ptr<AFDropdownController> make(const std::shared_ptr<ui::Window>& parent, DropdownOptions options,
                                                    std::shared_ptr<EventSink> sink);

  void present();
  void applyUpdate(DropdownUpdate update);
  void rebuildRows();
  void relayout();
  void refreshHighlight();
  std::shared_ptr<AFRowView> rowAtPoint(ui::Point point) const;
  void showSelectedRow();

  // The click guard.
  void armClickGuard();
  bool guardTimeElapsed() const;
  bool clicksAllowed() const;
  void notePointerEvent(const ui::Event& event);

  // Pointer input, in list coordinates.
  void pointerMovedTo(ui::Point point);
  void pointerLeft();
  void pressedAt(ui::Point point);
  void releasedAt(ui::Point point);

  // Row actions.
  void pressRow(const std::u16string& rowId);
  void sendSelect(const std::u16string& rowId);
  void dismissRow(const std::u16string& rowId);

  // For the tests and the benchmark.
  const std::vector<std::shared_ptr<AFRowView>>& rowViews() const { return rowViews_; }

 protected:
  void sendClosedEvent() override;
  void closedItself() override;

 private:
  void build();
  ui::Rect anchor_;
  std::vector<DropdownRow> rowModels_;
  std::vector<std::shared_ptr<AFRowView>> rowViews_;
  std::vector<std::shared_ptr<ui::Box>> separators_;
  std::optional<std::u16string> selectedId_;
  std::optional<std::u16string> hoverId_;
  std::optional<std::u16string> pressedId_;
  bool hoverReported_ = false;
  AFPressGuard pressGuard_;
  ui::Point pointerAtArm_;
  bool pointerMoved_ = false;
  double radius_;
  std::shared_ptr<AFFlippedView> root_;
  std::shared_ptr<ui::ScrollView> scroll_;
  std::shared_ptr<AFListView> list_;
  std::shared_ptr<ui::TextField> frameOrigin_;
  std::optional<std::u16string> frameOriginText_;
};

// The single dropdown of the process.
std::shared_ptr<AFDropdownController>& gDropdown();
void ShowDropdown(const std::shared_ptr<ui::Window>& window, DropdownOptions options, std::shared_ptr<EventSink> sink);
void UpdateDropdown(DropdownUpdate update);
void HideDropdown();

}  // namespace fillsheet
