#pragma once
// The site options popover's model (the labels and icons of permission kinds
// are the kit's, kit/NativePermissionKinds.hpp, shared with the permission
// prompt).
//
// `DomainSpecificOptionsState` follows the host's site-control context of
// its window and layer and the profile's ad-block state, loads the site's
// permission decisions, the origin's device grants and the page's TLS
// certificate, and keeps the favicon in its own image store. Late answers
// are dropped by the current-page test (connected, same generation, page and
// URL) and, for permissions and devices, by a revision counter that every
// user action moves, so a load started before an action cannot undo it.
// Actions apply optimistically until the next load of their kind. Main
// thread only.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "TamselUI/bridge/NativeBridge.hpp"
#include "TamselUI/bridge/NativePayloadRecords.hpp"
#include "TamselUI/bridge/NativeTask.hpp"
#include "TamselUI/kit/NativeImageStore.hpp"
#include "platform/dispatch/background.hpp"
#include "platform/dispatch/cancellable.hpp"
#include "platform/dispatch/main_queue.hpp"
#include "platform/ui/observable.hpp"

namespace tamsel_ui {

class DomainSpecificOptionsState : public ui::ObservableObject,
                                   public std::enable_shared_from_this<DomainSpecificOptionsState> {
 public:
  static constexpr std::int64_t kRetainedIconBytes = 256 * 1024;
  static constexpr std::int64_t kIconPixels = 32;
  // The device kinds, in the order the popover lists them.
  static constexpr std::array<std::string_view, 4> kDeviceKinds{"serial", "bluetooth", "hid", "usb"};

  // One granted device: the host's key for it and the name shown.
  struct Grant {
    std::string key;
    std::string name;
    bool operator==(const Grant&) const = default;
  };

  static std::shared_ptr<DomainSpecificOptionsState> make(
      std::shared_ptr<NativeBridge> bridge, dispatch::MainQueue& queue = dispatch::MainQueue::main(),
      dispatch::BackgroundPool& pool = dispatch::BackgroundPool::shared());
  DomainSpecificOptionsState(std::shared_ptr<NativeBridge> bridge, dispatch::MainQueue& queue,
                             dispatch::BackgroundPool& pool);

  ui::Published<std::optional<NativeSiteControlContext>> context{*this};
  ui::Published<std::optional<NativeSitePermissionsMap>> permissions{*this};
  ui::Published<std::optional<NativeSiteDevicePermissions>> devices{*this};
  ui::Published<std::optional<NativeSiteCertificate>> certificate{*this};
  ui::Published<bool> certificateLoading{*this, false};
  ui::Published<std::optional<std::string>> clearing{*this};  // "cookies" or "cache"
  ui::Published<std::optional<std::string>> error{*this};
  // The one open section; the popover names the sections and writes this too.
  ui::Published<std::optional<std::string>> dropdown{*this};
  ui::Published<NativeValue> adBlock{*this};
  ui::Published<bool> reloadOffered{*this, false};
  // The favicon, keyed by page id + ":" + URL.
  NativeImageStore& images() { return images_.get(); }

  void connect();
  void disconnect();

  // ---- what the popover reads ----------------------------------------------
  std::vector<std::string> permissionKinds() const;
  std::vector<std::string> unsetKinds() const;
  bool allowed(const std::string& kind) const;
  std::string adBlockKind() const;
  bool blocksAds() const;
  bool deviceBlocked(const std::string& kind) const;
  std::vector<Grant> grants(const std::string& kind) const;

  // ---- actions -----------------------------------------------------------
  void toggleDropdown(const std::string& section);
  void togglePermission(const std::string& kind);
  void toggleDevice(const std::string& kind);
  void revokeDevice(const std::string& kind, const std::string& key);
  void toggleAds();
  void reload();
  void openSettings();
  void dismiss();
  void clear(const std::string& what);

  // ---- reload state --------------------------------------------------------
  NativeValue reloadState() const;
  // Fills in only what the model does not hold yet, and only for the same page.
  void restore(const NativeValue& value);

 private:
  using Answer = NativeQueryResult<NativeValue>;
  using Done = void (*)(DomainSpecificOptionsState&, const NativeSiteControlContext&, std::int64_t, Answer);

  void install(std::optional<NativeSiteControlContext> next);
  void requestFavicon(const NativeSiteControlContext& context);
  void loadPermissions(const NativeSiteControlContext& context);
  void loadDevices(const NativeSiteControlContext& context);
  void fetchCertificate(const NativeSiteControlContext& context);
  // A query on a later turn, kept in `tasks_`; `done` runs only while the
  // model lives, with the context and the number copied at the start (the
  // kind's counter; for a clearing, whether it clears the cookies).
  void run(std::string_view domain, std::string_view action, NativeObject payload, const NativeSiteControlContext& c,
           std::int64_t revision, Done done);
  template <typename R>
  bool take(const NativeSiteControlContext& c, std::int64_t revision, std::int64_t counter, const Answer& answer,
            ui::Published<std::optional<R>>& target, const char* failure);
  void cancelTasks();
  bool current(const NativeSiteControlContext& c) const;

  NativeLazyImageStore images_;
  std::shared_ptr<NativeBridge> bridge_;
  dispatch::MainQueue& queue_;
  ui::Published<std::map<std::string, bool>> permissionOverrides_{*this};
  ui::Published<std::map<std::string, bool>> deviceBlocks_{*this};
  ui::Published<std::set<std::string>> revoked_{*this};
  std::vector<dispatch::Cancellable> subscriptions_;
  std::vector<std::shared_ptr<NativeTask>> tasks_;
  std::int64_t permissionRevision_ = 0;
  std::int64_t deviceRevision_ = 0;
  bool connected_ = false;
};

}  // namespace tamsel_ui
