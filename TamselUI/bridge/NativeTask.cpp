#include "TamselUI/bridge/NativeTask.hpp"

#include <utility>

namespace tamsel_ui {

void NativeTask::cancel() {
  std::map<std::uint64_t, std::function<void()>> handlers;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    handlers = std::exchange(handlers_, {});
  }
  // Outside the lock: a handler may ask this task about itself.
  for (auto& [id, handler] : handlers) handler();
}

bool NativeTask::isCancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

std::uint64_t NativeTask::onCancel(std::function<void()> handler) {
  {
    std::lock_guard lock(mutex_);
    if (!cancelled_) {
      auto id = nextId_++;
      handlers_.emplace(id, std::move(handler));
      return id;
    }
  }
  handler();
  return 0;
}

void NativeTask::removeHandler(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  handlers_.erase(id);
}

}  // namespace tamsel_ui
