#pragma once
// The tab preview card: what the host shows for a hovered tab, a tab group,
// the upcoming routines or the calendar meetings. One section per
// presentation (routines, then calendar, then group, then tab), a page tab's
// screenshot above it, a tab's last chat exchange below its title, and the
// card's own motion: an enter, an exit whose end the host hears of, a
// crossfade from a snapshot when the content changes identity and a height
// morph whose shrink report waits until the morph is over. Every animation
// reads the main queue's clock; main thread only.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TamselUI/kit/NativeCroppedImageView.hpp"
#include "TamselUI/kit/NativeModelSurface.hpp"
#include "TamselUI/kit/NativeSurface.hpp"
#include "TamselUI/kit/NativeViewSet.hpp"
#include "TamselUI/kit/controls/NativeMenuPanel.hpp"
#include "TamselUI/surfaces/tab-hover-popover/RoutinesState.hpp"
#include "TamselUI/surfaces/tab-hover-popover/TabHoverPopoverState.hpp"
#include "platform/ui/controls/image_view.hpp"
#include "platform/ui/controls/scroll_view.hpp"
#include "platform/ui/controls/text_field.hpp"

namespace tamsel_ui {

class NativeRoute_ui_tab_hover_popover : public NativeModelSurface<NativeMenuSurface> {
 public:
  static constexpr double kReportedWidth = 288;
  static constexpr double kMaxVisibleHeight = 560;
  static constexpr double kMinVisibleHeight = 180;

  explicit NativeRoute_ui_tab_hover_popover(std::shared_ptr<NativeBridge> bridge);
  std::string className() const override { return "NativeRoute_ui_tab_hover_popover"; }
  // Views join the tree once the card is owned (the registry calls it).
  void loadView();

  void present() override;
  void dismiss() override;
  // The host's enter and exit transitions are never played on the card: it
  // animates itself.
  bool playsWidgetTransition() const override { return false; }

  void updateTrackingAreas() override;
  void mouseEntered(const ui::Event&) override { hold(true); }
  void mouseExited(const ui::Event&) override { hold(false); }
  void viewDidChangeEffectiveAppearance() override;

  // Asks the host to keep a routines or calendar preview up while hovered.
  void hold(bool hovered);
  // One rebuild on the next turn, however many changes arrive in this one.
  void scheduleRebuild() { scheduleModelPass(); }
  // Builds the card for `presentation`, else for the model's.
  void rebuild(const std::optional<NativeTabHoverPresentation>& presentation = std::nullopt);
  // A new presentation from the model: enter, exit or a rebuild.
  void apply(const NativeTabHoverPresentation& presentation);

  // The text of a domain line: "Chat" and "Tamsel" for our own addresses,
  // else the host without "www.", empty when there is none.
  static std::string domain(const std::string& url);

  // Milliseconds since 1970 for the routine countdowns; the system clock
  // unless a test sets another.
  void setWallClock(std::function<double()> now) { wallClock_ = std::move(now); }

  TabHoverPopoverState& model() { return *model_; }
  const std::shared_ptr<NativeMenuPanel>& panel() const { return panel_; }
  const std::shared_ptr<ui::ScrollView>& scroll() const { return scroll_; }
  const std::shared_ptr<NativeFlippedView>& content() const { return content_; }
  const std::shared_ptr<NativeFlippedView>& screenshotContainer() const { return screenshotContainer_; }
  const std::map<std::string, std::shared_ptr<NativeCroppedImageView>>& screenshotViews() const {
    return screenshotViews_;
  }
  const std::optional<std::string>& contentKey() const { return contentKey_; }
  bool cardShown() const { return cardShown_; }
  double openedAt() const { return openedAt_; }
  double reportedHeight() const { return reportedHeight_; }

 private:
  void modelPass() override { rebuild(); }
  // The card draws when the presentation arrives, not at presentation.
  bool passesOnPresent() const override { return false; }
  void observe(std::vector<dispatch::Cancellable>& observations) override;
  void didDisconnect() override;
  // How one text line is set: the table of line kinds in one shape.
  struct Line {
    double x, width;
    double size;
    ui::FontWeight weight;
    bool muted;
    int maxLines;  // 0: no limit
    double minHeight, maxHeight;
    double gapAfter;
  };
  std::shared_ptr<ui::TextField> line(const std::string& text, const Line& style);
  void label(const std::string& text, double x, double width, ui::FontWeight weight, bool muted, int maxLines);
  void hostLabel(const std::string& host, double x, double width);
  void groupCell(const std::string& title, const std::string& iconKey, const std::string& url, double x, double width);
  void buildScreenshot(const NativeTabHoverPresentation& shown);
  void buildRoutines(const NativeTabHoverPresentationRoutines& routines);
  void buildCalendar(const NativeTabHoverPresentationCalendar& calendar);
  void buildGroup(const NativeTabHoverPresentationGroup& group);
  void buildTab(const NativeTabHoverPresentationTab& tab);
  void buildChat(const NativeTabHoverPresentationTab& tab);
  std::shared_ptr<NativeFlippedView> bubble();
  std::shared_ptr<ui::ImageView> icon(ui::Rect frame, ui::ImagePtr image);
  double visibleHeightCap() const;
  void report(double height, bool morphing);
  void playExit(double transitionId, long long generation);
  NativeViewSet& views();
  std::weak_ptr<NativeRoute_ui_tab_hover_popover> weakSelf();

  std::shared_ptr<NativeFlippedView> screenshotContainer_ = std::make_shared<NativeFlippedView>();
  std::map<std::string, std::shared_ptr<NativeCroppedImageView>> screenshotViews_;
  std::shared_ptr<NativeMenuPanel> panel_ = std::make_shared<NativeMenuPanel>();
  std::shared_ptr<NativeFlippedView> content_ = std::make_shared<NativeFlippedView>();
  std::optional<NativeViewSet> views_;
  std::shared_ptr<ui::ScrollView> scroll_ = std::make_shared<ui::ScrollView>();
  std::shared_ptr<ui::TrackingArea> pointerTracking_;
  double cursorY_ = 0;
  double openedAt_ = 0;
  long long transitionGeneration_ = 0;
  bool cardShown_ = false;
  std::optional<std::string> contentKey_;
  double reportedHeight_ = 0;
  std::shared_ptr<TabHoverPopoverState> model_;
  RoutinesState routines_;
  std::function<double()> wallClock_;
};

}  // namespace tamsel_ui
