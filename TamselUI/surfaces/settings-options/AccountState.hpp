#pragma once
// The signed-in account as the main menu shows it: the account overview with
// its avatar, plan and card offers, the plan-status topics of the outside AI
// services (a changed status fetches the overview again), and the three plan
// and card actions, one at a time, each with its own failure text.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "TamselUI/kit/NativeImageStore.hpp"
#include "TamselUI/kit/NativeQueryState.hpp"
#include "platform/dispatch/background.hpp"
#include "platform/ui/image.hpp"

namespace tamsel_ui {

class AccountState : public NativeQueryState<NativeAccountOverview> {
 public:
  // The plan and card actions; their names are the host's action names.
  enum class Action { keepPlan, addCard, addPersonalCard };
  static const char* actionName(Action action);

  struct Failure {
    Action action;
    std::string message;
    bool operator==(const Failure&) const = default;
  };

  static constexpr const char* kActionFallback = "Something went wrong. Try again.";
  static constexpr std::int64_t kAvatarPixels = 60;

  static std::shared_ptr<AccountState> make(std::shared_ptr<NativeBridge> bridge,
                                            dispatch::BackgroundPool& pool = dispatch::BackgroundPool::shared());
  ~AccountState() override;

  // The action whose query is in flight.
  ui::Published<std::optional<Action>> running{*this};
  // The last action that failed, with its text.
  ui::Published<std::optional<Failure>> failure{*this};

  bool busy() const { return running->has_value(); }
  // Absent until the overview's avatar has loaded.
  ui::ImagePtr avatar() const;
  // The failure text of this action only. It hides the overview's `error`
  // by name, which the menu does not show; `NativeQueryState::error` reaches it.
  std::optional<std::string> error(Action action) const;

  void connect() override;
  void disconnect(bool clear = false) override;

  void upgrade();
  void keepPlan(std::function<void()> onSuccess);
  void addCard(std::function<void()> onSuccess);
  void addPersonalCard(std::function<void()> onSuccess);

 private:
  friend class NativeQueryState<NativeAccountOverview>;
  AccountState(std::shared_ptr<NativeBridge> bridge, dispatch::BackgroundPool& pool);

  NativeImageStore& avatarImages();
  void perform(Action action, NativeObject payload, std::function<void()> onSuccess);
  void finishAction(const NativeQueryResult<NativeValue>& outcome, Action action,
                    const std::function<void()>& onSuccess);
  void planStatusChanged(const std::string& topic, const NativeValue& value);

  dispatch::BackgroundPool& pool_;
  std::shared_ptr<NativeTask> actionTask_;
  // Kept across disconnects, so that a reopened menu fetches again only for a
  // status that really changed.
  std::map<std::string, NativeValue> planStatuses_;
  std::shared_ptr<NativeImageStore> avatarImages_;
};

}  // namespace tamsel_ui
