#include "TamselUI/kit/TabsState.hpp"

#include <utility>

namespace tamsel_ui {

std::shared_ptr<TabsState> TabsState::make(std::shared_ptr<NativeBridge> bridge) {
  return std::shared_ptr<TabsState>(new TabsState(std::move(bridge)));
}

TabsState::~TabsState() {
  // Only a task that never started can be left here; it ends on its own.
  if (activePageTask_) activePageTask_->cancel();
}

void TabsState::connect() {
  // A second connect replaces the fetch rather than leaving one that
  // `disconnect` could no longer reach.
  if (auto earlier = std::exchange(activePageTask_, nullptr)) earlier->cancel();
  auto task = NativeTask::make();
  activePageTask_ = task;
  std::weak_ptr<TabsState> weak = weak_from_this();
  bridge_->queue().post([weak, task] {
    auto self = weak.lock();
    if (!self) return;
    auto bridge = self->bridge_;
    bridge->query<NativeActivePageSummary>(
        "tabs", "getActivePage", {},
        [self, task](NativeQueryResult<std::optional<NativeActivePageSummary>> outcome) {
          if (task->isCancelled()) return;
          self->activePage = outcome ? std::move(*outcome) : std::nullopt;
        },
        task);
  });
}

void TabsState::disconnect() {
  if (auto task = std::exchange(activePageTask_, nullptr)) task->cancel();
}

void TabsState::openURL(const std::string& url, const std::string& source) {
  bridge_->command("tabs", "openUrl",
                   {{"url", url}, {"source", source}, {"disposition", "foreground-new"}, {"userInitiated", true}});
}

}  // namespace tamsel_ui
