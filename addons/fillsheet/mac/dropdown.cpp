#include "addons/fillsheet/mac/dropdown.hpp"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

#include "common/text/utf16.hpp"
#include "platform/dispatch/main_queue.hpp"
#include "platform/ui/graphics_context.hpp"

namespace fillsheet {
namespace {

constexpr double kRowInset = 5;         // rows sit 5 points inside the panel
constexpr double kMaxListHeight = 340;  // longer lists scroll
constexpr double kFooterHeight = 22;
constexpr double kMaxWidth = 420;  // the panel's widest
// The heights of a row's title and subtitle, and of the footer's origin: a
// line that starts below them never shows, and takes no room.
constexpr double kTitleHeight = 16, kSubtitleHeight = 14, kOriginHeight = 14;

// The word that tells a listener what kind of secret a row offers.
const char* KindWord(Icon icon) {
  switch (icon) {
    case Icon::key:
    case Icon::thisApp: return "password";
    case Icon::passwordsApp: return "Apple Passwords";
    case Icon::securityKey: return "security key";
    case Icon::passkey: return "passkey";
    default: return nullptr;
  }
}

// Whether `word` (ASCII) occurs in `text` as the listener hears it, case
// folded. Folding goes one character at a time, so the text is folded a piece
// at a time into a window that keeps the last letters a match may start in:
// no folded copy of a whole label, and no allocation for a piece of ASCII.
bool ContainsIgnoringCase(std::string_view text, std::string_view word) {
  if (word.empty()) return true;
  // The folded text has always ended at its first NUL.
  text = text.substr(0, text.find('\0'));
  char lowered[32];
  if (word.size() > sizeof lowered) return false;
  for (std::size_t i = 0; i < word.size(); ++i) lowered[i] = g_ascii_tolower(word[i]);
  const std::string_view needle(lowered, word.size());
  constexpr std::size_t kPiece = 256;
  std::string window;
  window.reserve(needle.size() + 3 * kPiece);
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = std::min(at + kPiece, text.size());
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    std::string_view piece = text.substr(at, end - at);
    at = end;
    if (std::all_of(piece.begin(), piece.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      for (char c : piece) window.push_back(g_ascii_tolower(c));
    } else {
      char* folded = g_utf8_casefold(piece.data(), static_cast<gssize>(piece.size()));
      window.append(folded);
      g_free(folded);
    }
    if (window.find(needle) != std::string::npos) return true;
    if (window.size() >= needle.size()) window.erase(0, window.size() - (needle.size() - 1));
  }
  return false;
}

bool SameRows(const std::vector<DropdownRow>& a, const std::vector<DropdownRow>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto &x = a[i], &y = b[i];
    if (x.icon != y.icon || x.dismissible != y.dismissible || x.separatorAbove != y.separatorAbove ||
        !SameText(x.id, y.id) || !SameText(x.title, y.title) || !SameText(x.subtitle, y.subtitle))
      return false;
  }
  return true;
}

bool HasSubtitle(const DropdownRow& row) { return row.subtitle && !row.subtitle->empty(); }

}  // namespace

// AFListView

void AFListView::updateTrackingAreas() {
  if (trackingArea_) removeTrackingArea(trackingArea_);
  // Reports while the application is inactive too: the browser may not be
  // frontmost when the user points at a suggestion.
  trackingArea_ =
      std::make_shared<ui::TrackingArea>(visibleRect(),
                                         ui::TrackingArea::mouseEnteredAndExited | ui::TrackingArea::mouseMoved |
                                             ui::TrackingArea::activeAlways | ui::TrackingArea::inVisibleRect,
                                         sharedView());
  addTrackingArea(trackingArea_);
}

void AFListView::moved(const ui::Event& e) {
  auto c = controller_.lock();
  if (!c) return;
  c->notePointerEvent(e);
  c->pointerMovedTo(convertPointFrom(e.locationInWindow, nullptr));
}

void AFListView::mouseMoved(const ui::Event& e) { moved(e); }
void AFListView::mouseDragged(const ui::Event& e) { moved(e); }
void AFListView::mouseEntered(const ui::Event& e) { moved(e); }

void AFListView::mouseExited(const ui::Event&) {
  if (auto c = controller_.lock()) c->pointerLeft();
}

void AFListView::mouseDown(const ui::Event& e) {
  auto c = controller_.lock();
  if (!c) return;
  c->notePointerEvent(e);
  c->pressedAt(convertPointFrom(e.locationInWindow, nullptr));
}

void AFListView::mouseUp(const ui::Event& e) {
  if (auto c = controller_.lock()) c->releasedAt(convertPointFrom(e.locationInWindow, nullptr));
}

void AFListView::scrollWheel(const ui::Event& e) {
  // The scroll view scrolls first; then whatever row is now under the
  // pointer is the hover row. Scrolling never counts as moving for the guard.
  ui::View::scrollWheel(e);
  auto c = controller_.lock();
  auto w = window();
  if (!c || !w) return;
  ui::Point screen = ui::Application::shared().mouseLocation();
  c->pointerMovedTo(convertPointFrom(w->convertPointFromScreen(screen), nullptr));
}

// AFDismissButton

void AFDismissButton::mouseDown(const ui::Event& e) {
  auto c = controller_.lock();
  if (!c) return;
  c->notePointerEvent(e);
  if (c->clicksAllowed()) ui::Button::mouseDown(e);
}

// AFRowView

bool AFRowView::isLargeIconRow(const DropdownRow& row) {
  return HasSubtitle(row) && (row.icon == Icon::passkey || row.icon == Icon::passwordsApp || row.icon == Icon::thisApp);
}

double AFRowView::heightFor(const DropdownRow& row) {
  if (isLargeIconRow(row)) return 46;
  return HasSubtitle(row) ? 42 : 28;
}

AFRowView::AFRowView(const DropdownRow& row, const std::shared_ptr<AFDropdownController>& controller, double iconColumn,
                     double cornerRadius)
    : ui::View({0, 0, 100, heightFor(row)}),
      controller_(controller),
      iconColumn_(iconColumn),
      cornerRadius_(cornerRadius),
      rowId_(row.id) {}

std::shared_ptr<AFRowView> AFRowView::make(const DropdownRow& row,
                                           const std::shared_ptr<AFDropdownController>& controller, double iconColumn,
                                           double cornerRadius) {
  auto view = std::make_shared<AFRowView>(row, controller, iconColumn, cornerRadius);
  view->build(row);
  return view;
}

void AFRowView::build(const DropdownRow& row) {
  auto controller = controller_.lock();
  bool large = isLargeIconRow(row);
  title_ = SingleLineLabel(row.title, ui::Font::systemFont(13), ui::Color::labelColor());
  addSubview(title_);
  if (HasSubtitle(row)) {
    subtitle_ = SingleLineLabel(row.subtitle, ui::Font::systemFont(11), ui::Color::secondaryLabelColor());
    addSubview(subtitle_);
  }
  // The spoken texts are built from the labels' own text, each at its size
  // at once: a row of long labels converts its text once.
  const std::string& title = title_->stringValue();
  const char* kind = KindWord(row.icon);
  std::string spoken;
  spoken.reserve(title.size() + (subtitle_ ? 2 + subtitle_->stringValue().size() : 0) +
                 (kind ? 2 + std::strlen(kind) : 0));
  spoken = title;
  if (subtitle_) spoken.append(", ").append(subtitle_->stringValue());
  if (kind && !ContainsIgnoringCase(spoken, kind)) spoken.append(", ").append(kind);
  setAccessibilityLabel(std::move(spoken));

  if (auto image = ImageForIcon(row.icon, large ? 21 : 14)) {
    icon_ = std::make_shared<ui::ImageView>();
    icon_->setImage(image);
    icon_->setImageScaling(image->isTemplate() ? ui::ImageScaling::none : ui::ImageScaling::proportionallyUpOrDown);
    iconSide_ = large ? 28 : (image->isTemplate() ? 20 : 18);
    iconColor_ = row.icon == Icon::passkey ? ui::Color::systemRed() : ui::Color::secondaryLabelColor();
    icon_->setContentTintColor(iconColor_);
    addSubview(icon_);
  }
  if (row.dismissible) {
    std::string label;
    label.reserve(8 + title.size());
    label.append("Dismiss ").append(title);
    dismiss_ = std::make_shared<AFDismissButton>();
    dismiss_->setImage(SymbolImage("xmark.circle.fill", 13, label));
    dismiss_->setController(controller);
    dismiss_->setBordered(false);
    dismiss_->setContentTintColor(ui::Color::tertiaryLabelColor());
    dismiss_->setAccessibilityRole("AXButton");
    dismiss_->setAccessibilityElement(true);
    dismiss_->setAccessibilityLabel(std::move(label));
    addSubview(dismiss_);
  }
  setAccessibilityElement(true);
  setAccessibilityRole("AXRow");
  std::weak_ptr<AFDropdownController> weak = controller_;
  setAccessibilityPressAction([weak, id = rowId_] {
    if (auto c = weak.lock()) c->pressRow(id);
    return true;
  });
}

double AFRowView::naturalWidth() const {
  // A text wider than the panel's widest widens it no further.
  double w = TextWidth(*title_, kMaxWidth, kTitleHeight);
  if (subtitle_) w = std::max(w, TextWidth(*subtitle_, kMaxWidth, kSubtitleHeight));
  double result = w + 16;
  if (iconColumn_ != 0) result += iconColumn_ + 7;
  if (dismiss_) result += 25;
  return result;
}

void AFRowView::layoutToWidth(double w) {
  double h = frame().size.height;
  setFrameSize({w, h});
  if (icon_)
    icon_->setFrame(
        {std::floor((iconColumn_ - iconSide_) / 2) + 8, std::floor((h - iconSide_) / 2), iconSide_, iconSide_});
  double x0 = iconColumn_ != 0 ? iconColumn_ + 15 : 8;
  double right = w - 8;
  if (dismiss_) {
    dismiss_->setFrame({w - 24, std::floor((h - 18) / 2), 18, 18});
    right = w - 31;
    // The action goes through the row, which names itself to the dropdown;
    // set here because a row cannot name itself while it is being made.
    std::weak_ptr<AFRowView> weak = std::static_pointer_cast<AFRowView>(sharedView());
    dismiss_->setAction([weak] {
      if (auto row = weak.lock()) row->dismissClicked();
    });
  }
  double tw = std::max(right - x0, 10.0);
  if (subtitle_) {
    double y = std::floor((h - 30) / 2);
    title_->setFrame({x0, y, tw, kTitleHeight});
    subtitle_->setFrame({x0, y + kTitleHeight, tw, kSubtitleHeight});
  } else {
    title_->setFrame({x0, std::floor((h - kTitleHeight) / 2), tw, kTitleHeight});
  }
}

void AFRowView::setHighlighted(bool highlighted) {
  if (highlighted == highlighted_) return;
  highlighted_ = highlighted;
  setNeedsDisplay(true);
  setAccessibilitySelected(highlighted);
  const ui::Color& on = ui::Color::alternateSelectedControlTextColor();
  title_->setTextColor(highlighted ? on : ui::Color::labelColor());
  if (subtitle_) subtitle_->setTextColor(highlighted ? on : ui::Color::secondaryLabelColor());
  if (icon_) icon_->setContentTintColor(highlighted ? on : iconColor_);
  if (dismiss_) dismiss_->setContentTintColor(highlighted ? on : ui::Color::tertiaryLabelColor());
}

void AFRowView::draw(ui::GraphicsContext& ctx, const ui::Rect&) {
  if (!highlighted_) return;
  ctx.fill(ui::Path::roundedRect(bounds(), cornerRadius_, cornerRadius_),
           ui::Color::selectedContentBackgroundColor().cgColor());
}

std::shared_ptr<ui::View> AFRowView::hitTest(ui::Point point) {
  auto hit = ui::View::hitTest(point);
  if (!hit) return nullptr;
  if (dismiss_ && hit->isDescendantOf(*dismiss_)) return dismiss_;
  return sharedView();
}

void AFRowView::viewDidChangeEffectiveAppearance() { setNeedsDisplay(true); }

void AFRowView::dismissClicked() {
  if (auto c = controller_.lock()) c->dismissRow(rowId_);
}

// AFDropdownController

std::shared_ptr<AFDropdownController>& gDropdown() {
  static auto* slot = new std::shared_ptr<AFDropdownController>();
  return *slot;
}

AFDropdownController::AFDropdownController(const std::shared_ptr<ui::Window>& parent, DropdownOptions options,
                                           std::shared_ptr<EventSink> sink)
    : AFPanelHost(parent, AFPanel::panelAllowingKey(false), std::move(sink)),
      anchor_(options.anchor),
      rowModels_(std::move(options.rows)),
      selectedId_(std::move(options.selectedId)),
      radius_(DropdownCornerRadius()),
      frameOriginText_(std::move(options.frameOrigin)) {
  armClickGuard();
}

std::shared_ptr<AFDropdownController> AFDropdownController::make(const std::shared_ptr<ui::Window>& parent,
                                                                 DropdownOptions options,
                                                                 std::shared_ptr<EventSink> sink) {
  auto controller = makeHost<AFDropdownController>(parent, std::move(options), std::move(sink));
  controller->build();
  return controller;
}

void AFDropdownController::build() {
  auto self = std::static_pointer_cast<AFDropdownController>(shared_from_this());
  ui::Size size = panel()->frame().size;
  root_ = std::make_shared<AFFlippedView>(ui::Rect{0, 0, size.width, size.height});
  list_ = std::make_shared<AFListView>();
  list_->setController(self);
  list_->setAccessibilityElement(true);
  list_->setAccessibilityRole("AXList");
  list_->setAccessibilityLabel("AutoFill suggestions");
  scroll_ = std::make_shared<ui::ScrollView>();
  scroll_->setDrawsBackground(false);
  scroll_->setHasBorder(false);
  scroll_->setHasVerticalScroller(true);
  scroll_->setScrollerStyle(ui::ScrollerStyle::overlay);
  scroll_->setAutohidesScrollers(true);
  scroll_->setDocumentView(list_);
  root_->addSubview(scroll_);
  if (frameOriginText_ && !frameOriginText_->empty()) {
    frameOrigin_ = SingleLineLabel(frameOriginText_, ui::Font::systemFont(11), ui::Color::secondaryLabelColor());
    // The end of a long origin is the part that tells sites apart.
    frameOrigin_->setLineBreakMode(ui::LineBreakMode::truncatingHead);
    root_->addSubview(frameOrigin_);
  }
  InstallBackground(*panel(), root_, radius_);
  panel()->setTitle("AutoFill");
  panel()->setAccessibilitySubrole("AXFloatingWindow");
  rebuildRows();
}

void AFDropdownController::present() {
  relayout();
  if (rowModels_.empty()) return;
  attachFloating(false);
  scroll_->flashScrollers();
  showSelectedRow();
}

void AFDropdownController::rebuildRows() {
  for (auto& v : rowViews_) v->removeFromSuperview();
  for (auto& s : separators_) s->removeFromSuperview();
  rowViews_.clear();
  separators_.clear();
  double iconColumn = 0;
  for (const auto& row : rowModels_) {
    if (row.icon != Icon::none) iconColumn = std::max(iconColumn, 20.0);
    if (AFRowView::isLargeIconRow(row)) iconColumn = 28;
  }
  double rowRadius = std::max(radius_ - 5, 4.0);
  auto self = std::static_pointer_cast<AFDropdownController>(shared_from_this());
  for (std::size_t i = 0; i < rowModels_.size(); ++i) {
    const auto& row = rowModels_[i];
    if (i > 0 && row.separatorAbove) {
      auto separator = std::make_shared<ui::Box>();
      separator->setBoxType(ui::BoxType::separator);
      list_->addSubview(separator);
      separators_.push_back(separator);
    }
    auto view = AFRowView::make(row, self, iconColumn, rowRadius);
    list_->addSubview(view);
    rowViews_.push_back(view);
  }
  refreshHighlight();
}

void AFDropdownController::relayout() {
  auto parentWindow = parent();
  if (!parentWindow) return;
  ui::Rect a = AnchorInScreen(parentWindow.get(), anchor_);
  ui::Rect v = VisibleFrameFor(a, parentWindow.get());

  // Once one text takes the panel to its widest, no other can widen it: the
  // rest are not measured.
  double natural = 0;
  for (auto& row : rowViews_) {
    if (natural + 10 >= kMaxWidth) break;
    natural = std::max(natural, row->naturalWidth());
  }
  if (frameOrigin_ && natural + 10 < kMaxWidth)
    natural = std::max(natural, TextWidth(*frameOrigin_, kMaxWidth, kOriginHeight) + 16);
  double w = std::min(std::max(std::max(a.width(), natural + 10), 220.0), kMaxWidth);
  if (!v.isEmpty()) w = std::min(w, v.width() - 12);
  double rowWidth = w - 10;

  double y = 0;
  std::size_t separator = 0;
  for (std::size_t i = 0; i < rowViews_.size(); ++i) {
    auto& row = rowViews_[i];
    double h = row->frame().size.height;
    if (i == 0) {
      y = kRowInset;
    } else if (rowModels_[i].separatorAbove) {
      y += 4;
      separators_[separator++]->setFrame({13, y, rowWidth - 16, 1});
      y += 5;
    }
    row->setFrameOrigin({kRowInset, y});
    row->layoutToWidth(rowWidth);
    y += h;
  }
  double contentHeight = rowViews_.empty() ? 10 : y + kRowInset;

  double footer = frameOrigin_ ? kFooterHeight : 0;
  double wanted = std::min(contentHeight, kMaxListHeight) + footer;
  double below = wanted, above = 0;
  if (!v.isEmpty()) {
    below = a.minY() - v.minY() - 10;
    above = v.maxY() - a.maxY() - 10;
  }
  bool opensAbove = below < above && below < wanted;
  double available = std::max(opensAbove ? above : below, 60 + footer);
  double h = std::min(wanted, available);

  double x = a.minX();
  double oy = opensAbove ? a.maxY() + 4 : a.minY() - 4 - h;
  if (!v.isEmpty()) {
    // Upper bounds first, so the lower bound wins when the panel does not fit.
    x = std::max(std::min(x, v.maxX() - 6 - w), v.minX() + 6);
    oy = std::max(std::min(oy, v.maxY() - 6 - h), v.minY() + 6);
  }
  panel()->setFrame({x, oy, w, h});
  scroll_->setFrame({0, 0, w, h - footer});
  list_->setFrame({0, 0, w, std::max(contentHeight, h - footer)});
  list_->updateTrackingAreas();
  scroll_->setVerticalScrollElasticity(contentHeight <= h - footer ? ui::ScrollElasticity::none
                                                                   : ui::ScrollElasticity::automatic);
  if (frameOrigin_) frameOrigin_->setFrame({13, h - footer, w - 26, kOriginHeight});
  panel()->invalidateShadow();
}

void AFDropdownController::applyUpdate(DropdownUpdate update) {
  bool changed = false;
  if (update.hasRows && !SameRows(update.rows, rowModels_)) {
    rowModels_ = std::move(update.rows);
    rebuildRows();
    armClickGuard();
    hoverId_.reset();
    pressedId_.reset();
    changed = true;
  }
  if (update.hasAnchor && !(update.anchor == anchor_)) {
    anchor_ = update.anchor;
    armClickGuard();
    changed = true;
  }
  if (changed) {
    relayout();
    if (rowModels_.empty()) {
      panel()->orderOut();
    } else if (!panel()->parentWindow()) {
      attachFloating(false);
    } else if (!panel()->isVisible()) {
      panel()->orderFront();
    }
  }
  if (update.hasSelectedId) {
    const auto& current = hoverId_ ? hoverId_ : selectedId_;
    bool selectionChanged = !SameText(update.selectedId, current);
    selectedId_ = std::move(update.selectedId);
    if (selectionChanged) {
      hoverId_.reset();
      refreshHighlight();
      showSelectedRow();
      return;
    }
  }
  refreshHighlight();
}

void AFDropdownController::refreshHighlight() {
  const auto& target = hoverId_ ? hoverId_ : selectedId_;
  for (auto& row : rowViews_) row->setHighlighted(target && row->rowId() == *target);
}

std::shared_ptr<AFRowView> AFDropdownController::rowAtPoint(ui::Point p) const {
  for (auto& row : rowViews_)
    if (row->frame().containsMouse(p, true)) return row;
  return nullptr;
}

void AFDropdownController::showSelectedRow() {
  if (!selectedId_) return;
  for (auto& row : rowViews_) {
    if (row->rowId() != *selectedId_) continue;
    list_->scrollRectToVisible(row->frame().insetBy(0, -5));
    ui::Application::shared().postAccessibilityNotification(list_, "AXSelectedRowsChanged");
    Announce(row->announcement());
    return;
  }
}

void AFDropdownController::armClickGuard() {
  pressGuard_.arm();
  pointerAtArm_ = ui::Application::shared().mouseLocation();
  pointerMoved_ = false;
}

void AFDropdownController::notePointerEvent(const ui::Event& event) {
  auto w = event.window.lock();
  ui::Point p = w ? w->convertPointToScreen(event.locationInWindow) : event.locationInWindow;
  if (std::fabs(p.x - pointerAtArm_.x) > 0.5 || std::fabs(p.y - pointerAtArm_.y) > 0.5) pointerMoved_ = true;
}

bool AFDropdownController::guardTimeElapsed() const { return pressGuard_.elapsed(); }

bool AFDropdownController::clicksAllowed() const { return pointerMoved_ && guardTimeElapsed(); }

void AFDropdownController::pointerMovedTo(ui::Point p) {
  if (!pointerMoved_) return;
  auto row = rowAtPoint(p);
  if (!row) {
    pointerLeft();
    return;
  }
  if (hoverId_ && *hoverId_ == row->rowId()) return;
  hoverId_ = row->rowId();
  hoverReported_ = true;
  refreshHighlight();
  sink()->Send(PanelEvent::withId("hover", row->rowId()));
}

void AFDropdownController::pointerLeft() {
  hoverId_.reset();
  refreshHighlight();
  if (!hoverReported_) return;
  hoverReported_ = false;
  sink()->Send(PanelEvent::withId("hover", std::nullopt));
}

void AFDropdownController::pressedAt(ui::Point p) {
  pressedId_.reset();
  if (!clicksAllowed()) return;
  if (auto row = rowAtPoint(p)) pressedId_ = row->rowId();
}

void AFDropdownController::releasedAt(ui::Point p) {
  auto pressed = std::move(pressedId_);
  pressedId_.reset();
  if (!pressed || !clicksAllowed()) return;
  auto row = rowAtPoint(p);
  if (row && row->rowId() == *pressed) sendSelect(*pressed);
}

void AFDropdownController::pressRow(const std::u16string& rowId) {
  if (guardTimeElapsed()) sendSelect(rowId);
}

void AFDropdownController::sendSelect(const std::u16string& rowId) {
  sink()->Send(PanelEvent::withId("select", rowId));
}

void AFDropdownController::dismissRow(const std::u16string& rowId) {
  if (guardTimeElapsed()) sink()->Send(PanelEvent::withId("dismiss-row", rowId));
}

void AFDropdownController::sendClosedEvent() { sink()->Send(PanelEvent{"closed", {}}); }

void AFDropdownController::closedItself() {
  if (gDropdown().get() == this) gDropdown().reset();
}

// The three entry points.

void ShowDropdown(const std::shared_ptr<ui::Window>& window, DropdownOptions options, std::shared_ptr<EventSink> sink) {
  if (auto old = gDropdown()) old->closeItself();
  auto controller = AFDropdownController::make(window, std::move(options), std::move(sink));
  gDropdown() = controller;
  controller->present();
}

void UpdateDropdown(DropdownUpdate update) {
  if (auto current = gDropdown()) current->applyUpdate(std::move(update));
}

void HideDropdown() {
  auto current = std::move(gDropdown());
  gDropdown().reset();
  if (current) current->close();
}

}  // namespace fillsheet
