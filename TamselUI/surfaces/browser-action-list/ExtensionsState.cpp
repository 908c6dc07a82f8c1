#include "TamselUI/surfaces/browser-action-list/ExtensionsState.hpp"

#include <algorithm>
#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

#include "common/text/base64.hpp"
#include "platform/ui/image_codec.hpp"

namespace tamsel_ui {

// ---- the model -------------------------------------------------------------

ui::ImagePtr extensionIconFromDataUrl(const std::string& url) {
  std::size_t comma = url.find(',');
  if (comma == std::string::npos || !std::string_view(url).substr(0, comma).starts_with("data:image/")) return nullptr;
  auto bytes = base64::decode_strict(std::string_view(url).substr(comma + 1));
  if (!bytes) return nullptr;
  // Extensions, not the product, supply these, and they are opened on the
  // main thread: only the raster formats the decoder bounds by their bytes
  // and declared pixels, and (icons being small) no more than a million of
  // those, so a small file that claims enormous dimensions holds it for
  // milliseconds at most.
  auto bitmap = ui::decodeImage(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()),
                                {.maxSourcePixels = kIconSourcePixels});
  return bitmap ? ui::Image::fromBitmap(std::move(bitmap)) : nullptr;
}

std::shared_ptr<ExtensionsState> ExtensionsState::make(std::shared_ptr<NativeBridge> bridge) {
  return std::shared_ptr<ExtensionsState>(new ExtensionsState(std::move(bridge)));
}

std::vector<NativeExtensionToolbarSnapshotActionsItem> ExtensionsState::actions() const {
  if (!toolbar.get()) return {};
  auto list = toolbar.get()->actions;
  if (!orderPins_) return list;
  const auto& pins = *orderPins_;
  std::stable_partition(list.begin(), list.end(), [&](const auto& item) { return pins.contains(item.id); });
  return list;
}

void ExtensionsState::connect() {
  if (!subscriptions_.empty()) return;
  std::weak_ptr<ExtensionsState> weak = weak_from_this();
  const auto& scope = bridge_->scope();
  std::string key = scope.profileId + ":" + scope.windowId;
  // Appended one by one: a held body arrives inside subscribe, and the
  // handlers may look at the list.
  subscriptions_.push_back(bridge_->subscribe<NativeExtensionToolbarSnapshot>(
      "extensions.toolbar", key, std::nullopt, [weak](std::optional<NativeExtensionToolbarSnapshot> value) {
        if (auto self = weak.lock()) self->receiveToolbar(std::move(value));
      }));
  subscriptions_.push_back(bridge_->subscribe<NativeExtensionToolbarIcons>(
      "extensions.toolbarIcons", key, std::nullopt, [weak](std::optional<NativeExtensionToolbarIcons> value) {
        if (auto self = weak.lock()) self->receiveIcons(value);
      }));
  subscriptions_.push_back(bridge_->subscribe("ui.extensionsMenu", scope.windowId, [weak](const NativeValue& value) {
    if (auto self = weak.lock()) self->transient = value.object() ? value["transientUi"] : NativeValue();
  }));
}

void ExtensionsState::disconnect() {
  ++generation_;
  subscriptions_.clear();
  for (auto& [key, operation] : std::exchange(tasks_, {})) operation.task->cancel();
  orderPins_.reset();
  error = std::nullopt;
  // A removal cut short must not leave the next opening's removal disabled.
  if (busy.get()) busy = false;
}

void ExtensionsState::receiveToolbar(std::optional<NativeExtensionToolbarSnapshot> snapshot) {
  if (!snapshot) {
    error = "Could not read extensions.";
    return;
  }
  if (!orderPins_) orderPins_.emplace(snapshot->pinnedExtensionIds.begin(), snapshot->pinnedExtensionIds.end());
  toolbar = std::move(snapshot);
}

void ExtensionsState::receiveIcons(const std::optional<NativeExtensionToolbarIcons>& value) {
  if (!value) return;
  std::map<std::string, ui::ImagePtr> images;
  std::map<std::string, std::string> sources;
  for (const auto& [id, url] : value->icons) {
    if (!url) continue;
    if (auto known = iconSources_.find(id); known != iconSources_.end() && known->second == *url) {
      auto image = icons->find(id);
      if (image == icons->end()) continue;
      images.emplace(id, image->second);
      sources.emplace(id, *url);
      continue;
    }
    ++decodedIcons_;
    if (auto image = extensionIconFromDataUrl(*url)) {
      images.emplace(id, std::move(image));
      sources.emplace(id, *url);
    }
  }
  if (!iconsKnown.get()) iconsKnown = true;
  if (sources == iconSources_) return;
  iconSources_ = std::move(sources);
  icons = std::move(images);
}

void ExtensionsState::activate(const std::string& id, bool contextMenu) {
  bridge_->command("extensions", "activateToolbarAction",
                   {{"extensionId", id}, {"eventType", contextMenu ? "contextmenu" : "click"}});
}

void ExtensionsState::togglePin(const std::string& id) {
  bool pinned = true;
  if (const auto& shown = toolbar.get())
    pinned = std::ranges::find(shown->pinnedExtensionIds, id) == shown->pinnedExtensionIds.end();
  bridge_->command("extensions", "setPinned", {{"extensionId", id}, {"pinned", pinned}});
}

void ExtensionsState::answerAccess(const std::string& id, bool allow) {
  if (!toolbar.get() || !toolbar.get()->activeTabId) return;
  perform("access:" + id, allow ? "allowHostAccessRequest" : "dismissHostAccessRequest",
          NativeObject{{"extensionId", id}, {"tabId", *toolbar.get()->activeTabId}}, nullptr);
}

void ExtensionsState::reloadForSiteAccess() {
  if (!toolbar.get() || !toolbar.get()->activeTabId) return;
  perform("reload", "reloadForSiteAccess", NativeObject{{"tabId", *toolbar.get()->activeTabId}}, nullptr);
}

void ExtensionsState::showRemove(const std::string& id) {
  reportAbuse = false;
  bridge_->command("ui", "setExtensionMenuTransient",
                   {{"transientUi", NativeObject{{"kind", "remove-dialog"}, {"extensionId", id}}}});
}

void ExtensionsState::dismissDialog(bool close) {
  bridge_->command("ui", "setExtensionMenuTransient", {{"transientUi", nullptr}, {"dismiss", close}});
}

void ExtensionsState::remove(const std::string& id) {
  if (busy.get()) return;
  busy = true;
  perform("remove", "uninstall", NativeObject{{"id", id}, {"reportAbuse", reportAbuse}},
          [](ExtensionsState& self) { self.dismissDialog(false); });
}

// One operation per key: a request for a key that is running is dropped.
// Each end is fenced by the generation it started in, so an operation that
// a disconnect cut short changes nothing when its answer still arrives.
void ExtensionsState::perform(const std::string& key, const std::string& action, NativeObject payload,
                              std::function<void(ExtensionsState&)> success) {
  if (tasks_.contains(key)) return;
  error = std::nullopt;
  std::uint64_t generation = generation_;
  auto task = NativeTask::make();
  tasks_[key] = Operation{task};
  std::weak_ptr<ExtensionsState> weak = weak_from_this();
  bridge_->query(
      "extensions", action, std::move(payload),
      [weak, task, key, generation, success = std::move(success)](NativeQueryResult<NativeValue> outcome) {
        auto self = weak.lock();
        if (task->isCancelled()) {
          if (self) self->finish(key, generation);
          return;
        }
        if (outcome) {
          if ((*outcome)["success"].boolean() == true) {
            if (success && self) success(*self);
          } else if (self) {
            self->error = (*outcome)["message"].string().value_or("Could not update this extension.");
          }
        } else if (outcome.error().kind != NativeQueryError::Kind::cancelled && self &&
                   self->generation_ == generation) {
          self->error = outcome.error().description();
        }
        if (self) self->finish(key, generation);
      },
      task);
}

void ExtensionsState::finish(const std::string& key, std::uint64_t generation) {
  if (generation_ != generation) return;
  // Only the removal's own end clears `busy`: an access answer that arrives
  // meanwhile must not offer the removal again.
  if (key == "remove") busy = false;
  tasks_.erase(key);
}

}  // namespace tamsel_ui
