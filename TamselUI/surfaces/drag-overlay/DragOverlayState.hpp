#pragma once
// The card of a dragged tab: its model (the host's card snapshot for one
// layer, its screenshot and favicon in an image store of its own, fetched
// again only when the pair of addresses changes) and its surface, a rounded
// card centred in the overlay that grows from the tab's size into a page
// preview as the drag goes on, fading the tab's favicon and title out, and
// that appears and disappears with a scale-and-fade about a point the host
// names. The overlay never takes a click.
//
// This file: the model, `DragOverlayState`; the surface is `NativeRoute_ui_drag_overlay`
// (NativeRoute_ui_drag_overlay.hpp).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TamselUI/bridge/NativeBridge.hpp"
#include "TamselUI/bridge/NativePayloadRecords.hpp"
#include "TamselUI/kit/NativeImageStore.hpp"
#include "platform/dispatch/background.hpp"
#include "platform/dispatch/cancellable.hpp"
#include "platform/dispatch/main_queue.hpp"
#include "platform/ui/observable.hpp"

namespace tamsel_ui {

// The label of a card for several tabs: the count as a whole number (clamped
// to the signed 64-bit range) and " tabs"; the title for a count of 1 or less.
std::string dragCardLabel(const NativeDragCard& card);

class DragOverlayState : public ui::ObservableObject, public std::enable_shared_from_this<DragOverlayState> {
 public:
  static constexpr std::int64_t kRetainedImageBytes = 2 * 1024 * 1024;
  static constexpr std::int64_t kImagePixels = 512;

  static std::shared_ptr<DragOverlayState> make(std::shared_ptr<NativeBridge> bridge,
                                                dispatch::MainQueue& queue = dispatch::MainQueue::main(),
                                                dispatch::BackgroundPool& pool = dispatch::BackgroundPool::shared());
  DragOverlayState(std::shared_ptr<NativeBridge> bridge, dispatch::MainQueue& queue, dispatch::BackgroundPool& pool);

  ui::Published<std::optional<NativeDragCard>> card{*this};
  // Keyed by URL; made on first use.
  NativeImageStore& images() { return images_.get(); }
  const std::vector<std::string>& sources() const { return sources_; }

  void connect();
  void disconnect();

 private:
  void receive(const NativeValue& body);

  std::shared_ptr<NativeBridge> bridge_;
  NativeLazyImageStore images_;
  std::vector<dispatch::Cancellable> subscriptions_;
  std::vector<std::string> sources_;
};

}  // namespace tamsel_ui
