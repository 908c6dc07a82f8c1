#include "TamselUI/surfaces/tab-recency-switcher/TabRecencySwitcherState.hpp"

#include <cmath>
#include <string>
#include <utility>

#include "TamselUI/kit/NativeScreenshotSource.hpp"

namespace tamsel_ui {

namespace {

// The value truncated toward zero, when it is finite and fits a signed
// 64-bit integer (2^63 itself does not).
std::optional<std::int64_t> truncatedInteger(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  double whole = std::trunc(value);
  if (whole < -9223372036854775808.0 || whole >= 9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(whole);
}

}  // namespace

std::int64_t tabRecencySelectedIndex(double selection, std::size_t count) {
  auto s = truncatedInteger(selection);
  if (count == 0 || !s) return -1;
  auto n = static_cast<std::int64_t>(count);
  return ((*s % n) + n) % n;
}

std::int64_t tabRecencyColumns(double columns) {
  auto c = truncatedInteger(columns);
  return c && *c >= 2 ? *c : 1;
}

// ---- the model -------------------------------------------------------------

std::shared_ptr<TabRecencySwitcherState> TabRecencySwitcherState::make(std::shared_ptr<NativeBridge> bridge,
                                                                       dispatch::MainQueue& queue,
                                                                       dispatch::BackgroundPool& pool) {
  return std::make_shared<TabRecencySwitcherState>(std::move(bridge), queue, pool);
}

TabRecencySwitcherState::TabRecencySwitcherState(std::shared_ptr<NativeBridge> bridge, dispatch::MainQueue& queue,
                                                 dispatch::BackgroundPool& pool)
    : bridge_(std::move(bridge)),
      queue_(queue),
      screenshots_(bridge_, kRetainedScreenshotBytes, queue, pool),
      icons_(bridge_, kRetainedIconBytes, queue, pool) {}

void TabRecencySwitcherState::connect() {
  std::weak_ptr<TabRecencySwitcherState> weak = weak_from_this();
  std::vector<dispatch::Cancellable> next;
  // An arriving image redraws the grid.
  next.push_back(ui::forwardChanges(screenshots(), weak));
  next.push_back(ui::forwardChanges(icons(), weak));
  next.push_back(bridge_->subscribe<NativeTabRecencyPresentation>(
      "ui.tabRecencySwitcher", bridge_->scope().windowId, std::string("idle"),
      [weak](std::optional<NativeTabRecencyPresentation> value) {
        if (auto self = weak.lock()) self->receive(std::move(value));
      }));
  subscriptions_ = std::move(next);
}

void TabRecencySwitcherState::disconnect() {
  subscriptions_.clear();
  presentation = std::nullopt;
  preparedGeneration_.reset();
  screenshots().suspend();
  icons().suspend();
  pointer_.reset();
  travel_ = 0;
}

std::int64_t TabRecencySwitcherState::selectedIndex() const {
  const auto& shown = presentation.get();
  if (!shown || !shown->native) return -1;
  return tabRecencySelectedIndex(shown->selection, shown->native->items.size());
}

void TabRecencySwitcherState::receive(std::optional<NativeTabRecencyPresentation> value) {
  const auto& current = presentation.get();
  // Every change of the host's selection or generation asks the pointer to
  // travel again before it may select.
  bool moved = value.has_value() != current.has_value() ||
               (value && (value->generation != current->generation || value->selection != current->selection));
  if (moved) {
    pointer_.reset();
    travel_ = 0;
  }
  presentation = value;
  if (value && value->native && preparedGeneration_ != value->generation) prepare(*value);
}

void TabRecencySwitcherState::prepare(const NativeTabRecencyPresentation& shown) {
  preparedGeneration_ = shown.generation;
  const auto& items = shown.native->items;
  std::vector<const NativeTabHoverPresentationRegionsItem*> regions;
  for (const auto& item : items)
    for (const auto& region : item.regions) regions.push_back(&region);
  for (const auto* region : regions)
    if (!region->screenshotPath) screenshots().invalidate(region->key);
  std::vector<NativeImageRequest> pictures;
  for (const auto* region : regions) {
    if (!region->screenshotPath) continue;
    if (auto source = tabHoverScreenshotSource(*region->screenshotPath, region->screenshotUpdatedAt))
      pictures.push_back(NativeImageRequest{region->key, *source, kScreenshotPixels, false});
  }
  screenshots().load(pictures);

  std::vector<std::string> favicons, companions;
  for (const auto& item : items)
    for (const auto& label : item.labels) {
      if (label.faviconUrl) favicons.push_back(*label.faviconUrl);
      if (label.companionImageUrl) companions.push_back(*label.companionImageUrl);
    }
  favicons.insert(favicons.end(), companions.begin(), companions.end());
  for (const auto* region : regions)
    if (region->faviconUrl) favicons.push_back(*region->faviconUrl);
  icons().load(favicons, kIconPixels);

  std::weak_ptr<TabRecencySwitcherState> weak = weak_from_this();
  queue_.post([weak, generation = shown.generation, count = items.size()] {
    auto self = weak.lock();
    if (!self) return;
    const auto& now = self->presentation.get();
    if (!now || now->generation != generation) return;
    self->bridge_->command("ui", "tabRecencySwitcherReady",
                           NativeObject{{"generation", generation}, {"tabCount", static_cast<double>(count)}});
  });
}

void TabRecencySwitcherState::hover(std::int64_t index, ui::Point point) {
  const auto& shown = presentation.get();
  if (!shown || shown->phase != "visible") return;
  if (pointer_) travel_ += std::hypot(point.x - pointer_->x, point.y - pointer_->y);
  pointer_ = point;
  if (travel_ >= kMinimumTravel && index != selectedIndex())
    bridge_->command("ui", "selectTabRecencyItem",
                     NativeObject{{"generation", shown->generation}, {"index", static_cast<double>(index)}});
}

void TabRecencySwitcherState::commit(std::int64_t index) {
  const auto& shown = presentation.get();
  if (!shown || !shown->native || index < 0 || static_cast<std::size_t>(index) >= shown->native->items.size()) return;
  const auto& item = shown->native->items[static_cast<std::size_t>(index)];
  NativeValue tabId = shown->native->activeTabId == item.id ? NativeValue() : NativeValue(item.id);
  bridge_->command("ui", "commitTabRecencySwitcher", NativeObject{{"generation", shown->generation}, {"tabId", tabId}});
}

}  // namespace tamsel_ui
