#include "TamselUI/surfaces/download-arrival/DownloadArrivalState.hpp"

#include <utility>

namespace tamsel_ui {

std::shared_ptr<DownloadArrivalState> DownloadArrivalState::make(std::shared_ptr<NativeBridge> bridge,
                                                                 dispatch::MainQueue& queue,
                                                                 dispatch::BackgroundPool& pool) {
  return std::make_shared<DownloadArrivalState>(std::move(bridge), queue, pool);
}

DownloadArrivalState::DownloadArrivalState(std::shared_ptr<NativeBridge> bridge, dispatch::MainQueue& queue,
                                           dispatch::BackgroundPool& pool)
    : bridge_(std::move(bridge)), images_(bridge_, kRetainedIconBytes, queue, pool) {}

void DownloadArrivalState::connect() {
  std::weak_ptr<DownloadArrivalState> weak = weak_from_this();
  const auto& scope = bridge_->scope();
  std::vector<dispatch::Cancellable> next;
  next.push_back(ui::forwardChanges(images(), weak));
  next.push_back(bridge_->subscribe("ui.theme", scope.windowId, [weak](const NativeValue& body) {
    if (auto self = weak.lock()) self->resolvedTheme = body["resolvedTheme"].string().value_or("light");
  }));
  next.push_back(bridge_->subscribe("downloads.arrival", scope.layerId, [weak](const NativeValue& body) {
    if (auto self = weak.lock()) self->receiveFlights(body);
  }));
  subscriptions_ = std::move(next);
}

void DownloadArrivalState::disconnect() {
  subscriptions_.clear();
  images().suspend();
  flights = {};
}

void DownloadArrivalState::receiveFlights(const NativeValue& body) {
  std::vector<NativeDownloadArrivalFlight> decoded;
  std::vector<NativeImageRequest> icons;
  // An element that does not fit is dropped quietly; the rest keep their order.
  for (const auto& element : body["flights"].array()) {
    auto flight = element.decode<NativeDownloadArrivalFlight>();
    if (!flight.ok()) continue;
    if (flight->iconUrl) icons.push_back(NativeImageRequest{flight->flightId, *flight->iconUrl, kIconPixels, false});
    decoded.push_back(std::move(*flight));
  }
  flights = std::move(decoded);
  images().load(icons);
}

void DownloadArrivalState::finish(const std::string& flightId) {
  bridge_->command("downloads", "arrivalFinished", NativeObject{{"flightId", flightId}});
}

}  // namespace tamsel_ui
