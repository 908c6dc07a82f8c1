#pragma once
// The previews of one chat session's pending actions, as the tab hover card
// lists them. Two host topics only say "something changed"; the model then
// asks for the previews again, with at most one query in flight and at most
// one more owed.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TamselUI/bridge/NativeBridge.hpp"
#include "TamselUI/bridge/NativePayloadRecords.hpp"
#include "TamselUI/bridge/NativeTask.hpp"
#include "platform/dispatch/cancellable.hpp"
#include "platform/dispatch/main_queue.hpp"
#include "platform/ui/observable.hpp"

namespace tamsel_ui {

class ChatState : public ui::ObservableObject, public std::enable_shared_from_this<ChatState> {
 public:
  static std::shared_ptr<ChatState> make(std::shared_ptr<NativeBridge> bridge,
                                         dispatch::MainQueue& queue = dispatch::MainQueue::main());
  ChatState(std::shared_ptr<NativeBridge> bridge, dispatch::MainQueue& queue);

  ui::Published<std::vector<NativePendingActionPreviewsActionsItem>> pendingActions{*this};

  // Follows another session (or none); the same session changes nothing.
  void preview(const std::optional<std::string>& sessionId);
  void disconnect();

  const std::optional<std::string>& sessionId() const { return sessionId_; }
  bool fetching() const { return request_ != nullptr; }

 private:
  void refresh();
  void finish(const std::shared_ptr<NativeTask>& task, std::int64_t generation,
              NativeQueryResult<std::optional<NativePendingActionPreviews>> answer);

  std::shared_ptr<NativeBridge> bridge_;
  dispatch::MainQueue& queue_;
  std::optional<std::string> sessionId_;
  std::vector<dispatch::Cancellable> observations_;
  std::shared_ptr<NativeTask> request_;
  bool refreshAgain_ = false;
  // Advanced by every disconnect: a fetch that began under another one is void.
  std::int64_t generation_ = 0;
};

}  // namespace tamsel_ui
