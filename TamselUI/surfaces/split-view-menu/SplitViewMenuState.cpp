#include "TamselUI/surfaces/split-view-menu/SplitViewMenuState.hpp"

#include <utility>

namespace tamsel_ui {

// ---- the model -------------------------------------------------------------

std::shared_ptr<SplitViewMenuState> SplitViewMenuState::make(std::shared_ptr<NativeBridge> bridge,
                                                             dispatch::MainQueue& queue,
                                                             dispatch::BackgroundPool& pool) {
  return std::make_shared<SplitViewMenuState>(std::move(bridge), queue, pool);
}

SplitViewMenuState::SplitViewMenuState(std::shared_ptr<NativeBridge> bridge, dispatch::MainQueue& queue,
                                       dispatch::BackgroundPool& pool)
    : icons_(bridge, kRetainedIconBytes, queue, pool), bridge_(std::move(bridge)) {}

void SplitViewMenuState::connect() {
  std::weak_ptr<SplitViewMenuState> weak = weak_from_this();
  std::vector<dispatch::Cancellable> next;
  // An arriving favicon redraws the menu.
  next.push_back(ui::forwardChanges(icons(), weak));
  next.push_back(bridge_->subscribe<NativeSplitViewMenu>("ui.splitViewMenu", bridge_->scope().windowId,
                                                         std::string("closed"),
                                                         [weak](std::optional<NativeSplitViewMenu> value) {
                                                           if (auto self = weak.lock()) self->receive(std::move(value));
                                                         }));
  subscriptions_ = std::move(next);
}

void SplitViewMenuState::receive(std::optional<NativeSplitViewMenu> value) {
  presentation = value;
  if (!value || !value->native) return;
  std::vector<std::string> urls;
  if (value->native->left.faviconUrl) urls.push_back(*value->native->left.faviconUrl);
  if (value->native->right.faviconUrl) urls.push_back(*value->native->right.faviconUrl);
  icons().load(urls, kIconPixels);
}

void SplitViewMenuState::disconnect() {
  subscriptions_.clear();
  icons().suspend();
  presentation = std::nullopt;
}

void SplitViewMenuState::dismiss() {
  if (const auto& shown = presentation.get())
    bridge_->command("ui", "dismissSplitViewMenu", NativeObject{{"generation", shown->generation}});
}

void SplitViewMenuState::act(const std::string& action) {
  if (const auto& shown = presentation.get())
    bridge_->command("ui", "actOnSplitViewMenu", NativeObject{{"generation", shown->generation}, {"action", action}});
}

}  // namespace tamsel_ui
