#include "TamselUI/surfaces/downloads-widget/NativeRoute_ui_downloads_widget.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>

#include "TamselUI/kit/NativeIcons.hpp"
#include "TamselUI/kit/NativePalette.hpp"
#include "TamselUI/kit/controls/NativeTextDrawing.hpp"
#include "platform/dispatch/main_queue.hpp"
#include "platform/ui/animation.hpp"
#include "platform/ui/controls/image_view.hpp"
#include "platform/ui/graphics_context.hpp"
#include "platform/ui/window.hpp"
#include "quillet-utils-path-uri/uri_encoding.hpp"

namespace tamsel_ui {

// ---- the popover's texts and row states ----------------------------------

namespace {

bool isDownloading(const NativeDownloadWidgetItem& item) { return item.status == "downloading"; }

bool isOpenable(const NativeDownloadWidgetItem& item) {
  return item.status == "completed" && item.fileAvailable.value_or(true);
}

bool isBroken(const NativeDownloadWidgetItem& item) {
  return item.status == "failed" || item.status == "cancelled" ||
         (item.status == "completed" && !item.fileAvailable.value_or(true));
}

// Neither a size nor a percentage to show progress against.
bool hasUnknownSize(const NativeDownloadWidgetItem& item) {
  return !(item.totalBytes > 0) || (item.progress && *item.progress < 0);
}

// The host sends ordinary numbers; anything beyond 64 bits (or not finite)
// reads as the nearest end of that range rather than being undefined.
std::int64_t clampedInteger(double value) {
  constexpr double kTop = 9223372036854775808.0;  // 2^63
  if (std::isnan(value)) return 0;
  if (value >= kTop) return std::numeric_limits<std::int64_t>::max();
  if (value < -kTop) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

std::string shortestDecimal(double value) {
  char buffer[64];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  return std::string(buffer, end);
}

bool reducesMotion() { return ui::Application::shared().accessibilityDisplayShouldReduceMotion(); }

// A path as the file URL a drag carries, each segment percent-encoded
// ("/a b" is "file:///a%20b"); none for a path that is not absolute.
std::optional<std::string> fileURL(const std::string& path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::string out = "file://";
  std::size_t start = 1;
  while (true) {
    std::size_t end = path.find('/', start);
    out += '/';
    out += quillet::uri_encoding::encode_path_segment(
        std::string_view(path).substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

const ui::Rgba kProgressFill{96 / 255.0, 165 / 255.0, 250 / 255.0, 1};
const ui::TimingFunction kProgressCurve{0, 0, 0.2, 1};
constexpr double kProgressSeconds = 0.5;

}  // namespace

std::string NativeRoute_ui_downloads_widget::fileSize(double bytes) {
  std::int64_t count = clampedInteger(bytes);
  if (count <= 0) return "0 B";
  // The unit by integer comparison: a floating logarithm can fall just short
  // of an exact power of 1024 and name the smaller unit.
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  int unit = 0;
  std::int64_t scale = 1;
  while (unit < 4 && count / scale >= 1024) {
    scale *= 1024;
    ++unit;
  }
  double value = std::round(static_cast<double>(count) / static_cast<double>(scale) * 10) / 10;
  std::string number =
      value == std::floor(value) ? std::to_string(static_cast<std::int64_t>(value)) : shortestDecimal(value);
  return number + " " + kUnits[unit];
}

std::string NativeRoute_ui_downloads_widget::statusText(const NativeDownloadWidgetItem& item) {
  if (isDownloading(item)) {
    std::string received = fileSize(item.receivedBytes.value_or(0));
    if (!(item.totalBytes > 0)) return received + " Downloading...";
    std::string text = received + " of " + fileSize(item.totalBytes);
    if (item.progress && *item.progress >= 0)
      text += " (" + std::to_string(clampedInteger(std::round(*item.progress))) + "%)";
    return text;
  }
  if (item.status == "completed") return item.totalBytes > 0 ? fileSize(item.totalBytes) : "";
  std::string text = item.status == "failed" ? "Failed" : "Cancelled";
  if (item.error && *item.error != "Download cancelled") text += " (" + *item.error + ")";
  return text;
}

// ---- a download's row ------------------------------------------------------

// One download: icon on a tile, file name, status line, the progress bar
// while it runs, and the cancel or show-in-Finder button. A finished file
// opens on a click, Return or Space, and drags out as its file URL.
class NativeDownloadRow : public NativeFlippedView, public ui::DraggingSource {
 public:
  static constexpr double kDragDistance = 4;

  static std::shared_ptr<NativeDownloadRow> make() {
    auto row = std::make_shared<NativeDownloadRow>();
    row->addSubview(row->icon);
    row->addSubview(row->action);
    std::weak_ptr<NativeDownloadRow> weak = row;
    row->action->setOnActivate([weak] {
      if (auto self = weak.lock(); self && self->onAction) self->onAction();
    });
    return row;
  }

  NativeDownloadRow() {
    setWantsLayer(true);
    setAccessibilityElement(true);
    icon->setImageScaling(ui::ImageScaling::proportionallyUpOrDown);
    icon->setAccessibilityElement(false);
    action->setIconInset(4);
    action->setIconSize(16);
    action->setAccessibilityRole("AXButton");
    {
      ui::TransactionScope quiet(true);
      progress->setCornerRadius(3);
    }
    layer()->addSublayer(progress);
  }
  std::string className() const override { return "NativeDownloadRow"; }

  std::optional<NativeDownloadWidgetItem> item;
  std::shared_ptr<ui::ImageView> icon = std::make_shared<ui::ImageView>();
  std::shared_ptr<NativeMenuRow> action = NativeMenuRow::make("");
  std::shared_ptr<ui::Layer> progress = ui::Layer::make();
  // The download and fraction last laid out, to tell a move of the bar from its first placing.
  std::optional<std::pair<std::string, double>> shownProgress;
  bool hovering = false;
  std::shared_ptr<ui::TrackingArea> tracking;
  std::optional<ui::Point> press;
  bool dragging = false;
  std::function<void()> onOpen;
  std::function<void()> onAction;

  bool canOpen() const { return item && isOpenable(*item); }
  bool isDownloadingRow() const { return item && isDownloading(*item); }
  bool isFocused() const {
    auto w = window();
    return w && w->firstResponder().get() == this;
  }

  bool acceptsFirstResponder() const override { return canOpen(); }
  bool becomeFirstResponder() override {
    setNeedsDisplay(true);
    return true;
  }
  bool resignFirstResponder() override {
    setNeedsDisplay(true);
    return true;
  }

  void layout() override {
    NativeFlippedView::layout();
    const double w = bounds().width(), m = bounds().midY();
    icon->setFrame({8, m - 10, 20, 20});
    action->setFrame({w - 28, m - 12, 24, 24});
    double fraction = 0;
    if (item) fraction = hasUnknownSize(*item) ? 1 : std::clamp(item->progress.value_or(0) / 100, 0.0, 1.0);
    const bool visible = isDownloadingRow();
    const bool wasShowing = !progress->isHidden() && shownProgress && item && shownProgress->first == item->downloadId;
    const ui::Rect fill{40, 39, std::max(w - 72, 0.0) * fraction, 6};
    if (wasShowing && shownProgress->second != fraction && !reducesMotion()) {
      ui::TransactionScope moving(kProgressSeconds, kProgressCurve);
      progress->setFrame(fill);
    } else {
      ui::TransactionScope quiet(true);
      progress->setFrame(fill);
    }
    {
      ui::TransactionScope quiet(true);
      progress->setBackgroundColor(kProgressFill);
      progress->setHidden(!visible);
    }
    if (item)
      shownProgress.emplace(item->downloadId, fraction);
    else
      shownProgress.reset();
  }

  void draw(ui::GraphicsContext& context, const ui::Rect&) override {
    if (!item) return;
    const double w = bounds().width(), m = bounds().midY();
    const ui::Rgba highlight = tamselHover().cgColor().withAlpha(0.5);
    if (canOpen() && (hovering || isFocused())) context.fill(ui::Path::roundedRect(bounds(), 6, 6), highlight);
    context.fill(ui::Path::roundedRect({4, m - 14, 28, 28}, 6, 6), highlight);
    const ui::Font font = ui::Font::systemFont(12);
    const double textWidth = std::max(w - 72, 0.0);
    drawNativeText(item->filename, {40, 3, textWidth, 16}, font, tamselForeground());
    drawNativeText(NativeRoute_ui_downloads_widget::statusText(*item), {40, 19, textWidth, 16}, font, tamselMuted());
    if (isDownloadingRow())
      context.fill(ui::Path::roundedRect({40, 39, textWidth, 6}, 3, 3), tamselForeground().cgColor().withAlpha(0.1));
  }

  std::shared_ptr<ui::View> hitTest(ui::Point point) override {
    ui::Point local = convertPointFrom(point, superview().get());
    if (!bounds().contains(local)) return nullptr;
    if (!action->isHidden() && action->frame().contains(local)) return action;
    return sharedView();
  }

  void updateTrackingAreas() override {
    if (tracking) removeTrackingArea(tracking);
    tracking = std::make_shared<ui::TrackingArea>(
        visibleRect(),
        ui::TrackingArea::mouseEnteredAndExited | ui::TrackingArea::activeInActiveApp | ui::TrackingArea::inVisibleRect,
        shared_from_this());
    addTrackingArea(tracking);
  }
  void mouseEntered(const ui::Event&) override {
    hovering = true;
    setNeedsDisplay(true);
  }
  void mouseExited(const ui::Event&) override {
    hovering = false;
    setNeedsDisplay(true);
  }

  void mouseDown(const ui::Event& event) override {
    press = event.locationInWindow;
    dragging = false;
  }

  void mouseDragged(const ui::Event& event) override {
    if (dragging || !canOpen() || !press) return;
    if (std::hypot(event.locationInWindow.x - press->x, event.locationInWindow.y - press->y) < kDragDistance) return;
    dragging = true;
    auto url = fileURL(item->savePath);
    if (!url) return;
    auto pasteboardItem = std::make_shared<ui::PasteboardItem>();
    pasteboardItem->setString(*url, ui::pasteboardType::fileURL);
    std::shared_ptr<ui::DraggingSource> source(sharedView(), static_cast<ui::DraggingSource*>(this));
    session_ = beginDraggingSession({ui::DraggingItem{pasteboardItem, {4, 4, 32, 32}, icon->image()}}, event, source);
  }

  void mouseUp(const ui::Event& event) override {
    bool inside = bounds().contains(convertPointFrom(event.locationInWindow, nullptr));
    if (!dragging && canOpen() && inside && onOpen) onOpen();
    press.reset();
  }

  void keyDown(const ui::Event& event) override {
    // Only the row's own keys: those its focused button passes up are the button's.
    if ((event.keyCode == ui::keys::returnKey || event.keyCode == ui::keys::space) && canOpen() && isFocused()) {
      if (onOpen) onOpen();
      return;
    }
    NativeFlippedView::keyDown(event);
  }

  bool accessibilityPerformPress() override {
    if (!canOpen()) return false;
    if (onOpen) onOpen();
    return true;
  }

  void viewWillMoveToSuperview(ui::View* superview) override {
    if (!superview) progress->removeAllAnimations();
  }

  uint32_t sourceOperationMask(const ui::DraggingSession&, bool) override { return ui::dragOperationCopy; }
  void draggingSessionEnded(ui::DraggingSession&, ui::Point, uint32_t) override { session_.reset(); }

 private:
  // The system keeps a running drag alive; here its source does, until it ends.
  std::shared_ptr<ui::DraggingSession> session_;
};

// ---- the popover -------------------------------------------------------------

NativeRoute_ui_downloads_widget::NativeRoute_ui_downloads_widget(std::shared_ptr<NativeBridge> bridge)
    : NativeModelSurface(bridge),
      state_(DownloadsState::make(bridge)),
      heading_(nativeLabel("Downloads", 12, ui::FontWeight::medium)),
      clear_(NativeMenuRow::make("Clear")),
      all_(NativeMenuRow::make("See all downloads")),
      placeholder_(nativeLabel("Loading...", 12)),
      spinner_(std::make_shared<NativeLoaderSpinner>(ui::Color::srgb(37 / 255.0, 99 / 255.0, 235 / 255.0))),
      retry_(NativeMenuRow::make("")) {
  drawFrom(state_);
}

NativeRoute_ui_downloads_widget::~NativeRoute_ui_downloads_widget() = default;

void NativeRoute_ui_downloads_widget::loadView() {
  std::weak_ptr<NativeRoute_ui_downloads_widget> weak =
      std::static_pointer_cast<NativeRoute_ui_downloads_widget>(sharedView());
  setAccessibilityLabel("Downloads");
  panel_->setAccessibilityRole("AXGroup");
  addSubview(panel_);
  for (const std::shared_ptr<ui::View>& view :
       std::vector<std::shared_ptr<ui::View>>{heading_, clear_, all_, placeholder_, spinner_, separator_, retry_})
    panel_->addSubview(view);

  clear_->setTextSize(12);
  clear_->setTextInset(8);
  clear_->setForegroundColor(tamselMuted());
  clear_->setAccessibilityRole("AXButton");
  clear_->setOnActivate([weak] {
    if (auto self = weak.lock()) self->state_->clear();
  });
  all_->setTextSize(12);
  all_->setTextInset(4);
  all_->setAccessibilityRole("AXButton");
  all_->setOnActivate([weak] {
    if (auto self = weak.lock()) self->state_->showAll();
  });
  arrow_->setImage(NativeIcons::image("arrow-up-right"));
  arrow_->setContentTintColor(tamselMuted());
  arrow_->setAccessibilityElement(false);
  all_->addSubview(arrow_);
  placeholder_->setTextColor(tamselMuted());
  placeholder_->setAlignment(ui::TextAlignment::center);
  retry_->setTextSize(12);
  retry_->setTextInset(4);
  retry_->setForegroundColor(ui::Color::systemRed());
  retry_->setAccessibilityRole("AXButton");
  retry_->setOnActivate([weak] {
    if (auto self = weak.lock()) self->state_->refresh();
  });
}

std::shared_ptr<ui::View> NativeRoute_ui_downloads_widget::rowView(const std::string& downloadId) const {
  auto it = entries_.find(downloadId);
  return it == entries_.end() ? nullptr : it->second;
}

std::shared_ptr<NativeMenuRow> NativeRoute_ui_downloads_widget::actionButton(const std::string& downloadId) const {
  auto it = entries_.find(downloadId);
  return it == entries_.end() ? nullptr : it->second->action;
}

void NativeRoute_ui_downloads_widget::didDisconnect() {
  for (const auto& [id, row] : entries_) row->removeFromSuperview();
  entries_.clear();
  keyboardViews_.clear();
}

void NativeRoute_ui_downloads_widget::refresh() {
  const auto& snapshot = state_->snapshot.get();
  static const std::vector<NativeDownloadWidgetItem> kNone;
  const auto& items = snapshot ? snapshot->downloads : kNone;
  const bool listing = !items.empty();

  std::set<std::string> ids;
  for (const auto& item : items) ids.insert(item.downloadId);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (ids.count(it->first)) {
      ++it;
      continue;
    }
    it->second->removeFromSuperview();
    it = entries_.erase(it);
  }

  heading_->setFrame({12, 8, 180, 24});
  clear_->setFrame({220, 8, 48, 24});
  clear_->setHidden(!listing);
  keyboardViews_.clear();
  if (listing) keyboardViews_.push_back(clear_);
  double y = 40;

  std::weak_ptr<DownloadsState> model = state_;
  const auto& icons = state_->images().images.get();
  for (const auto& item : items) {
    auto& row = entries_[item.downloadId];
    if (!row) {
      row = NativeDownloadRow::make();
      panel_->addSubview(row);
    }
    auto fetched = icons.find(item.downloadId);
    row->item = item;
    const bool downloading = isDownloading(item), openable = isOpenable(item);

    if (isBroken(item)) {
      row->icon->setImage(NativeIcons::image("x"));
      row->icon->setContentTintColor(ui::Color::systemRed());
    } else if (fetched != icons.end() && fetched->second) {
      row->icon->setImage(fetched->second);
      row->icon->setContentTintColor(std::nullopt);
    } else {
      row->icon->setImage(NativeIcons::image("file"));
      row->icon->setContentTintColor(tamselMuted());
    }

    auto& action = row->action;
    action->setHidden(!downloading && !openable);
    if (downloading) {
      action->setRowImage(NativeIcons::image("player-stop-filled"));
      action->setAccessibilityLabel("Cancel download");
    } else if (openable) {
      action->setRowImage(NativeIcons::image("circle-arrow-up-right-filled"));
      action->setAccessibilityLabel("Show in Finder");
    }
    action->setForegroundColor(tamselMuted());
    action->setNeedsLayout(true);
    action->setNeedsDisplay(true);

    row->setAccessibilityRole(openable ? "AXButton" : "AXGroup");
    row->setAccessibilityLabel(openable ? "Open " + item.filename : item.filename);
    row->setAccessibilityHelp(statusText(item));

    if (downloading && hasUnknownSize(item) && !reducesMotion()) {
      if (!row->progress->animation("pulse")) {
        ui::BasicAnimation pulse("opacity");
        pulse.fromValue = 0.45;
        pulse.toValue = 1.0;
        pulse.duration = 1;
        pulse.autoreverses = true;
        pulse.repeatCount = ui::Animation::infinity;
        row->progress->addAnimation(pulse, "pulse");
      }
    } else {
      row->progress->removeAnimation("pulse");
    }

    const double height = downloading ? 50 : 40;
    row->setNeedsDisplay(true);
    row->setNeedsLayout(true);
    row->setFrame({8, y, 264, height});
    const std::string id = item.downloadId;
    row->onOpen = [model, id] {
      if (auto state = model.lock()) state->act(id, "open");
    };
    // Chosen at this refresh: a download that has just finished still cancels until the next one.
    row->onAction = [model, id, verb = std::string(downloading ? "cancel" : "showInFinder")] {
      if (auto state = model.lock()) state->act(id, verb);
    };
    if (openable) keyboardViews_.push_back(row);
    if (!action->isHidden()) keyboardViews_.push_back(action);
    y += height + 2;
  }

  placeholder_->setHidden(listing);
  spinner_->setHidden(listing || snapshot);
  if (!listing && !snapshot) {
    placeholder_->setStringValue("Loading...");
    placeholder_->setFrame({12, 68, 256, 16});
    spinner_->setFrame({132, 48, 16, 16});
    y = 92;
  } else if (!listing) {
    placeholder_->setStringValue("No recent downloads");
    placeholder_->setFrame({12, 40, 256, 48});
    y = 88;
  }

  const bool failing = snapshot && snapshot->error;
  retry_->setHidden(!failing);
  if (failing) {
    retry_->setLabel(*snapshot->error);
    retry_->setFrame({8, y, 264, 32});
    y += 32;
  }

  const double end = y + 6;
  separator_->setFrame({0, end, 280, 1});
  all_->setFrame({8, end + 9, 264, 28});
  arrow_->setFrame({245, 6, 15, 15});
  panel_->setFrame({10, 8, 280, end + 45});

  setRows(listing ? std::vector<std::shared_ptr<NativeMenuRow>>{clear_, all_}
                  : std::vector<std::shared_ptr<NativeMenuRow>>{all_});

  if (failing) keyboardViews_.push_back(retry_);
  keyboardViews_.push_back(all_);
  for (std::size_t i = 0; i < keyboardViews_.size(); ++i)
    keyboardViews_[i]->setNextKeyView(keyboardViews_[(i + 1) % keyboardViews_.size()]);

  reportSize({300, panel_->frame().maxY() + 12});
}

void NativeRoute_ui_downloads_widget::keyDown(const ui::Event& event) {
  const bool vertical = event.keyCode == ui::keys::upArrow || event.keyCode == ui::keys::downArrow;
  if (vertical && !keyboardViews_.empty()) {
    walk(event.keyCode == ui::keys::downArrow);
    return;
  }
  // A button the walk has given the keyboard to presses on Return and Space,
  // as the highlighted rows of the base do.
  if (event.keyCode == ui::keys::returnKey || event.keyCode == ui::keys::space) {
    auto w = window();
    auto focused = std::dynamic_pointer_cast<NativeMenuRow>(w ? w->firstResponder() : nullptr);
    if (focused && std::find(keyboardViews_.begin(), keyboardViews_.end(), focused) != keyboardViews_.end()) {
      focused->performClick();
      return;
    }
  }
  NativeMenuSurface::keyDown(event);
}

void NativeRoute_ui_downloads_widget::walk(bool down) {
  auto w = window();
  if (!w) return;
  const std::size_t n = keyboardViews_.size();
  auto focused = std::dynamic_pointer_cast<ui::View>(w->firstResponder());
  auto at = std::find(keyboardViews_.begin(), keyboardViews_.end(), focused);
  std::size_t next;
  if (at == keyboardViews_.end()) {
    next = down ? 0 : n - 1;
  } else {
    std::size_t i = static_cast<std::size_t>(at - keyboardViews_.begin());
    next = down ? (i + 1) % n : (i + n - 1) % n;
  }
  auto chosen = keyboardViews_[next];
  for (const auto& view : keyboardViews_)
    if (auto row = std::dynamic_pointer_cast<NativeMenuRow>(view)) row->setMenuHighlighted(view == chosen);
  w->makeFirstResponder(chosen);
}

}  // namespace tamsel_ui
