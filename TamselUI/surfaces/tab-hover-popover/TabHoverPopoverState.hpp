#pragma once
// The tab hover card's model: the host's presentation of the card, the page
// screenshots and favicons it draws (two image stores of its own), a chat
// model that follows the hovered tab's session, and the card's two calendar
// actions. Only a "visible" presentation moves the chat session and the
// images; every presentation is kept.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "TamselUI/bridge/NativeBridge.hpp"
#include "TamselUI/bridge/NativePayloadRecords.hpp"
#include "TamselUI/kit/NativeImageStore.hpp"
#include "TamselUI/surfaces/tab-hover-popover/ChatState.hpp"
#include "platform/dispatch/background.hpp"
#include "platform/dispatch/cancellable.hpp"
#include "platform/dispatch/main_queue.hpp"
#include "platform/ui/observable.hpp"

namespace tamsel_ui {

class TabHoverPopoverState : public ui::ObservableObject, public std::enable_shared_from_this<TabHoverPopoverState> {
 public:
  static constexpr std::int64_t kRetainedScreenshotBytes = 8 * 1024 * 1024;
  static constexpr std::int64_t kRetainedIconBytes = 256 * 1024;
  static constexpr std::int64_t kScreenshotPixels = 520;
  static constexpr std::int64_t kIconPixels = 64;

  static std::shared_ptr<TabHoverPopoverState> make(
      std::shared_ptr<NativeBridge> bridge, dispatch::MainQueue& queue = dispatch::MainQueue::main(),
      dispatch::BackgroundPool& pool = dispatch::BackgroundPool::shared());
  TabHoverPopoverState(std::shared_ptr<NativeBridge> bridge, dispatch::MainQueue& queue,
                       dispatch::BackgroundPool& pool);

  ui::Published<std::optional<NativeTabHoverPresentation>> presentation{*this};
  ChatState& chat() { return *chat_; }
  // Keyed by region key; made on first use.
  NativeImageStore& screenshots() { return screenshots_.get(); }
  // Keyed by favicon URL; made on first use.
  NativeImageStore& icons() { return icons_.get(); }

  void connect();
  void disconnect();
  void holdCalendar(bool hovered);
  void join(const NativeTabHoverPresentationCalendarMeetingsItem& meeting);

 private:
  void receive(std::optional<NativeTabHoverPresentation> value);
  void show(const NativeTabHoverPresentation& presentation);

  std::shared_ptr<NativeBridge> bridge_;
  dispatch::MainQueue& queue_;
  std::shared_ptr<ChatState> chat_;
  NativeLazyImageStore screenshots_;
  NativeLazyImageStore icons_;
  std::vector<dispatch::Cancellable> observations_;
};

}  // namespace tamsel_ui
