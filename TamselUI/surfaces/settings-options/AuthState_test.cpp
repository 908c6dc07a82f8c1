#include "TamselUI/surfaces/settings-options/AuthState.hpp"

#include <gtest/gtest.h>

#include "TamselUI/bridge/NativeFakeHost_test_support.hpp"

namespace tamsel_ui {
namespace {

struct Auth : ::testing::Test, testing::FakeHost {
  std::shared_ptr<AuthState> auth;
  void SetUp() override {
    start();
    auth = AuthState::make(bridge);
    take();
  }
  void TearDown() override {
    bridge->close();
    queue.runUntilIdle();
  }
};

TEST_F(Auth, ARefusedOrFailedSignOutToastsTheAnswersTextOrTheModelsOwn) {
  struct Case {
    const char* name;
    std::function<void(Auth&, const std::string& id)> outcome;
    std::optional<std::string> toast;  // none: nothing is sent
  } cases[] = {
      {"accepted", [](Auth& h, const std::string& id) { h.answer(id, R"({"success":true})"); }, std::nullopt},
      {"refused with a reason",
       [](Auth& h, const std::string& id) { h.answer(id, R"({"success":false,"error":"Finish your upload first."})"); },
       "Finish your upload first."},
      {"empty answer", [](Auth& h, const std::string& id) { h.answer(id, "{}"); }, "Could not sign you out."},
      {"success not a boolean", [](Auth& h, const std::string& id) { h.answer(id, R"({"success":"true"})"); },
       "Could not sign you out."},
      {"error not a string", [](Auth& h, const std::string& id) { h.answer(id, R"({"error":42})"); },
       "Could not sign you out."},
      {"failed query", [](Auth& h, const std::string& id) { h.answerWithError(id, "Network down"); },
       "Could not sign you out."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auth->signOut();
    EXPECT_TRUE(take().empty());  // the task starts on a later turn
    queue.runUntilIdle();
    auto sentNow = take();
    ASSERT_EQ(sentNow.size(), 1u);
    EXPECT_EQ(sentNow[0]["query"], testing::json(R"({"domain":"auth","action":"signOut","payload":{}})"));
    c.outcome(*this, *sentNow[0]["id"].string());
    queue.runUntilIdle();
    if (!c.toast) {
      EXPECT_TRUE(take().empty());
      continue;
    }
    EXPECT_EQ(take(), std::vector<NativeValue>{testing::json(
                          R"({"kind":"command","command":{"domain":"notifications","action":"showCopyToast",
                              "payload":{"message":")" +
                          *c.toast + R"(","variant":"error"}}})")});
  }
}

TEST_F(Auth, TwoSignOutsSendTwoQueriesAndNeedNoConnect) {
  auth->signOut();
  auth->signOut();
  queue.runUntilIdle();
  EXPECT_EQ(requests("query"), (std::vector<std::string>{"auth.signOut", "auth.signOut"}));
  EXPECT_FALSE(auth->loading.get());

  // On a closed bridge the query fails at once and the toast is dropped.
  take();
  bridge->close();
  auth->signOut();
  queue.runUntilIdle();
  EXPECT_TRUE(take().empty());
}

}  // namespace
}  // namespace tamsel_ui
