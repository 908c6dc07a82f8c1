#include "TamselUI/surfaces/browser-action-list/ExtensionRows.hpp"

#include <algorithm>
#include <cmath>

#include "TamselUI/kit/NativeIcons.hpp"
#include "TamselUI/kit/NativePalette.hpp"
#include "TamselUI/kit/controls/NativeTextDrawing.hpp"
#include "platform/ui/animation.hpp"
#include "platform/ui/graphics_context.hpp"
#include "platform/ui/text_layout.hpp"
#include "platform/ui/window.hpp"

namespace tamsel_ui {
namespace {

const ui::Font& badgeFont() {
  static const ui::Font font = ui::Font::systemFont(9, ui::FontWeight::medium);
  return font;
}

// A colour from four 0…255 numbers, as the host sends badge colours.
std::optional<ui::Color> colorOf(const std::vector<double>& rgba) {
  if (rgba.size() != 4) return std::nullopt;
  return ui::Color::srgb(rgba[0] / 255, rgba[1] / 255, rgba[2] / 255, rgba[3] / 255);
}

bool highlightedOrPressed(const NativeMenuRow& row) { return row.menuHighlighted() || row.isHighlighted(); }

// The first character of a UTF-8 text, upper-cased when it is ASCII.
std::string initialOf(const std::string& title) {
  std::size_t length = 1;
  auto lead = static_cast<unsigned char>(title[0]);
  if (lead >= 0xF0)
    length = 4;
  else if (lead >= 0xE0)
    length = 3;
  else if (lead >= 0xC0)
    length = 2;
  std::string first = title.substr(0, std::min(length, title.size()));
  if (first.size() == 1) first[0] = static_cast<char>(std::toupper(lead));
  return first;
}

}  // namespace

// ---- the menu button ---------------------------------------------------------

std::shared_ptr<ExtensionMenuButton> ExtensionMenuButton::make() { return NativeMenuRow::make<ExtensionMenuButton>(); }

ExtensionMenuButton::ExtensionMenuButton() : NativeMenuRow("", std::nullopt, NativeIcons::image("dots-vertical")) {
  setIconInset(4);
  setIconSize(16);
  setForegroundColor(tamselMuted());
}

void ExtensionMenuButton::setMenuHighlighted(bool highlighted) {
  NativeMenuRow::setMenuHighlighted(highlighted);
  if (auto row = std::dynamic_pointer_cast<ExtensionActionRow>(superview())) row->showMenuButton();
}

void ExtensionMenuButton::draw(ui::GraphicsContext& context, const ui::Rect&) {
  if (highlightedOrPressed(*this))
    context.fill(ui::Path::ellipse(bounds()), tamselForeground().withAlpha(0.05).cgColor());
}

// ---- the action row ------------------------------------------------------------

std::optional<ExtensionActionRow::Badge> ExtensionActionRow::Badge::of(
    const NativeExtensionToolbarSnapshotActionsItem& item) {
  if (item.text.empty()) return std::nullopt;
  ui::Color background = ui::Color::white(117.0 / 255);
  if (item.color)
    if (auto given = colorOf(*item.color)) background = *given;
  ui::Color foreground;
  if (auto given = colorOf(item.textColor); given && given->cgColor().alpha != 0) {
    foreground = *given;
  } else {
    ui::Rgba b = background.cgColor();
    foreground = 0.299 * b.red + 0.587 * b.green + 0.114 * b.blue > 0.5 ? ui::Color::black() : ui::Color::whiteColor();
  }
  return Badge{item.text, background, foreground};
}

double ExtensionActionRow::Badge::width() const {
  // An extension sets its own badge text: it is measured no wider than the
  // menu's rows, past which the badge, growing leftwards from the tile,
  // shows nothing more.
  return std::max(std::ceil(nativeTextWidth(text, badgeFont(), kBadgeWidthLimit)) + 4, 12.0);
}

std::shared_ptr<ExtensionActionRow> ExtensionActionRow::make() {
  auto row = NativeMenuRow::make<ExtensionActionRow>();
  row->addSubview(row->menuButton_);
  row->showMenuButton();
  return row;
}

ExtensionActionRow::ExtensionActionRow() : NativeMenuRow(""), menuButton_(ExtensionMenuButton::make()) {
  setWantsLayer(true);
  placeholder_->setCornerRadius(4);
  layer()->addSublayer(placeholder_);
  updatePlaceholder();
}

void ExtensionActionRow::setIcon(ui::ImagePtr icon) {
  icon_ = std::move(icon);
  updatePlaceholder();
  setNeedsDisplay(true);
}

void ExtensionActionRow::setShowsInitial(bool shows) {
  showsInitial_ = shows;
  updatePlaceholder();
  setNeedsDisplay(true);
}

void ExtensionActionRow::setBadge(std::optional<Badge> badge) {
  badge_ = std::move(badge);
  setNeedsDisplay(true);
}

void ExtensionActionRow::setActionEnabled(bool enabled) {
  actionEnabled_ = enabled;
  setNeedsDisplay(true);
}

void ExtensionActionRow::showMenuButton() {
  menuButton_->setHidden(!menuHighlighted() && !menuButton_->menuHighlighted());
  setNeedsDisplay(true);
}

void ExtensionActionRow::setMenuHighlighted(bool highlighted) {
  NativeMenuRow::setMenuHighlighted(highlighted);
  showMenuButton();
}

// A secondary click is the extension's own context menu, even while its
// action is disabled.
void ExtensionActionRow::rightMouseDown(const ui::Event&) {
  if (onContextMenu_) onContextMenu_();
}

void ExtensionActionRow::viewDidMoveToWindow() {
  NativeMenuRow::viewDidMoveToWindow();
  updatePlaceholder();
}

void ExtensionActionRow::viewDidChangeEffectiveAppearance() {
  NativeMenuRow::viewDidChangeEffectiveAppearance();
  updatePlaceholder();
}

void ExtensionActionRow::layout() {
  NativeMenuRow::layout();
  double midY = bounds().height() / 2;
  menuButton_->setFrame({bounds().width() - 28, midY - 12, 24, 24});
  ui::TransactionScope still(true);
  placeholder_->setFrame({11, midY - 7, 14, 14});
}

// Pulses while the icons are still unknown; still, and hidden, once there
// is an icon or a letter to show.
void ExtensionActionRow::updatePlaceholder() {
  bool shows = !icon_ && !showsInitial_;
  {
    ui::TransactionScope still(true);
    placeholder_->setHidden(!shows);
    performWithEffectiveAppearance([&] { placeholder_->setBackgroundColor(tamselMuted().withAlpha(0.2).cgColor()); });
  }
  static const std::string key = "pulse";
  if (shows && window() && !ui::Application::shared().accessibilityDisplayShouldReduceMotion()) {
    if (placeholder_->animation(key)) return;
    ui::KeyframeAnimation pulse("opacity");
    pulse.values = {1.0, 0.5, 1.0};
    pulse.keyTimes = {0, 0.5, 1};
    pulse.timingFunctions = {ui::TimingFunction{0.4, 0, 0.6, 1}, ui::TimingFunction{0.4, 0, 0.6, 1}};
    pulse.duration = 2;
    pulse.repeatCount = ui::Animation::infinity;
    placeholder_->addAnimation(pulse, key);
  } else {
    placeholder_->removeAnimation(key);
  }
}

ui::Rect ExtensionActionRow::tileRect() const { return {4, bounds().height() / 2 - 14, 28, 28}; }

ui::Rect ExtensionActionRow::badgeRect() const {
  double w = badge_ ? badge_->width() : 0;
  return {32 - w, bounds().height() / 2 + 2, w, 12};
}

ui::Rect ExtensionActionRow::titleRect() const {
  double right = menuButton_->isHidden() ? bounds().width() - 4 : menuButton_->frame().minX() - 8;
  return {40, 0, std::max(right - 40, 0.0), bounds().height()};
}

void ExtensionActionRow::draw(ui::GraphicsContext& context, const ui::Rect&) {
  double alpha = actionEnabled_ ? 1 : 0.4;
  if (highlightedOrPressed(*this))
    context.fill(ui::Path::roundedRect(bounds(), 6, 6), tamselHover().withAlpha(0.5).cgColor());
  ui::Rect tile = tileRect();
  context.fill(ui::Path::roundedRect(tile, 6, 6), tamselMutedBackground().withAlpha(0.5 * alpha).cgColor());
  if (icon_) {
    context.drawImage(*icon_, tile.insetBy(4.2, 4.2), std::nullopt, alpha);
  } else if (showsInitial_ && !label().empty()) {
    ui::Rect letter = tile.insetBy(2.8, 2.8);
    context.fill(ui::Path::roundedRect(letter, 4, 4), tamselMuted().withAlpha(alpha).cgColor());
    drawNativeText(initialOf(label()), letter, ui::Font::systemFont(10.4, ui::FontWeight::medium), tamselBackground(),
                   ui::TextAlignment::center);
  }
  if (badge_) {
    ui::Rect r = badgeRect();
    context.fill(ui::Path::roundedRect(r, 2, 2), badge_->background.cgColor());
    drawNativeText(badge_->text, r, badgeFont(), badge_->foreground, ui::TextAlignment::center);
  }
  drawNativeText(label(), titleRect(), ui::Font::systemFont(12), tamselForeground());
}

// ---- the footer ------------------------------------------------------------------

std::shared_ptr<ExtensionsFooterRow> ExtensionsFooterRow::make(std::string title) {
  return NativeMenuRow::make<ExtensionsFooterRow>(std::move(title), std::nullopt, nullptr, nullptr);
}

ExtensionsFooterRow::ExtensionsFooterRow(std::string title, std::optional<std::string> subtitle, ui::ImagePtr image,
                                         std::function<void()> action)
    : NativeMenuRow(std::move(title), std::move(subtitle), std::move(image), std::move(action)) {
  ui::ImagePtr arrow = NativeIcons::image("arrow-up-right");
  arrow_->setImage(arrow ? arrow : std::make_shared<ui::Image>(ui::Size{}));
}

void ExtensionsFooterRow::layout() {
  NativeMenuRow::layout();
  if (!arrow_->superview()) {
    arrow_->setContentTintColor(tamselMuted());
    arrow_->setAccessibilityElement(false);
    addSubview(arrow_);
  }
  arrow_->setFrame({bounds().width() - 19, bounds().height() / 2 - 7.5, 15, 15});
}

void ExtensionsFooterRow::draw(ui::GraphicsContext& context, const ui::Rect&) {
  if (highlightedOrPressed(*this))
    context.fill(ui::Path::roundedRect(bounds(), 6, 6), tamselHover().withAlpha(0.5).cgColor());
  drawNativeText(label(), {4, 0, bounds().width() - 30, bounds().height()}, ui::Font::systemFont(12),
                 tamselForeground());
}

}  // namespace tamsel_ui
