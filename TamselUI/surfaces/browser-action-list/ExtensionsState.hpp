#pragma once
// The extensions menu of a window: the profile's toolbar actions with their
// icons and badges (pinned ones first, in an order fixed when the menu
// opens), site-access requests or the reload notice, the install notice, the
// remove dialog and the item menu of one extension, and a footer that opens
// the extension store. `ExtensionsState` owns the menu's traffic with the
// host; the route view draws it.
//
// This file: the model, `ExtensionsState`; the surface is `NativeRoute_ui_browser_action_list`
// (NativeRoute_ui_browser_action_list.hpp).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "TamselUI/bridge/NativeBridge.hpp"
#include "TamselUI/bridge/NativePayloadRecords.hpp"
#include "TamselUI/bridge/NativeTask.hpp"
#include "platform/dispatch/cancellable.hpp"
#include "platform/ui/image.hpp"
#include "platform/ui/observable.hpp"

namespace tamsel_ui {

class ExtensionsState : public ui::ObservableObject, public std::enable_shared_from_this<ExtensionsState> {
 public:
  static std::shared_ptr<ExtensionsState> make(std::shared_ptr<NativeBridge> bridge);

  ui::Published<std::optional<NativeExtensionToolbarSnapshot>> toolbar{*this};
  // Decoded from the data-URL icons of the last icons snapshot, by extension id.
  ui::Published<std::map<std::string, ui::ImagePtr>> icons{*this};
  // True once the first icons snapshot has been applied.
  ui::Published<bool> iconsKnown{*this, false};
  ui::Published<std::optional<std::string>> error{*this};
  // The "transientUi" of the window's menu state: the remove dialog or the
  // install notice.
  ui::Published<NativeValue> transient{*this};
  // A removal is running.
  ui::Published<bool> busy{*this, false};
  // The remove dialog's choice; the menu redraws itself when it toggles it.
  bool reportAbuse = false;

  // The snapshot's actions, the ones pinned when the menu connected first.
  std::vector<NativeExtensionToolbarSnapshotActionsItem> actions() const;

  void connect();
  // Cancels the subscriptions and the running operations; a removal cut
  // short no longer counts as running.
  void disconnect();

  void activate(const std::string& id, bool contextMenu = false);
  void togglePin(const std::string& id);
  void answerAccess(const std::string& id, bool allow);
  void reloadForSiteAccess();
  void showRemove(const std::string& id);
  void dismissDialog(bool close = false);
  void remove(const std::string& id);

  // The number of icons decoded so far, for the benchmark and the tests.
  std::uint64_t decodedIcons() const { return decodedIcons_; }

 private:
  struct Operation {
    std::shared_ptr<NativeTask> task;
  };

  explicit ExtensionsState(std::shared_ptr<NativeBridge> bridge) : bridge_(std::move(bridge)) {}
  void receiveToolbar(std::optional<NativeExtensionToolbarSnapshot> snapshot);
  void receiveIcons(const std::optional<NativeExtensionToolbarIcons>& value);
  void perform(const std::string& key, const std::string& action, NativeObject payload,
               std::function<void(ExtensionsState&)> success);
  void finish(const std::string& key, std::uint64_t generation);

  std::shared_ptr<NativeBridge> bridge_;
  std::vector<dispatch::Cancellable> subscriptions_;
  std::map<std::string, Operation> tasks_;
  std::map<std::string, std::string> iconSources_;
  std::optional<std::set<std::string>> orderPins_;
  std::uint64_t generation_ = 0;
  std::uint64_t decodedIcons_ = 0;
};

// The most pixels an extension's icon may declare (1024 × 1024).
inline constexpr std::int64_t kIconSourcePixels = 1024 * 1024;

// The image a "data:image/…" URL carries, or nothing: another kind of
// address, Base64 that is not strictly standard, or bytes that are no picture
// of a raster format the decoder reads (SVG is none), or one that declares
// more than kIconSourcePixels pixels.
ui::ImagePtr extensionIconFromDataUrl(const std::string& url);

}  // namespace tamsel_ui
