#include "TamselUI/surfaces/settings-options/ProfileState.hpp"

#include <utility>

namespace tamsel_ui {

namespace {

const NativeDeviceProfilesSnapshotProfilesItem* currentOf(const NativeDeviceProfilesSnapshot& snapshot) {
  for (const auto& profile : snapshot.profiles) {
    if (profile.id == snapshot.currentProfileId) return &profile;
  }
  return nullptr;
}

}  // namespace

std::shared_ptr<ProfileState> ProfileState::make(std::shared_ptr<NativeBridge> bridge) {
  return makeModel<ProfileState>(std::move(bridge));
}

ProfileState::ProfileState(std::shared_ptr<NativeBridge> bridge)
    : NativeQueryState(std::move(bridge), "profile", "getDeviceProfiles", false) {}

std::optional<NativeDeviceProfilesSnapshotProfilesItem> ProfileState::current() const {
  if (!snapshot.get()) return std::nullopt;
  const auto* profile = currentOf(*snapshot.get());
  return profile ? std::optional(*profile) : std::nullopt;
}

std::optional<std::string> ProfileState::selectedColor() const {
  if (pendingColor.get()) return pendingColor.get();
  auto profile = current();
  return profile ? profile->color : std::nullopt;
}

void ProfileState::connect() {
  NativeQueryState::connect();
  auto weak = weakSelf<ProfileState>();
  observations.push_back(snapshot.sink([weak](const std::optional<NativeDeviceProfilesSnapshot>& value) {
    if (auto self = weak.lock()) self->confirm(value);
  }));
  // Not account-scoped: the list stays visible while it is fetched again.
  observations.push_back(
      bridge()->observeSignal("profile", "accountsChanged", std::nullopt, [weak](const NativeValue&) {
        if (auto self = weak.lock()) self->refresh();
      }));
}

void ProfileState::disconnect(bool clear) {
  if (auto task = std::exchange(colorTask_, nullptr)) task->cancel();
  queuedColor_ = std::nullopt;
  pendingColor = std::nullopt;
  NativeQueryState::disconnect(clear);
}

void ProfileState::open(const std::string& profileId) {
  bridge()->command("profile", "openProfile", {{"profileId", profileId}});
}

void ProfileState::setColor(const std::string& colorId) {
  if (selectedColor() == colorId) return;
  pendingColor = colorId;
  queuedColor_ = colorId;
  if (colorTask_) return;
  auto task = NativeTask::make();
  colorTask_ = task;
  auto weak = weakSelf<ProfileState>();
  bridge()->queue().post([weak, task] {
    if (auto self = weak.lock()) sendQueuedColor(std::move(self), task);
  });
}

void ProfileState::sendQueuedColor(std::shared_ptr<ProfileState> self, std::shared_ptr<NativeTask> task) {
  if (!self->queuedColor_ || task->isCancelled()) {
    // A task cancelled before its first step must not forget the task that a
    // later choice started in its place.
    if (self->colorTask_ == task) self->colorTask_ = nullptr;
    return;
  }
  std::string colour = *std::exchange(self->queuedColor_, std::nullopt);
  auto bridge = self->bridge();
  bridge->query(
      "profile", "setColor", {{"colorId", colour}},
      [self, task, colour](NativeQueryResult<NativeValue> outcome) {
        if (task->isCancelled()) return;
        bool accepted = outcome && (*outcome)["success"].boolean() == true;
        if (!accepted && self->pendingColor.get() == colour) self->pendingColor = std::nullopt;
        self->refresh();
        sendQueuedColor(self, task);
      },
      task);
}

void ProfileState::confirm(const std::optional<NativeDeviceProfilesSnapshot>& value) {
  if (!value || !pendingColor.get()) return;
  const auto* profile = currentOf(*value);
  if (profile && profile->color == pendingColor.get()) pendingColor = std::nullopt;
}

}  // namespace tamsel_ui
