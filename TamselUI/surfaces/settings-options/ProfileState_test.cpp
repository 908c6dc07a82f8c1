#include "TamselUI/surfaces/settings-options/ProfileState.hpp"

#include <gtest/gtest.h>

#include "TamselUI/bridge/NativeFakeHost_test_support.hpp"

namespace tamsel_ui {
namespace {

std::string profiles(const std::string& currentColor) {
  std::string color = currentColor.empty() ? "" : R"(,"color":")" + currentColor + "\"";
  return R"({"currentProfileId":"me","profiles":[{"id":"other","name":"O","color":"teal"},{"id":"me","name":"M")" +
         color + "}]}";
}

struct Profile : ::testing::Test, testing::FakeHost {
  std::shared_ptr<ProfileState> profile;
  void SetUp() override {
    start();
    profile = ProfileState::make(bridge);
    profile->connect();
    respond("profile", "getDeviceProfiles", profiles("red"));
  }
  void TearDown() override {
    bridge->close();
    queue.runUntilIdle();
  }
  // The colour ids sent, in order.
  std::vector<std::string> colorsSent() const {
    std::vector<std::string> out;
    for (const auto& m : sent)
      if (m["query"]["action"].string() == "setColor") out.push_back(*m["query"]["payload"]["colorId"].string());
    return out;
  }
  void answerColor(const char* body) {
    answer(queryId("profile", "setColor"), body);
    queue.runUntilIdle();
  }
};

TEST_F(Profile, ChoicesDuringAQueryCollapseIntoTheNewest) {
  EXPECT_EQ(profile->selectedColor(), "red");
  EXPECT_EQ(profile->current()->id, "me");
  profile->setColor("red");  // already shown
  profile->setColor("A");
  queue.runUntilIdle();
  profile->setColor("B");
  profile->setColor("C");
  EXPECT_EQ(profile->selectedColor(), "C");
  queue.runUntilIdle();
  EXPECT_EQ(colorsSent(), std::vector<std::string>{"A"});

  answerColor(R"({"success":true})");
  EXPECT_EQ(colorsSent(), (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(requests("query").size(), 4u);  // the first list, A, a refetch, C
  answerColor(R"({"success":true})");
  EXPECT_EQ(colorsSent().size(), 2u);

  // Choices before the task's first step collapse the same way.
  profile->setColor("D");
  profile->setColor("E");
  queue.runUntilIdle();
  EXPECT_EQ(colorsSent(), (std::vector<std::string>{"A", "C", "E"}));
}

TEST_F(Profile, ARefusalWithdrawsOnlyTheColourItRefused) {
  profile->setColor("A");
  queue.runUntilIdle();
  profile->setColor("B");
  answerColor(R"({"success":false})");
  EXPECT_EQ(profile->pendingColor.get(), "B");
  EXPECT_EQ(colorsSent(), (std::vector<std::string>{"A", "B"}));

  answerWithError(queryId("profile", "setColor"), "nope");
  queue.runUntilIdle();
  EXPECT_EQ(profile->pendingColor.get(), std::nullopt);
  EXPECT_EQ(profile->selectedColor(), "red");
}

TEST_F(Profile, ASnapshotShowingThePendingColourConfirmsIt) {
  profile->setColor("A");
  queue.runUntilIdle();
  answerColor(R"({"success":true})");
  ASSERT_EQ(profile->pendingColor.get(), "A");  // the list still shows red

  // The refetch shows no colour for the current profile: still pending.
  answer(queryId("profile", "getDeviceProfiles"), profiles(""));
  queue.runUntilIdle();
  EXPECT_EQ(profile->pendingColor.get(), "A");
  profile->refresh();
  respond("profile", "getDeviceProfiles", profiles("A"));
  EXPECT_EQ(profile->pendingColor.get(), std::nullopt);
  EXPECT_EQ(profile->selectedColor(), "A");
}

TEST_F(Profile, AccountChangesRefetchButKeepTheList) {
  take();
  signal("profile.accountsChanged");
  EXPECT_TRUE(profile->snapshot.get());
  queue.runUntilIdle();
  EXPECT_EQ(requests("query"), std::vector<std::string>{"profile.getDeviceProfiles"});
  profile->open("other");
  EXPECT_EQ(sent.back()["command"],
            testing::json(R"({"domain":"profile","action":"openProfile","payload":{"profileId":"other"}})"));
}

TEST_F(Profile, AStartedColourTaskKeepsItsModelUntilItsQueryEnds) {
  std::weak_ptr<ProfileState> weak = profile;
  profile->setColor("A");
  queue.runUntilIdle();
  profile.reset();
  ASSERT_FALSE(weak.expired());
  answerColor(R"({"success":true})");
  EXPECT_TRUE(weak.expired());

  // Released before its first step: nothing is sent.
  profile = ProfileState::make(bridge);
  weak = profile;
  profile->setColor("B");
  profile.reset();
  EXPECT_TRUE(weak.expired());
  queue.runUntilIdle();
  EXPECT_EQ(colorsSent(), std::vector<std::string>{"A"});
}

TEST_F(Profile, DisconnectCancelsTheTaskAndANewChoiceStartsAfresh) {
  profile->setColor("A");
  queue.runUntilIdle();
  auto late = queryId("profile", "setColor");
  profile->disconnect();
  EXPECT_EQ(profile->pendingColor.get(), std::nullopt);
  answer(late, R"({"success":true})");
  queue.runUntilIdle();
  EXPECT_EQ(colorsSent(), std::vector<std::string>{"A"});

  // A task cancelled before its first step leaves the task that replaced it
  // in charge: one colour query at a time.
  profile->setColor("B");
  profile->disconnect();
  profile->setColor("C");
  queue.runUntilIdle();
  profile->setColor("D");
  queue.runUntilIdle();
  EXPECT_EQ(colorsSent(), (std::vector<std::string>{"A", "C"}));
  answerColor(R"({"success":true})");
  EXPECT_EQ(colorsSent(), (std::vector<std::string>{"A", "C", "D"}));
}

}  // namespace
}  // namespace tamsel_ui
