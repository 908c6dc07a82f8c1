#include "TamselUI/surfaces/tab-hover-popover/TabHoverPopoverState.hpp"

#include <cassert>
#include <string>
#include <utility>

#include "TamselUI/kit/NativeScreenshotSource.hpp"

namespace tamsel_ui {

std::shared_ptr<TabHoverPopoverState> TabHoverPopoverState::make(std::shared_ptr<NativeBridge> bridge,
                                                                 dispatch::MainQueue& queue,
                                                                 dispatch::BackgroundPool& pool) {
  return std::make_shared<TabHoverPopoverState>(std::move(bridge), queue, pool);
}

TabHoverPopoverState::TabHoverPopoverState(std::shared_ptr<NativeBridge> bridge, dispatch::MainQueue& queue,
                                           dispatch::BackgroundPool& pool)
    : bridge_(std::move(bridge)),
      queue_(queue),
      chat_(ChatState::make(bridge_, queue)),
      screenshots_(bridge_, kRetainedScreenshotBytes, queue, pool),
      icons_(bridge_, kRetainedIconBytes, queue, pool) {}

void TabHoverPopoverState::connect() {
  std::weak_ptr<TabHoverPopoverState> weak = weak_from_this();
  std::vector<dispatch::Cancellable> next;
  next.push_back(ui::forwardChanges(*chat_, weak));
  next.push_back(ui::forwardChanges(screenshots(), weak));
  next.push_back(ui::forwardChanges(icons(), weak));
  next.push_back(bridge_->subscribe<NativeTabHoverPresentation>(
      "ui.tabHover", bridge_->scope().windowId, std::nullopt, [weak](std::optional<NativeTabHoverPresentation> value) {
        if (auto self = weak.lock()) self->receive(std::move(value));
      }));
  observations_ = std::move(next);
}

void TabHoverPopoverState::disconnect() {
  observations_.clear();
  chat_->disconnect();
  presentation = std::nullopt;
  screenshots().suspend();
  icons().suspend();
}

void TabHoverPopoverState::receive(std::optional<NativeTabHoverPresentation> value) {
  // A null or undecodable body keeps the card as it is.
  if (!value) return;
  if (value->phase == "visible") show(*value);
  presentation = std::move(value);
}

void TabHoverPopoverState::show(const NativeTabHoverPresentation& shown) {
  assert(queue_.isMainThread());
  chat_->preview(shown.tab ? shown.tab->sessionId : std::nullopt);

  static const std::vector<NativeTabHoverPresentationRegionsItem> kNoRegions;
  const auto& regions = shown.regions ? *shown.regions : kNoRegions;
  std::vector<NativeImageRequest> pictures;
  for (const auto& region : regions) {
    if (!region.screenshotPath) {
      screenshots().invalidate(region.key);
      continue;
    }
    auto source = tabHoverScreenshotSource(*region.screenshotPath, region.screenshotUpdatedAt);
    if (source) pictures.push_back(NativeImageRequest{region.key, *source, kScreenshotPixels, false});
  }
  screenshots().load(pictures);

  // A tab without a partner holds its place with an empty source, which the
  // store skips.
  std::vector<std::string> favicons;
  if (shown.group) {
    for (const auto& tab : shown.group->tabs) {
      favicons.push_back(tab.faviconUrl);
      favicons.push_back(tab.partner ? tab.partner->faviconUrl : std::string());
    }
  }
  for (const auto& region : regions) {
    if (region.faviconUrl) favicons.push_back(*region.faviconUrl);
  }
  icons().load(favicons, kIconPixels);
}

void TabHoverPopoverState::holdCalendar(bool hovered) {
  bridge_->command("ui", "holdCalendarPreview", NativeObject{{"hovered", hovered}});
}

void TabHoverPopoverState::join(const NativeTabHoverPresentationCalendarMeetingsItem& meeting) {
  bridge_->command("ui", "joinCalendarMeeting", NativeObject{{"id", meeting.id}});
}

}  // namespace tamsel_ui
