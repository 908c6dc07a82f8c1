#include "TamselUI/surfaces/downloads-widget/DownloadsState.hpp"

#include <utility>

#include "platform/dispatch/main_queue.hpp"

namespace tamsel_ui {

std::shared_ptr<DownloadsState> DownloadsState::make(std::shared_ptr<NativeBridge> bridge, dispatch::MainQueue& queue,
                                                     dispatch::BackgroundPool& pool) {
  return std::make_shared<DownloadsState>(std::move(bridge), queue, pool);
}

DownloadsState::DownloadsState(std::shared_ptr<NativeBridge> bridge, dispatch::MainQueue& queue,
                               dispatch::BackgroundPool& pool)
    : bridge_(std::move(bridge)), images_(bridge_, kRetainedIconBytes, queue, pool) {}

void DownloadsState::connect() {
  std::weak_ptr<DownloadsState> weak = weak_from_this();
  std::vector<dispatch::Cancellable> next;
  next.push_back(ui::forwardChanges(images(), weak));
  next.push_back(
      bridge_->subscribe<NativeDownloadsWidgetSnapshot>("downloads.widget", bridge_->scope().windowId, std::nullopt,
                                                        [weak](std::optional<NativeDownloadsWidgetSnapshot> value) {
                                                          if (auto self = weak.lock()) self->receive(std::move(value));
                                                        }));
  subscriptions_ = std::move(next);
  refresh();
}

void DownloadsState::disconnect() {
  subscriptions_.clear();
  images().suspend();
}

void DownloadsState::receive(std::optional<NativeDownloadsWidgetSnapshot> value) {
  // A null or undecodable body keeps what is shown.
  if (!value) return;
  std::vector<NativeImageRequest> icons;
  for (const auto& item : value->downloads) {
    if (item.fileIconUrl) icons.push_back(NativeImageRequest{item.downloadId, *item.fileIconUrl, kIconPixels, false});
  }
  snapshot = std::move(value);
  images().load(icons);
}

void DownloadsState::act(const std::string& downloadId, const std::string& action) {
  bridge_->command("downloads", "widgetAction", NativeObject{{"id", downloadId}, {"action", action}});
  // Cancelling keeps the popover open on the row that changed.
  if (action != "cancel") dismiss();
}

void DownloadsState::clear() {
  bridge_->command("downloads", "clearWidget");
  dismiss();
}

void DownloadsState::showAll() {
  bridge_->command("downloads", "showAll");
  dismiss();
}

void DownloadsState::refresh() { bridge_->command("downloads", "refreshWidget"); }

void DownloadsState::dismiss() {
  bridge_->command("ui", "nativeComponentInteraction", NativeObject{{"kind", "dismiss"}});
}

}  // namespace tamsel_ui
