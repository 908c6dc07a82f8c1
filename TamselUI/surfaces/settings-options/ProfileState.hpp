#pragma once
// The browser's device profiles: the list with the current profile, opening
// another profile, and the current profile's colour. A chosen colour shows at
// once and goes to the host one query at a time; choices made while one is
// in flight collapse into the newest, sent next.

#include <memory>
#include <optional>
#include <string>

#include "TamselUI/kit/NativeQueryState.hpp"

namespace tamsel_ui {

class ProfileState : public NativeQueryState<NativeDeviceProfilesSnapshot> {
 public:
  static std::shared_ptr<ProfileState> make(std::shared_ptr<NativeBridge> bridge);

  // The colour the user chose that the host's profile list does not show yet.
  ui::Published<std::optional<std::string>> pendingColor{*this};

  std::optional<NativeDeviceProfilesSnapshotProfilesItem> current() const;
  std::optional<std::string> selectedColor() const;

  void connect() override;
  void disconnect(bool clear = false) override;

  void open(const std::string& profileId);
  void setColor(const std::string& colorId);

 private:
  friend class NativeQueryState<NativeDeviceProfilesSnapshot>;
  explicit ProfileState(std::shared_ptr<NativeBridge> bridge);

  // One step of the colour task, which holds the model from its first step
  // until it ends.
  static void sendQueuedColor(std::shared_ptr<ProfileState> self, std::shared_ptr<NativeTask> task);
  void confirm(const std::optional<NativeDeviceProfilesSnapshot>& value);

  std::shared_ptr<NativeTask> colorTask_;
  std::optional<std::string> queuedColor_;
};

}  // namespace tamsel_ui
