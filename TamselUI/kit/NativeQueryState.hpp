#pragma once
// The observable model behind one host query, the base of the menu's feature
// models. It seeds itself from the surface reload state, fetches the answer
// as a payload record, folds refreshes asked for during a fetch into one
// follow-up fetch, drops answers that a reset or a disconnect made stale, and
// publishes loading and error state. An account-scoped model also throws its
// answer away and fetches again whenever the host reports that the
// signed-in accounts changed.
//
// Main thread only. Models live in shared pointers: every closure handed to
// the bridge and every task refers to the model weakly, so a released model
// stops hearing signals and its fetch ends without effect.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "TamselUI/bridge/NativeBridge.hpp"
#include "TamselUI/bridge/NativePayloadRecords.hpp"
#include "TamselUI/bridge/NativeTask.hpp"
#include "platform/dispatch/cancellable.hpp"
#include "platform/ui/observable.hpp"

namespace tamsel_ui {

template <typename Snapshot>
class NativeQueryState : public ui::ObservableObject, public std::enable_shared_from_this<NativeQueryState<Snapshot>> {
 public:
  NativeQueryState(const NativeQueryState&) = delete;
  NativeQueryState& operator=(const NativeQueryState&) = delete;
  ~NativeQueryState() override {
    if (task_) task_->cancel();
  }

  const std::shared_ptr<NativeBridge>& bridge() const { return bridge_; }

  // The last accepted answer; absent until one arrives and after a reset.
  ui::Published<std::optional<Snapshot>> snapshot{*this};
  // From the start of a fetch until its outcome is taken, or a reset or
  // disconnect abandons it.
  ui::Published<bool> loading{*this, false};
  // The description of the last failed fetch, cleared when the next starts.
  ui::Published<std::optional<std::string>> error{*this};

  // Derived models extend these two, calling the base first. A second
  // `connect` replaces the subscriptions of the first, so that each topic and
  // signal is held once.
  virtual void connect() {
    dropObservations();
    connected_ = true;
    if (auto seeded = bridge_->template reloadedQuery<Snapshot>(domain_, action_)) snapshot = std::move(*seeded);
    refresh();
  }

  virtual void disconnect(bool clear = false) {
    connected_ = false;
    ++revision_;
    cancelFetch();
    refreshPending_ = false;
    dropObservations();
    loading = false;
    if (clear) {
      snapshot = std::nullopt;
      error = std::nullopt;
    }
  }

  // Starts a fetch, or owes one when a fetch is running: any number of
  // refreshes during a fetch give exactly one more, after it.
  void refresh() {
    if (task_) {
      refreshPending_ = true;
      return;
    }
    loading = true;
    error = std::nullopt;
    auto revision = revision_;
    auto task = NativeTask::make();
    task_ = task;
    std::weak_ptr<NativeQueryState> weak = this->weak_from_this();
    bridge_->queue().post([weak, task, revision] {
      auto self = weak.lock();
      if (!self) return;
      auto bridge = self->bridge_;
      auto domain = self->domain_, action = self->action_;
      self.reset();  // the model is held weakly while the host answers
      bridge->template query<Snapshot>(
          domain, action, {},
          [weak, task, revision](NativeQueryResult<std::optional<Snapshot>> outcome) {
            auto self = weak.lock();
            if (!self || task->isCancelled()) return;
            self->finishFetch(revision, std::move(outcome));
          },
          task);
    });
  }

  // Subscriptions a derived model makes in its `connect`; `disconnect`
  // cancels them.
  std::vector<dispatch::Cancellable> observations;

 protected:
  NativeQueryState(std::shared_ptr<NativeBridge> bridge, std::string domain, std::string action, bool accountScoped)
      : bridge_(std::move(bridge)),
        domain_(std::move(domain)),
        action_(std::move(action)),
        accountScoped_(accountScoped) {}

  // Every model is made through this: what needs a weak reference to the
  // model happens once it is owned.
  template <typename Model, typename... Args>
  static std::shared_ptr<Model> makeModel(Args&&... args) {
    std::shared_ptr<Model> model(new Model(std::forward<Args>(args)...));
    model->observeAccounts();
    return model;
  }

  template <typename Model>
  std::weak_ptr<Model> weakSelf() {
    return std::static_pointer_cast<Model>(this->shared_from_this());
  }

 private:
  void observeAccounts() {
    if (!accountScoped_) return;
    std::weak_ptr<NativeQueryState> weak = this->weak_from_this();
    accountChange_ = bridge_->observeSignal("profile", "accountsChanged", std::nullopt, [weak](const NativeValue&) {
      if (auto self = weak.lock()) self->resetForAccounts();
    });
  }

  // The signed-in accounts changed: whatever was fetched belonged to them.
  void resetForAccounts() {
    ++revision_;
    cancelFetch();
    refreshPending_ = false;
    snapshot = std::nullopt;
    error = std::nullopt;
    loading = false;
    if (connected_) refresh();
  }

  void dropObservations() {
    // Moved out first: cancelling may call back into the bridge, and from
    // there into this model.
    auto dropped = std::exchange(observations, {});
    dropped.clear();
  }

  void cancelFetch() {
    if (auto task = std::exchange(task_, nullptr)) task->cancel();
  }

  void finishFetch(std::int64_t revision, NativeQueryResult<std::optional<Snapshot>> outcome) {
    if (revision != revision_) return;
    if (outcome) {
      snapshot = std::move(*outcome);
    } else {
      error = outcome.error().description();
    }
    loading = false;
    task_ = nullptr;
    if (refreshPending_) {
      refreshPending_ = false;
      refresh();
    }
  }

  std::shared_ptr<NativeBridge> bridge_;
  const std::string domain_;
  const std::string action_;
  const bool accountScoped_;
  std::shared_ptr<NativeTask> task_;
  bool refreshPending_ = false;
  // Every reset and disconnect advances it, voiding the outcome of every
  // fetch begun before, even one whose cancellation has not landed yet.
  std::int64_t revision_ = 0;
  bool connected_ = false;
  // Outlives disconnects: a disconnected model still forgets an answer that
  // belonged to other accounts.
  dispatch::Cancellable accountChange_;
};

// Built once, in NativeQueryState.cpp.
extern template class NativeQueryState<NativeAccountOverview>;
extern template class NativeQueryState<NativeAuthIdentity>;
extern template class NativeQueryState<NativeCreditOverview>;
extern template class NativeQueryState<NativeZoomSnapshot>;
extern template class NativeQueryState<NativeDeviceProfilesSnapshot>;
extern template class NativeQueryState<NativeAppearanceSnapshot>;
extern template class NativeQueryState<NativeRecentHistorySnapshot>;

}  // namespace tamsel_ui
