#include "TamselUI/surfaces/tab-hover-popover/ChatState.hpp"

#include <utility>

namespace tamsel_ui {

std::shared_ptr<ChatState> ChatState::make(std::shared_ptr<NativeBridge> bridge, dispatch::MainQueue& queue) {
  return std::make_shared<ChatState>(std::move(bridge), queue);
}

ChatState::ChatState(std::shared_ptr<NativeBridge> bridge, dispatch::MainQueue& queue)
    : bridge_(std::move(bridge)), queue_(queue) {}

void ChatState::preview(const std::optional<std::string>& sessionId) {
  if (sessionId == sessionId_) return;
  disconnect();
  sessionId_ = sessionId;
  if (!sessionId_) return;
  std::weak_ptr<ChatState> weak = weak_from_this();
  auto changed = [weak](const NativeValue&) {
    if (auto self = weak.lock()) self->refresh();
  };
  const std::string& profile = bridge_->scope().profileId;
  std::vector<dispatch::Cancellable> next;
  next.push_back(bridge_->subscribe("chat.pendingTools", "chat/" + profile + "/" + *sessionId_, changed));
  next.push_back(bridge_->subscribe("chat.userRequests", profile, changed));
  observations_ = std::move(next);
  refresh();
}

void ChatState::disconnect() {
  ++generation_;
  observations_.clear();
  if (auto task = std::exchange(request_, nullptr)) task->cancel();
  sessionId_.reset();
  refreshAgain_ = false;
  pendingActions = {};
}

void ChatState::refresh() {
  if (!sessionId_) return;
  if (request_) {
    refreshAgain_ = true;
    return;
  }
  auto task = NativeTask::make();
  request_ = task;
  std::weak_ptr<ChatState> weak = weak_from_this();
  queue_.post([weak, task, session = *sessionId_, generation = generation_] {
    auto self = weak.lock();
    if (!self || task->isCancelled()) return;
    self->bridge_->query<NativePendingActionPreviews>(
        "chat", "getPendingActionPreviews", NativeObject{{"sessionId", session}},
        [weak, task, generation](NativeQueryResult<std::optional<NativePendingActionPreviews>> answer) {
          if (auto self = weak.lock()) self->finish(task, generation, std::move(answer));
        },
        task);
  });
}

void ChatState::finish(const std::shared_ptr<NativeTask>& task, std::int64_t generation,
                       NativeQueryResult<std::optional<NativePendingActionPreviews>> answer) {
  if (task->isCancelled() || generation != generation_) return;
  // A null answer, a failure or an answer that does not fit keeps the list.
  if (answer.ok() && answer->has_value()) pendingActions = std::move((*answer)->actions);
  request_ = nullptr;
  if (refreshAgain_) {
    refreshAgain_ = false;
    refresh();
  }
}

}  // namespace tamsel_ui
