#include "TamselUI/surfaces/tab-recency-switcher/NativeRoute_ui_tab_recency_switcher.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "TamselUI/kit/NativeIcons.hpp"
#include "TamselUI/kit/NativePalette.hpp"
#include "TamselUI/kit/NativeViewSet.hpp"
#include "TamselUI/kit/controls/NativeTextDrawing.hpp"
#include "platform/ui/graphics_context.hpp"
#include "platform/ui/window.hpp"

namespace tamsel_ui {

// ---- the card ----------------------------------------------------------------

namespace {

constexpr double kCardHeight = 154;
constexpr double kRowPitch = 162;
constexpr double kGap = 8;
constexpr double kInset = 12.5;
constexpr double kPreviewHeight = 112;

const ui::Font& captionFont() {
  static const ui::Font font = ui::Font::systemFont(13, ui::FontWeight::medium);
  return font;
}

}  // namespace

std::shared_ptr<NativeRecencyCard> NativeRecencyCard::make() {
  auto card = std::make_shared<NativeRecencyCard>();
  card->addSubview(card->preview_);
  for (auto& icon : card->icons_) card->addSubview(icon);
  return card;
}

NativeRecencyCard::NativeRecencyCard() : NativeFlippedView(ui::Rect{}) {
  setAccessibilityElement(true);
  setAccessibilityRole("AXButton");
  preview_->setWantsLayer(true);
  preview_->layer()->setCornerRadius(8);
  preview_->layer()->setMasksToBounds(true);
  preview_->setAccessibilityElement(false);
  for (auto& icon : icons_) {
    icon->setImageScaling(ui::ImageScaling::proportionallyUpOrDown);
    icon->setAccessibilityElement(false);
    icon->setWantsLayer(true);
    icon->layer()->setMasksToBounds(true);
  }
}

void NativeRecencyCard::setSelected(bool selected) {
  selected_ = selected;
  setAccessibilitySelected(selected);
}

double NativeRecencyCard::slotWidth() const {
  double slots = labels_.size() < 2 ? 1 : 2;
  return (bounds().width() - 24) / slots;
}

ui::Rect NativeRecencyCard::captionRect(std::size_t k) const {
  double s = slotWidth();
  return {34 + static_cast<double>(k) * s, 126, std::max(s - 26, 0.0), 20};
}

ui::Rect NativeRecencyCard::dividerRect() const { return {bounds().midX() - 3, 130, 0.5, 12}; }

std::shared_ptr<ui::View> NativeRecencyCard::hitTest(ui::Point point) {
  ui::Point local = convertPointFrom(point, superview().get());
  return bounds().contains(local) ? sharedView() : nullptr;
}

void NativeRecencyCard::updateTrackingAreas() {
  if (tracking_) removeTrackingArea(tracking_);
  tracking_ =
      std::make_shared<ui::TrackingArea>(bounds(),
                                         ui::TrackingArea::mouseEnteredAndExited | ui::TrackingArea::mouseMoved |
                                             ui::TrackingArea::activeInActiveApp | ui::TrackingArea::inVisibleRect,
                                         sharedView());
  addTrackingArea(tracking_);
  NativeFlippedView::updateTrackingAreas();
}

void NativeRecencyCard::mouseEntered(const ui::Event& event) {
  if (onHover) onHover(event.locationInWindow);
}

void NativeRecencyCard::mouseMoved(const ui::Event& event) {
  if (onHover) onHover(event.locationInWindow);
}

void NativeRecencyCard::mouseUp(const ui::Event& event) {
  if (bounds().contains(convertPointFrom(event.locationInWindow, nullptr)) && onActivate) onActivate();
}

bool NativeRecencyCard::accessibilityPerformPress() {
  if (onActivate) onActivate();
  return true;
}

void NativeRecencyCard::layout() {
  NativeFlippedView::layout();
  double w = bounds().width();
  preview_->setFrame({8, 8, w - 16, kPreviewHeight});
  std::size_t slots = labels_.size() < 2 ? 1 : 2;
  double s = slotWidth();
  for (std::size_t k = 0; k < 2; ++k) {
    auto& icon = icons_[k];
    icon->setHidden(k >= slots);
    double x = 12 + static_cast<double>(k) * s;
    if (avatars_[k]) {
      icon->setFrame({x - 2, 125, 20, 20});
      icon->layer()->setCornerRadius(10);
    } else {
      icon->setFrame({x, 128, 16, 16});
      icon->layer()->setCornerRadius(0);
    }
  }
}

void NativeRecencyCard::draw(ui::GraphicsContext& context, const ui::Rect&) {
  const ui::Rgba ink = tamselForeground().cgColor();
  if (selected_) context.fill(ui::Path::roundedRect(bounds(), 16, 16), ink.withAlpha(ink.alpha * 0.15));
  context.fill(ui::Path::roundedRect(preview_->frame(), 8, 8), ink.withAlpha(ink.alpha * 0.1));
  for (std::size_t k = 0; k < std::min<std::size_t>(labels_.size(), 2); ++k)
    drawNativeText(labels_[k], captionRect(k), captionFont(), tamselForeground(), ui::TextAlignment::left, true);
  if (labels_.size() == 2) context.fill(dividerRect(), tamselBorder().cgColor());
}

// ---- the surface ---------------------------------------------------------------

NativeRoute_ui_tab_recency_switcher::NativeRoute_ui_tab_recency_switcher(std::shared_ptr<NativeBridge> bridge)
    : NativeModelSurface(bridge), state_(TabRecencySwitcherState::make(bridge)) {
  drawFrom(state_);
  setAccessibilityLabel("Switch tabs");
  panel_->setCornerRadius(24);
  panel_->setBoxShadow(NativeBoxShadow::xl2);
}

void NativeRoute_ui_tab_recency_switcher::loadView() { addSubview(panel_); }

void NativeRoute_ui_tab_recency_switcher::didDisconnect() {
  for (auto& [id, card] : cards_) card->removeFromSuperview();
  cards_.clear();
}

void NativeRoute_ui_tab_recency_switcher::update() {
  const auto& shown = state_->presentation.get();
  if (!shown || !shown->native) {
    panel_->setHidden(true);
    return;
  }
  const auto& native = *shown->native;
  panel_->setHidden(false);
  panel_->setFrame({kPanelOrigin.x, kPanelOrigin.y, native.width, native.height});

  removeUnlistedViews(cards_, native.items, [](const auto& item) -> const std::string& { return item.id; });

  auto columns = tabRecencyColumns(native.columns);
  double c = static_cast<double>(columns);
  double w = (native.width - 25 - kGap * (c - 1)) / c;
  auto selected = state_->selectedIndex();
  const auto& screenshots = state_->screenshots().images.get();
  const auto& icons = state_->icons().images.get();
  auto lookup = [](const NativeImageStore::ImageMap& map, const std::optional<std::string>& key) -> ui::ImagePtr {
    if (!key) return nullptr;
    auto found = map.find(*key);
    return found == map.end() ? nullptr : found->second;
  };
  std::weak_ptr<NativeRoute_ui_tab_recency_switcher> weak =
      std::static_pointer_cast<NativeRoute_ui_tab_recency_switcher>(sharedView());

  for (std::size_t i = 0; i < native.items.size(); ++i) {
    const auto& item = native.items[i];
    auto& card = cards_[item.id];
    if (!card) {
      card = NativeRecencyCard::make();
      panel_->addSubview(card);
    }
    auto index = static_cast<std::int64_t>(i);
    card->setFrame({kInset + static_cast<double>(index % columns) * (w + kGap),
                    kInset + static_cast<double>(index / columns) * kRowPitch, w, kCardHeight});
    card->setAccessibilityLabel(item.title);
    card->setSelected(index == selected);
    std::vector<std::string> labels;
    for (const auto& label : item.labels) labels.push_back(label.title);
    card->setLabels(std::move(labels));
    for (std::size_t k = 0; k < std::min<std::size_t>(item.labels.size(), 2); ++k) {
      const auto& label = item.labels[k];
      ui::ImagePtr companion = lookup(icons, label.companionImageUrl);
      ui::ImagePtr picture = companion;
      if (!picture) picture = lookup(icons, label.faviconUrl);
      if (!picture) picture = NativeIcons::image(label.icon);
      card->icon(k)->setImage(picture);
      card->icon(k)->setContentTintColor(!companion && !label.faviconUrl ? std::optional(tamselMuted()) : std::nullopt);
      card->setAvatar(k, companion != nullptr);
    }
    card->onHover = [weak, index](ui::Point point) {
      if (auto self = weak.lock()) self->state_->hover(index, point);
    };
    card->onActivate = [weak, index] {
      if (auto self = weak.lock()) self->state_->commit(index);
    };

    auto& regionViews = card->regions();
    removeUnlistedViews(regionViews, item.regions, [](const auto& region) -> const std::string& { return region.key; });
    double pw = w - 16;
    for (const auto& region : item.regions) {
      auto& view = regionViews[region.key];
      if (!view) {
        view = NativeCroppedImageView::make();
        card->preview()->addSubview(view);
      }
      view->setFrame({region.x * pw, region.y * kPreviewHeight, region.width * pw, region.height * kPreviewHeight});
      view->update(lookup(screenshots, region.key), lookup(icons, region.faviconUrl));
    }
    card->setNeedsLayout(true);
    card->setNeedsDisplay(true);
  }
}

}  // namespace tamsel_ui
