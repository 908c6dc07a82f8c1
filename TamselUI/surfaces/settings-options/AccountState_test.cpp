#include "TamselUI/surfaces/settings-options/AccountState.hpp"

#include <gtest/gtest.h>

#include "TamselUI/bridge/NativeFakeHost_test_support.hpp"
#include "TamselUI/kit/TabsState.hpp"
#include "TamselUI/surfaces/settings-options/AuthState.hpp"
#include "TamselUI/surfaces/settings-options/HistoryState.hpp"
#include "TamselUI/surfaces/settings-options/ProfileState.hpp"
#include "TamselUI/surfaces/settings-options/SettingsState.hpp"
#include "TamselUI/surfaces/settings-options/ShortcutsState.hpp"
#include "TamselUI/surfaces/settings-options/UsageState.hpp"
#include "TamselUI/surfaces/settings-options/ZoomState.hpp"

namespace tamsel_ui {
namespace {

using testing::json;
using Action = AccountState::Action;

constexpr const char* kOverview =
    R"({"inviteTitle":"Invite","avatarUrl":"https://a/me.png","upgradeAction":"request_upgrade",
        "planEnding":{"change":"downgrade-pro","label":"Ends","keepLabel":"Keep"},
        "teamCard":{"organizationId":"org-1","title":"Team"},"ownCard":{"title":"Own"}})";

struct Account : ::testing::Test, testing::FakeHost {
  dispatch::BackgroundPool pool{1};
  std::shared_ptr<AccountState> account;

  void SetUp() override {
    start();
    account = AccountState::make(bridge, pool);
  }
  void TearDown() override {
    bridge->close();
    settle();
    account.reset();
    pool.waitIdle();
    queue.discardPending();
  }
  void settle() { FakeHost::settle(pool); }
  // Connected, with the overview answered.
  void connectWith(const std::string& overview) {
    account->connect();
    queue.runUntilIdle();
    answer(queryId("billingAccount", "getOverview"), overview);
    settle();
  }
  int overviewQueries() const {
    int n = 0;
    for (const auto& r : requests("query")) n += r == "billingAccount.getOverview";
    return n;
  }
};

TEST_F(Account, MakingTheModelsSendsOnlyTheAccountScopedOnesObserve) {
  auto auth = AuthState::make(bridge);
  auto usage = UsageState::make(bridge);
  auto zoom = ZoomState::make(bridge);
  auto profile = ProfileState::make(bridge);
  auto settings = SettingsState::make(bridge);
  auto history = HistoryState::make(bridge, pool);
  auto shortcuts = ShortcutsState::make(bridge);
  auto tabs = TabsState::make(bridge);
  queue.runUntilIdle();
  EXPECT_EQ(take(), std::vector<NativeValue>{
                        json(R"({"kind":"observe","action":"subscribe","signal":"profile.accountsChanged"})")});
}

TEST_F(Account, ConnectSubscribesUnderTheProfileLoadsThePlanStatusesAndFetches) {
  take();
  account->connect();
  EXPECT_EQ(take(), (std::vector<NativeValue>{
                        json(R"({"kind":"observe","action":"subscribe","signal":"profile.accountDataSynced"})"),
                        json(R"({"kind":"signal","action":"subscribe","key":"p1"})"),
                        json(R"({"kind":"observe","action":"subscribe","signal":"profile.creditStateUpdated"})"),
                        json(R"({"kind":"state","action":"subscribe","topic":"settings.varnoaChatPlan","key":"p1"})"),
                        json(R"({"kind":"state","action":"subscribe","topic":"claudeAgent.status","key":"p1"})"),
                        json(R"({"kind":"command","command":{"domain":"settings","action":"loadVarnoaChatPlan",
                                 "payload":{"force":false}}})"),
                        json(R"({"kind":"command","command":{"domain":"claudeAgent","action":"loadStatus",
                                 "payload":{"force":false}}})")}));
  queue.runUntilIdle();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["query"], json(R"({"domain":"billingAccount","action":"getOverview","payload":{}})"));

  // Either signal refreshes.
  answer(queryId("billingAccount", "getOverview"), kOverview);
  settle();
  signal("profile.accountDataSynced");
  settle();
  EXPECT_EQ(overviewQueries(), 2);
  answer(queryId("billingAccount", "getOverview"), kOverview);
  settle();
  signal("profile.creditStateUpdated");
  settle();
  EXPECT_EQ(overviewQueries(), 3);
}

TEST_F(Account, APlanStatusRefreshesOnlyWhenItsValueChanges) {
  connectWith(kOverview);
  struct Step {
    const char* topic;
    const char* body;
    int overviewQueries;
  } steps[] = {
      {"settings.varnoaChatPlan", R"({"plan":"pro","seats":[1,2]})", 2},
      {"settings.varnoaChatPlan", R"({ "seats" : [1.0, 2], "plan" : "pro" })", 2},  // equal, other bytes
      {"claudeAgent.status", R"({"plan":"pro","seats":[1,2]})", 3},                 // another topic's first value
      {"settings.varnoaChatPlan", R"({"plan":"max","seats":[1,2]})", 4},
      {"settings.varnoaChatPlan", "not json", 5},  // null is a value too
      {"settings.varnoaChatPlan", "null", 5},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.body);
    state(step.topic, "p1", step.body);
    settle();
    EXPECT_EQ(overviewQueries(), step.overviewQueries);
    answer(queryId("billingAccount", "getOverview"), kOverview);
    settle();
  }
}

TEST_F(Account, ActionsRunOneAtATimeAndKeepTheirFailureToThemselves) {
  connectWith(kOverview);
  int successes = 0;
  account->keepPlan([&] { ++successes; });
  EXPECT_TRUE(account->busy());
  account->addCard([&] { ++successes; });  // dropped: keepPlan runs
  queue.runUntilIdle();
  EXPECT_EQ(requests("query"), (std::vector<std::string>{"billingAccount.getOverview", "billingAccount.keepPlan"}));
  EXPECT_EQ(lastRequest("query", "billingAccount", "keepPlan")["query"]["payload"],
            json(R"({"change":"downgrade-pro"})"));

  answer(queryId("billingAccount", "keepPlan"), R"({"success":false})");
  settle();
  EXPECT_EQ(account->error(Action::keepPlan), "Something went wrong. Try again.");
  EXPECT_EQ(account->error(Action::addCard), std::nullopt);
  EXPECT_FALSE(account->busy());
  EXPECT_EQ(overviewQueries(), 1);
  EXPECT_EQ(successes, 0);

  struct Case {
    Action action;
    const char* payload;
    std::function<void(Account&, const std::string& id)> outcome;
    std::optional<std::string> text;
  } cases[] = {
      {Action::addCard, R"({"organizationId":"org-1"})",
       [](Account& h, const std::string& id) { h.answer(id, R"({"success":"yes","error":"Card declined"})"); },
       "Card declined"},
      {Action::addPersonalCard, "{}",
       [](Account& h, const std::string& id) { h.answerWithError(id, "Billing is down"); }, "Billing is down"},
      {Action::keepPlan, R"({"change":"downgrade-pro"})",
       [](Account& h, const std::string& id) { h.answer(id, R"({"success":1})"); }, "Something went wrong. Try again."},
  };
  for (const auto& c : cases) {
    const char* name = AccountState::actionName(c.action);
    SCOPED_TRACE(name);
    switch (c.action) {
      case Action::keepPlan: account->keepPlan(nullptr); break;
      case Action::addCard: account->addCard(nullptr); break;
      case Action::addPersonalCard: account->addPersonalCard(nullptr); break;
    }
    EXPECT_EQ(account->error(Action::keepPlan), std::nullopt);  // a new action clears the last failure
    queue.runUntilIdle();
    EXPECT_EQ(lastRequest("query", "billingAccount", name)["query"]["payload"], json(c.payload));
    c.outcome(*this, queryId("billingAccount", name));
    settle();
    EXPECT_EQ(account->error(c.action), c.text);
    EXPECT_FALSE(account->busy());
  }
  EXPECT_EQ(overviewQueries(), 1);
}

TEST_F(Account, ASucceededActionRefreshesThenCallsBackThenEnds) {
  connectWith(kOverview);
  std::vector<std::string> seen;
  account->addPersonalCard([&] {
    seen.push_back(std::string(account->busy() ? "busy" : "idle") + (account->loading.get() ? " loading" : ""));
  });
  respond("billingAccount", "addPersonalCard", R"({"success":true})");
  settle();
  EXPECT_EQ(seen, std::vector<std::string>{"busy loading"});
  EXPECT_FALSE(account->busy());
  EXPECT_EQ(overviewQueries(), 2);
  EXPECT_EQ(account->failure.get(), std::nullopt);
}

TEST_F(Account, ActionsNeedTheirPartOfTheOverview) {
  int calls = 0;
  account->keepPlan([&] { ++calls; });  // no snapshot yet
  connectWith(R"({"inviteTitle":"Invite"})");
  account->keepPlan([&] { ++calls; });
  account->addCard([&] { ++calls; });
  account->addPersonalCard([&] { ++calls; });
  EXPECT_EQ(requests("query"), std::vector<std::string>{"billingAccount.getOverview"});
  EXPECT_FALSE(account->busy());
}

TEST_F(Account, UpgradeAsksForTheCreditDialogOnlyWithAnAccountToUpgrade) {
  struct Case {
    std::optional<std::string> overview;
    const char* command;
  } cases[] = {
      {std::nullopt, R"({"domain":"billingAccount","action":"showPlans","payload":{"source":"settings_menu"}})"},
      {R"({"inviteTitle":"i","upgradeAction":"request_upgrade"})",
       R"({"domain":"billingAccount","action":"showPlans","payload":{"source":"settings_menu"}})"},
      {R"({"inviteTitle":"i","upgradeAction":"show_plans","billingAccountId":"b-1"})",
       R"({"domain":"billingAccount","action":"showPlans","payload":{"source":"settings_menu"}})"},
      {R"({"inviteTitle":"i","upgradeAction":"request_upgrade","billingAccountId":"b-1"})",
       R"({"domain":"billingAccount","action":"showCreditAccountDialog",
           "payload":{"billingAccountId":"b-1","kind":"request_upgrade"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.overview.value_or("(none)"));
    account->disconnect(true);
    if (c.overview) connectWith(*c.overview);
    take();
    account->upgrade();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["command"], json(c.command));
  }
}

TEST_F(Account, TheAvatarLoadsOncePerAddressAtSixtyPixels) {
  int changes = 0;
  auto watch = account->objectWillChange().subscribe([&] { ++changes; });
  connectWith(kOverview);
  ASSERT_EQ(fetched(), std::vector<std::string>{"https://a/me.png"});
  EXPECT_EQ(account->avatar(), nullptr);
  changes = 0;
  receive(R"({"kind":"image","id":")" + lastId("image") + "\"}", testing::pngOf(120, 90, 0xff336699u));
  settle();
  ASSERT_NE(account->avatar(), nullptr);
  EXPECT_EQ(account->avatar()->size().width, 60);
  EXPECT_EQ(account->avatar()->size().height, 45);
  EXPECT_GE(changes, 1);  // the store's change is the model's

  // The same address in a new overview reloads nothing.
  account->refresh();
  queue.runUntilIdle();
  answer(queryId("billingAccount", "getOverview"),
         R"({"inviteTitle":"Other","avatarUrl":"https://a/me.png","upgradeAction":"request_upgrade"})");
  settle();
  EXPECT_EQ(fetched().size(), 1u);
  EXPECT_NE(account->avatar(), nullptr);

  // An overview without one has no avatar.
  account->refresh();
  respond("billingAccount", "getOverview", R"({"inviteTitle":"Other"})");
  settle();
  EXPECT_EQ(account->avatar(), nullptr);
}

TEST_F(Account, DisconnectOrACloseDuringAnActionLeavesNoStaleOutcome) {
  connectWith(kOverview);
  int successes = 0;
  account->keepPlan([&] { ++successes; });
  auto late = queryId("billingAccount", "keepPlan");
  account->disconnect();
  EXPECT_FALSE(account->busy());
  answer(late, R"({"success":true})");
  settle();
  EXPECT_EQ(successes, 0);
  EXPECT_EQ(account->failure.get(), std::nullopt);

  // A closed bridge fails the action and the overview with its own text.
  account->connect();
  account->addCard(nullptr);
  queue.runUntilIdle();
  bridge->close();
  settle();
  EXPECT_EQ(account->error(Action::addCard), "This menu has closed.");
  EXPECT_EQ(account->NativeQueryState::error.get(), "This menu has closed.");

  // Released with an action in flight: the late answer touches nothing.
  bridge = makeBridge();
  auto other = AccountState::make(bridge, pool);
  other->connect();
  queue.runUntilIdle();
  answer(queryId("billingAccount", "getOverview"), kOverview);
  settle();
  other->keepPlan([&] { ++successes; });
  queue.runUntilIdle();
  auto id = queryId("billingAccount", "keepPlan");
  other.reset();
  answer(id, R"({"success":true})");
  settle();
  EXPECT_EQ(successes, 0);
}

}  // namespace
}  // namespace tamsel_ui
