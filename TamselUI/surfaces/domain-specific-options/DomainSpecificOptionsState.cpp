#include "TamselUI/surfaces/domain-specific-options/DomainSpecificOptionsState.hpp"

#include <algorithm>
#include <utility>

#include "common/id/uuid.hpp"
#include "common/url/url.hpp"

namespace tamsel_ui {

// ---- the site options model ---------------------------------------------------

namespace {

constexpr const char* kPermissionsFailed = "Site permissions could not be loaded.";
constexpr const char* kDevicesFailed = "Device permissions could not be loaded.";
constexpr const char* kCertificateFailed = "Certificate details could not be loaded.";

// A record as the reload state holds it: its JSON by its own keys, or null.
template <typename R>
NativeValue encoded(const std::optional<R>& record) {
  if (!record) return NativeValue();
  auto json = encodePayload(*record);
  return json.ok() ? NativeValue::fromJson(std::move(*json)) : NativeValue();
}

template <typename R>
std::optional<R> decoded(const NativeValue& value) {
  auto record = value.decode<R>();
  return record.ok() ? std::optional<R>(std::move(*record)) : std::nullopt;
}

std::map<std::string, bool> boolMembers(const NativeValue& value) {
  std::map<std::string, bool> out;
  if (auto members = value.object())
    for (const auto& [key, member] : *members)
      if (auto b = member.boolean()) out.emplace(key, *b);
  return out;
}

NativeValue boolObject(const std::map<std::string, bool>& entries) {
  NativeObject out;
  for (const auto& [key, b] : entries) out.emplace(key, b);
  return NativeValue(std::move(out));
}

}  // namespace

std::shared_ptr<DomainSpecificOptionsState> DomainSpecificOptionsState::make(std::shared_ptr<NativeBridge> bridge,
                                                                             dispatch::MainQueue& queue,
                                                                             dispatch::BackgroundPool& pool) {
  return std::make_shared<DomainSpecificOptionsState>(std::move(bridge), queue, pool);
}

DomainSpecificOptionsState::DomainSpecificOptionsState(std::shared_ptr<NativeBridge> bridge, dispatch::MainQueue& queue,
                                                       dispatch::BackgroundPool& pool)
    : images_(bridge, kRetainedIconBytes, queue, pool), bridge_(std::move(bridge)), queue_(queue) {}

void DomainSpecificOptionsState::connect() {
  connected_ = true;
  std::weak_ptr<DomainSpecificOptionsState> weak = weak_from_this();
  const auto& scope = bridge_->scope();
  std::vector<dispatch::Cancellable> next;
  next.push_back(ui::forwardChanges(images(), weak));
  next.push_back(bridge_->subscribe("profile.adBlock", scope.windowId, [weak](const NativeValue& value) {
    if (auto self = weak.lock()) self->adBlock = value;
  }));
  next.push_back(
      bridge_->observeSignal("profile", "domainPermissionsUpdated", std::nullopt, [weak](const NativeValue& value) {
        auto self = weak.lock();
        if (!self || !self->context.get() || value["domain"].string() != self->context.get()->domain) return;
        ++self->permissionRevision_;
        self->loadPermissions(*self->context.get());
      }));
  next.push_back(bridge_->observeSignal(
      "profile", "originDevicePermissionsUpdated", std::nullopt, [weak](const NativeValue& value) {
        auto self = weak.lock();
        if (!self || !self->context.get() || value["origin"].string() != self->context.get()->origin) return;
        ++self->deviceRevision_;
        self->loadDevices(*self->context.get());
      }));
  next.push_back(
      bridge_->subscribe("ui.siteControls", scope.windowId + ":" + scope.layerId, [weak](const NativeValue& value) {
        if (auto self = weak.lock()) self->install(decoded<NativeSiteControlContext>(value["context"]));
      }));
  subscriptions_ = std::move(next);
}

void DomainSpecificOptionsState::disconnect() {
  connected_ = false;
  subscriptions_.clear();
  cancelTasks();
  images().suspend();
  clearing = std::nullopt;
}

void DomainSpecificOptionsState::cancelTasks() {
  for (const auto& task : std::exchange(tasks_, {})) task->cancel();
}

bool DomainSpecificOptionsState::current(const NativeSiteControlContext& c) const {
  const auto& shown = context.get();
  return connected_ && shown && shown->generation == c.generation && shown->pageId == c.pageId && shown->url == c.url;
}

void DomainSpecificOptionsState::install(std::optional<NativeSiteControlContext> next) {
  if (next && context.get() && next->generation == context.get()->generation) {
    context = next;
    requestFavicon(*next);
    return;
  }
  cancelTasks();
  auto page =
      [](const std::optional<NativeSiteControlContext>& c) -> std::optional<std::pair<std::string, std::string>> {
    if (!c) return std::nullopt;
    return std::pair(c->pageId, c->url);
  };
  if (page(context.get()) != page(next)) {
    permissions = std::nullopt;
    devices = std::nullopt;
    certificate = std::nullopt;
    certificateLoading = false;
    permissionOverrides_ = {};
    deviceBlocks_ = {};
    revoked_ = {};
    dropdown = std::nullopt;
    reloadOffered = false;
    error = std::nullopt;
  }
  context = next;
  clearing = std::nullopt;
  if (!next) return;
  requestFavicon(*next);
  loadPermissions(*next);
  loadDevices(*next);
  if (next->secure) {
    certificateLoading = !certificate.get().has_value();
    fetchCertificate(*next);
  }
}

void DomainSpecificOptionsState::requestFavicon(const NativeSiteControlContext& c) {
  if (!c.faviconUrl) return;
  images().load({NativeImageRequest{c.pageId + ":" + c.url, *c.faviconUrl, kIconPixels, false}});
}

void DomainSpecificOptionsState::run(std::string_view domain, std::string_view action, NativeObject payload,
                                     const NativeSiteControlContext& c, std::int64_t revision, Done done) {
  auto task = NativeTask::make();
  tasks_.push_back(task);
  std::weak_ptr<DomainSpecificOptionsState> weak = weak_from_this();
  queue_.post([weak, task, domain = std::string(domain), action = std::string(action), payload = std::move(payload), c,
               revision, done] {
    auto self = weak.lock();
    if (!self) return;
    self->bridge_->query(
        domain, action, payload,
        [weak, c, revision, done](Answer answer) {
          if (auto self = weak.lock()) done(*self, c, revision, std::move(answer));
        },
        task);
  });
}

// The answer's "permissions" into `target`: true when it was taken. An
// answer for another page or behind the kind's counter is dropped; a failure
// shows its message only while nothing of the kind is shown.
template <typename R>
bool DomainSpecificOptionsState::take(const NativeSiteControlContext& c, std::int64_t revision, std::int64_t counter,
                                      const Answer& answer, ui::Published<std::optional<R>>& target,
                                      const char* failure) {
  if (answer.ok() && !(current(c) && counter == revision)) return false;
  auto loaded = answer.ok() ? decoded<R>((*answer)["permissions"]) : std::nullopt;
  if (loaded) {
    target = std::move(loaded);
    return true;
  }
  if (current(c) && !target.get()) error = failure;
  return false;
}

void DomainSpecificOptionsState::loadPermissions(const NativeSiteControlContext& c) {
  run("profile", "getDomainPermissions", {{"domain", c.domain}, {"origin", c.origin}}, c, permissionRevision_,
      [](DomainSpecificOptionsState& self, const NativeSiteControlContext& c, std::int64_t revision, Answer answer) {
        if (self.take(c, revision, self.permissionRevision_, answer, self.permissions, kPermissionsFailed))
          self.permissionOverrides_ = {};
      });
}

void DomainSpecificOptionsState::loadDevices(const NativeSiteControlContext& c) {
  run("profile", "getOriginDevicePermissions", {{"origin", c.origin}}, c, deviceRevision_,
      [](DomainSpecificOptionsState& self, const NativeSiteControlContext& c, std::int64_t revision, Answer answer) {
        if (!self.take(c, revision, self.deviceRevision_, answer, self.devices, kDevicesFailed)) return;
        self.deviceBlocks_ = {};
        self.revoked_ = {};
      });
}

void DomainSpecificOptionsState::fetchCertificate(const NativeSiteControlContext& c) {
  auto parsed = url::parse(c.url);
  std::string host = parsed && parsed->host && !parsed->host->empty() ? *parsed->host : c.domain;
  run("tabs", "getCertificateInfo", {{"hostname", host}}, c, 0,
      [](DomainSpecificOptionsState& self, const NativeSiteControlContext& c, std::int64_t, Answer answer) {
        if (!self.current(c)) return;
        if (answer.ok())
          self.certificate = decoded<NativeSiteCertificate>((*answer)["certificate"]);
        else if (!self.certificate.get())
          self.error = kCertificateFailed;
        self.certificateLoading = false;
      });
}

// ---- derived values ----------------------------------------------------------

std::vector<std::string> DomainSpecificOptionsState::permissionKinds() const {
  std::set<std::string> kinds;
  if (const auto& loaded = permissions.get())
    for (const auto& [kind, value] : *loaded)
      if (value.allowed || value.denied) kinds.insert(kind);
  for (const auto& [kind, allowed] : permissionOverrides_.get()) kinds.insert(kind);
  return {kinds.begin(), kinds.end()};
}

std::vector<std::string> DomainSpecificOptionsState::unsetKinds() const {
  if (!permissions.get()) return {};
  auto set = permissionKinds();
  std::vector<std::string> out;
  for (const char* kind : {"microphone", "camera"})
    if (std::find(set.begin(), set.end(), kind) == set.end()) out.emplace_back(kind);
  return out;
}

bool DomainSpecificOptionsState::allowed(const std::string& kind) const {
  if (auto it = permissionOverrides_->find(kind); it != permissionOverrides_->end()) return it->second;
  if (const auto& loaded = permissions.get())
    if (auto it = loaded->find(kind); it != loaded->end()) return it->second.allowed;
  return false;
}

std::string DomainSpecificOptionsState::adBlockKind() const {
  return adBlock.get()["state"]["kind"].string().value_or("none");
}

bool DomainSpecificOptionsState::blocksAds() const {
  const auto& c = context.get();
  if (!c || !c->adBlockSite) return false;
  for (const auto& site : adBlock.get()["exceptedSites"].array())
    if (site.string() == *c->adBlockSite) return false;
  return true;
}

bool DomainSpecificOptionsState::deviceBlocked(const std::string& kind) const {
  if (auto it = deviceBlocks_->find(kind); it != deviceBlocks_->end()) return it->second;
  const auto& d = devices.get();
  if (!d) return false;
  if (kind == "serial") return d->blocked.serial;
  if (kind == "bluetooth") return d->blocked.bluetooth;
  if (kind == "hid") return d->blocked.hid;
  if (kind == "usb") return d->blocked.usb;
  return false;
}

std::vector<DomainSpecificOptionsState::Grant> DomainSpecificOptionsState::grants(const std::string& kind) const {
  std::vector<Grant> all;
  if (const auto& d = devices.get()) {
    if (kind == "serial")
      for (const auto& item : d->serial)
        all.push_back({item.deviceKey, item.displayName.value_or(item.portName.value_or("Serial port"))});
    if (kind == "bluetooth")
      for (const auto& item : d->bluetooth) all.push_back({item.deviceId, item.deviceName});
    if (kind == "hid")
      for (const auto& item : d->hid) all.push_back({item.deviceKey, item.name});
    if (kind == "usb")
      for (const auto& item : d->usb)
        all.push_back({item.deviceKey, item.productName.value_or(item.manufacturerName.value_or("USB device"))});
  }
  std::vector<Grant> out;
  for (auto& grant : all)
    if (!revoked_->count(kind + ":" + grant.key)) out.push_back(std::move(grant));
  return out;
}

// ---- actions -------------------------------------------------------------------

void DomainSpecificOptionsState::toggleDropdown(const std::string& section) {
  if (dropdown.get() == section)
    dropdown = std::nullopt;
  else
    dropdown = section;
}

void DomainSpecificOptionsState::togglePermission(const std::string& kind) {
  const auto& c = context.get();
  if (!c || !permissions.get()) return;
  bool next = !allowed(kind);
  ++permissionRevision_;
  auto overrides = permissionOverrides_.get();
  overrides[kind] = next;
  permissionOverrides_ = std::move(overrides);
  bridge_->command("profile", "setDomainPermission",
                   {{"domain", c->domain}, {"origin", c->origin}, {"permissionType", kind}, {"allowed", next}});
}

void DomainSpecificOptionsState::toggleDevice(const std::string& kind) {
  const auto& c = context.get();
  if (!c) return;
  bool next = !deviceBlocked(kind);
  ++deviceRevision_;
  auto blocks = deviceBlocks_.get();
  blocks[kind] = next;
  deviceBlocks_ = std::move(blocks);
  bridge_->command("profile", "setOriginDevicePermissionBlock",
                   {{"origin", c->origin}, {"kind", kind}, {"blocked", next}});
}

void DomainSpecificOptionsState::revokeDevice(const std::string& kind, const std::string& key) {
  const auto& c = context.get();
  if (!c) return;
  ++deviceRevision_;
  auto revoked = revoked_.get();
  revoked.insert(kind + ":" + key);
  revoked_ = std::move(revoked);
  bridge_->command("profile", "revokeOriginDevicePermission",
                   {{"origin", c->origin}, {"kind", kind}, {"deviceKey", key}});
}

void DomainSpecificOptionsState::toggleAds() {
  const auto& c = context.get();
  if (!c || !c->adBlockSite) return;
  bool blocked = blocksAds();
  if (auto members = adBlock.get().object()) {
    std::set<std::string> excepted;
    for (const auto& site : adBlock.get()["exceptedSites"].array())
      if (auto s = site.string()) excepted.insert(*s);
    if (blocked)
      excepted.insert(*c->adBlockSite);
    else
      excepted.erase(*c->adBlockSite);
    (*members)["exceptedSites"] = NativeValue(NativeArray(excepted.begin(), excepted.end()));
    adBlock = NativeValue(std::move(*members));
  }
  reloadOffered = true;
  bridge_->command("profile", "setAdBlockSite", {{"url", c->url}, {"blocked", !blocked}});
}

void DomainSpecificOptionsState::reload() {
  const auto& c = context.get();
  if (!c) return;
  reloadOffered = false;
  bridge_->command("layout", "reloadActivePage",
                   {{"attemptId", ids::random_uuid()},
                    {"requestedPageId", c->pageId},
                    {"ignoreCache", true},
                    {"openInNewTab", false}});
}

void DomainSpecificOptionsState::openSettings() {
  bridge_->command("tabs", "openUrl",
                   {{"url", "tamsel://settings/privacy"},
                    {"source", "menu"},
                    {"disposition", "foreground-new"},
                    {"userInitiated", true}});
  dismiss();
}

void DomainSpecificOptionsState::dismiss() {
  bridge_->command("ui", "nativeComponentInteraction", {{"kind", "dismiss"}});
}

void DomainSpecificOptionsState::clear(const std::string& what) {
  const auto& c = context.get();
  if (!c || clearing.get()) return;
  clearing = what;
  error = std::nullopt;
  bool cookies = what == "cookies";
  run("profile", cookies ? "clearDomainCookies" : "clearDomainCache", {{"domain", c->domain}, {"origin", c->origin}},
      *c, cookies,
      [](DomainSpecificOptionsState& self, const NativeSiteControlContext& c, std::int64_t cookies, Answer answer) {
        if (!self.current(c)) return;
        self.clearing = std::nullopt;
        if (answer.ok() && (*answer)["cleared"].boolean() == true)
          self.reload();
        else
          self.error =
              cookies ? "Site data could not be cleared. Try again." : "The cache could not be cleared. Try again.";
      });
}

// ---- reload state ----------------------------------------------------------------

NativeValue DomainSpecificOptionsState::reloadState() const {
  const auto& c = context.get();
  NativeArray revoked(revoked_->begin(), revoked_->end());
  return NativeValue(NativeObject{{"pageId", c ? c->pageId : ""},
                                  {"url", c ? c->url : ""},
                                  {"permissions", encoded(permissions.get())},
                                  {"devices", encoded(devices.get())},
                                  {"certificate", encoded(certificate.get())},
                                  {"permissionOverrides", boolObject(permissionOverrides_.get())},
                                  {"deviceBlocks", boolObject(deviceBlocks_.get())},
                                  {"revoked", NativeValue(std::move(revoked))},
                                  {"adBlock", adBlock.get()},
                                  {"reloadOffered", reloadOffered.get()}});
}

void DomainSpecificOptionsState::restore(const NativeValue& value) {
  const auto& c = context.get();
  if (value["pageId"].string() != (c ? std::optional(c->pageId) : std::nullopt)) return;
  if (value["url"].string() != (c ? std::optional(c->url) : std::nullopt)) return;
  if (!permissions.get()) {
    permissions = decoded<NativeSitePermissionsMap>(value["permissions"]);
    if (value["permissionOverrides"].object()) permissionOverrides_ = boolMembers(value["permissionOverrides"]);
  }
  if (!devices.get()) {
    devices = decoded<NativeSiteDevicePermissions>(value["devices"]);
    if (value["deviceBlocks"].object()) deviceBlocks_ = boolMembers(value["deviceBlocks"]);
    std::set<std::string> revoked;
    for (const auto& entry : value["revoked"].array())
      if (auto s = entry.string()) revoked.insert(*s);
    revoked_ = std::move(revoked);
  }
  if (!certificate.get()) certificate = decoded<NativeSiteCertificate>(value["certificate"]);
  if (adBlock.get().isNull()) adBlock = value["adBlock"];
  reloadOffered = value["reloadOffered"].boolean() == true;
}

}  // namespace tamsel_ui
