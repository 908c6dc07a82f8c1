#include "TamselUI/surfaces/settings-options/AccountState.hpp"

#include <utility>
#include <vector>

namespace tamsel_ui {

namespace {

constexpr const char* kPlanStatusTopics[] = {"settings.varnoaChatPlan", "claudeAgent.status"};

}  // namespace

const char* AccountState::actionName(Action action) {
  switch (action) {
    case Action::keepPlan: return "keepPlan";
    case Action::addCard: return "addCard";
    case Action::addPersonalCard: return "addPersonalCard";
  }
  return "";
}

std::shared_ptr<AccountState> AccountState::make(std::shared_ptr<NativeBridge> bridge, dispatch::BackgroundPool& pool) {
  return makeModel<AccountState>(std::move(bridge), pool);
}

AccountState::AccountState(std::shared_ptr<NativeBridge> bridge, dispatch::BackgroundPool& pool)
    : NativeQueryState(std::move(bridge), "billingAccount", "getOverview", true), pool_(pool) {}

AccountState::~AccountState() {
  if (actionTask_) actionTask_->cancel();
}

NativeImageStore& AccountState::avatarImages() {
  if (!avatarImages_) avatarImages_ = NativeImageStore::make(bridge(), 0, bridge()->queue(), pool_);
  return *avatarImages_;
}

ui::ImagePtr AccountState::avatar() const {
  const auto& overview = snapshot.get();
  if (!overview || !overview->avatarUrl || !avatarImages_) return nullptr;
  const auto& images = avatarImages_->images.get();
  auto it = images.find(*overview->avatarUrl);
  return it == images.end() ? nullptr : it->second;
}

std::optional<std::string> AccountState::error(Action action) const {
  const auto& last = failure.get();
  if (last && last->action == action) return last->message;
  return std::nullopt;
}

void AccountState::connect() {
  NativeQueryState::connect();
  auto weak = weakSelf<AccountState>();
  observations.push_back(avatarImages().objectWillChange().subscribe([weak] {
    if (auto self = weak.lock()) self->objectWillChange().send();
  }));
  // Only a changed address reloads the avatar; the first value always counts.
  auto last = std::make_shared<std::optional<std::optional<std::string>>>();
  observations.push_back(snapshot.sink([weak, last](const std::optional<NativeAccountOverview>& overview) {
    auto self = weak.lock();
    if (!self) return;
    std::optional<std::string> url = overview ? overview->avatarUrl : std::nullopt;
    if (*last == url) return;
    *last = url;
    self->avatarImages().load(url ? std::vector<std::string>{*url} : std::vector<std::string>{}, kAvatarPixels);
  }));
  const std::string& profile = bridge()->scope().profileId;
  for (const char* name : {"accountDataSynced", "creditStateUpdated"}) {
    observations.push_back(bridge()->observeSignal("profile", name, profile, [weak](const NativeValue&) {
      if (auto self = weak.lock()) self->refresh();
    }));
  }
  for (const char* topic : kPlanStatusTopics) {
    std::string name = topic;
    observations.push_back(bridge()->subscribe(topic, profile, [weak, name](const NativeValue& value) {
      if (auto self = weak.lock()) self->planStatusChanged(name, value);
    }));
  }
  bridge()->command("settings", "loadVarnoaChatPlan", {{"force", false}});
  bridge()->command("claudeAgent", "loadStatus", {{"force", false}});
}

void AccountState::disconnect(bool clear) {
  if (auto task = std::exchange(actionTask_, nullptr)) task->cancel();
  running = std::nullopt;
  failure = std::nullopt;
  NativeQueryState::disconnect(clear);
  if (avatarImages_) avatarImages_->clear();
}

void AccountState::upgrade() {
  const auto& overview = snapshot.get();
  if (overview && overview->upgradeAction == "request_upgrade" && overview->billingAccountId) {
    bridge()->command("billingAccount", "showCreditAccountDialog",
                      {{"billingAccountId", *overview->billingAccountId}, {"kind", "request_upgrade"}});
    return;
  }
  bridge()->command("billingAccount", "showPlans", {{"source", "settings_menu"}});
}

void AccountState::keepPlan(std::function<void()> onSuccess) {
  const auto& overview = snapshot.get();
  if (!overview || !overview->planEnding) return;
  perform(Action::keepPlan, {{"change", overview->planEnding->change}}, std::move(onSuccess));
}

void AccountState::addCard(std::function<void()> onSuccess) {
  const auto& overview = snapshot.get();
  if (!overview || !overview->teamCard) return;
  perform(Action::addCard, {{"organizationId", overview->teamCard->organizationId}}, std::move(onSuccess));
}

void AccountState::addPersonalCard(std::function<void()> onSuccess) {
  const auto& overview = snapshot.get();
  if (!overview || !overview->ownCard) return;
  perform(Action::addPersonalCard, {}, std::move(onSuccess));
}

void AccountState::perform(Action action, NativeObject payload, std::function<void()> onSuccess) {
  if (running->has_value()) return;
  running = action;
  failure = std::nullopt;
  auto task = NativeTask::make();
  actionTask_ = task;
  auto weak = weakSelf<AccountState>();
  bridge()->queue().post([weak, task, action, payload = std::move(payload), onSuccess = std::move(onSuccess)] {
    auto self = weak.lock();
    if (!self) return;
    auto bridge = self->bridge();
    self.reset();
    bridge->query(
        "billingAccount", actionName(action), payload,
        [weak, task, action, onSuccess](NativeQueryResult<NativeValue> outcome) {
          auto self = weak.lock();
          if (!self || task->isCancelled()) return;
          self->finishAction(outcome, action, onSuccess);
        },
        task);
  });
}

void AccountState::finishAction(const NativeQueryResult<NativeValue>& outcome, Action action,
                                const std::function<void()>& onSuccess) {
  if (!outcome) {
    failure = Failure{action, outcome.error().description()};
  } else if ((*outcome)["success"].boolean() == true) {
    refresh();
    if (onSuccess) onSuccess();
  } else {
    failure = Failure{action, (*outcome)["error"].string().value_or(kActionFallback)};
  }
  running = std::nullopt;
  actionTask_ = nullptr;
}

void AccountState::planStatusChanged(const std::string& topic, const NativeValue& value) {
  auto it = planStatuses_.find(topic);
  if (it != planStatuses_.end() && it->second == value) return;
  planStatuses_.insert_or_assign(topic, value);
  refresh();
}

}  // namespace tamsel_ui
