#include "TamselUI/surfaces/drag-overlay/DragOverlayState.hpp"

#include <cmath>
#include <limits>
#include <utility>

namespace tamsel_ui {

std::string dragCardLabel(const NativeDragCard& card) {
  if (!(card.count > 1)) return card.title;
  // A count past the 64-bit range cannot become an integer; it reads as the
  // largest one instead.
  constexpr double kLimit = 9223372036854775808.0;
  std::int64_t whole = card.count >= kLimit ? std::numeric_limits<std::int64_t>::max()
                                            : static_cast<std::int64_t>(std::trunc(card.count));
  return std::to_string(whole) + " tabs";
}

// ---- the model -------------------------------------------------------------

std::shared_ptr<DragOverlayState> DragOverlayState::make(std::shared_ptr<NativeBridge> bridge,
                                                         dispatch::MainQueue& queue, dispatch::BackgroundPool& pool) {
  return std::make_shared<DragOverlayState>(std::move(bridge), queue, pool);
}

DragOverlayState::DragOverlayState(std::shared_ptr<NativeBridge> bridge, dispatch::MainQueue& queue,
                                   dispatch::BackgroundPool& pool)
    : bridge_(std::move(bridge)), images_(bridge_, kRetainedImageBytes, queue, pool) {}

void DragOverlayState::connect() {
  std::weak_ptr<DragOverlayState> weak = weak_from_this();
  std::vector<dispatch::Cancellable> next;
  // An arriving image redraws the card.
  next.push_back(ui::forwardChanges(images(), weak));
  next.push_back(bridge_->subscribe("ui.dragCard", bridge_->scope().layerId, [weak](const NativeValue& body) {
    if (auto self = weak.lock()) self->receive(body);
  }));
  subscriptions_ = std::move(next);
}

void DragOverlayState::disconnect() {
  subscriptions_.clear();
  images().clear();
  card = std::nullopt;
  sources_.clear();
}

void DragOverlayState::receive(const NativeValue& body) {
  auto decoded = body["card"].decode<NativeDragCard>();
  card = decoded.ok() ? std::optional<NativeDragCard>(std::move(*decoded)) : std::nullopt;
  std::vector<std::string> wanted;
  if (const auto& shown = card.get()) {
    if (shown->screenshotUrl) wanted.push_back(*shown->screenshotUrl);
    if (shown->faviconUrl) wanted.push_back(*shown->faviconUrl);
  }
  if (wanted == sources_) return;
  sources_ = wanted;
  images().load(wanted, kImagePixels);
}

}  // namespace tamsel_ui
