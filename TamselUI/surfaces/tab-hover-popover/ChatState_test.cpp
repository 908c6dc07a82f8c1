#include "TamselUI/surfaces/tab-hover-popover/ChatState.hpp"
#include "TamselUI/bridge/NativeFakeHost_test_support.hpp"

#include <gtest/gtest.h>

namespace tamsel_ui {
namespace {

using testing::json;

struct Chat : ::testing::Test, testing::FakeHost {
  std::shared_ptr<ChatState> chat;

  void SetUp() override {
    start();
    chat = ChatState::make(bridge, queue);
  }
  void TearDown() override {
    chat.reset();
    queue.discardPending();
  }

  static std::string previews(std::vector<std::string> ids) {
    std::string out = R"({"actions":[)";
    for (std::size_t i = 0; i < ids.size(); ++i) {
      out +=
          (i ? "," : "") + std::string(R"({"id":")") + ids[i] + R"(","title":"t","description":"d","iconKind":"tool"})";
    }
    return out + "]}";
  }
  std::vector<std::string> shown() const {
    std::vector<std::string> out;
    for (const auto& a : chat->pendingActions.get()) out.push_back(a.id);
    return out;
  }
  using FakeHost::answer;
  // Answers the last query and lets the model take the answer.
  void answer(std::optional<std::string> body) {
    answer(lastId("query"), std::move(body));
    queue.runUntilIdle();
  }
};

TEST_F(Chat, FollowsTheSessionsTopicsAndAsksForItsPreviews) {
  chat->preview("s1");
  EXPECT_EQ(take(), (std::vector<NativeValue>{
                        json(R"({"kind":"state","action":"subscribe","topic":"chat.pendingTools","key":"chat/p1/s1"})"),
                        json(R"({"kind":"state","action":"subscribe","topic":"chat.userRequests","key":"p1"})"),
                    }));
  queue.runUntilIdle();
  EXPECT_EQ(queries(), std::vector<NativeValue>{json(
                           R"({"domain":"chat","action":"getPendingActionPreviews","payload":{"sessionId":"s1"}})")});
  answer(previews({"a", "b"}));
  EXPECT_EQ(shown(), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(chat->fetching());

  // The same session again: nothing.
  take();
  chat->preview("s1");
  queue.runUntilIdle();
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(shown(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(Chat, ChangesDuringAQueryOweExactlyOneMoreSentAfterTheAnswer) {
  chat->preview("s1");
  queue.runUntilIdle();
  ASSERT_EQ(queries().size(), 1u);
  for (int i = 0; i < 3; ++i) state("chat.pendingTools", "chat/p1/s1", R"({"n":)" + std::to_string(i) + "}");
  state("chat.userRequests", "p1", "[]");
  queue.runUntilIdle();
  EXPECT_EQ(queries().size(), 1u);
  answer(previews({"a"}));
  EXPECT_EQ(queries().size(), 2u);
  answer(previews({"a", "c"}));
  EXPECT_EQ(shown(), (std::vector<std::string>{"a", "c"}));
  queue.runUntilIdle();
  EXPECT_EQ(queries().size(), 2u);
}

TEST_F(Chat, NullAndFailedAnswersKeepTheListAndStillReleaseTheOwedQuery) {
  chat->preview("s1");
  queue.runUntilIdle();
  answer(previews({"a"}));
  struct Case {
    const char* name;
    std::function<void()> answerIt;
  } cases[] = {
      {"null", [&] { answer("null"); }},
      {"error", [&] { receive(R"({"kind":"query","id":")" + lastId("query") + R"(","error":"gone"})"); }},
      {"not json", [&] { answer("{nope"); }},
      {"does not fit", [&] { answer(R"({"actions":"none"})"); }},
  };
  for (auto& c : cases) {
    state("chat.userRequests", "p1", std::string(R"({"case":")") + c.name + "\"}");
    queue.runUntilIdle();
    const auto asked = queries().size();
    state("chat.pendingTools", "chat/p1/s1", std::string(R"({"again":")") + c.name + "\"}");
    c.answerIt();
    queue.runUntilIdle();
    EXPECT_EQ(shown(), std::vector<std::string>{"a"}) << c.name;
    EXPECT_EQ(queries().size(), asked + 1) << c.name;  // the owed one went out
    answer(previews({"a"}));
  }
}

TEST_F(Chat, NoSessionEmptiesTheListUnsubscribesAndAsksNothing) {
  chat->preview("s1");
  queue.runUntilIdle();
  answer(previews({"a"}));
  take();
  int changes = 0;
  auto watch = chat->objectWillChange().subscribe([&] { ++changes; });
  chat->preview(std::nullopt);
  EXPECT_TRUE(chat->pendingActions->empty());
  EXPECT_EQ(changes, 1);
  queue.runUntilIdle();
  EXPECT_EQ(take(),
            (std::vector<NativeValue>{
                json(R"({"kind":"state","action":"unsubscribe","topic":"chat.pendingTools","key":"chat/p1/s1"})"),
                json(R"({"kind":"state","action":"unsubscribe","topic":"chat.userRequests","key":"p1"})"),
            }));
  chat->disconnect();  // announces even an empty list
  EXPECT_EQ(changes, 2);
}

TEST_F(Chat, AnAnswerForTheOldSessionNeverReachesTheList) {
  chat->preview("s1");
  queue.runUntilIdle();
  const std::string first = lastId("query");
  chat->preview("s2");
  queue.runUntilIdle();
  // The old query was called off at the host.
  const std::string second = lastId("query");
  ASSERT_NE(first, second);
  EXPECT_EQ(queries().back()["payload"], json(R"({"sessionId":"s2"})"));
  answer(first, previews({"old"}));
  queue.runUntilIdle();
  EXPECT_TRUE(chat->pendingActions->empty());
  answer(second, previews({"new"}));
  queue.runUntilIdle();
  EXPECT_EQ(shown(), std::vector<std::string>{"new"});

  // Disconnected while asking: the late answer is dropped too.
  state("chat.pendingTools", "chat/p1/s2", "1");
  queue.runUntilIdle();
  const std::string third = lastId("query");
  chat->disconnect();
  answer(third, previews({"late"}));
  queue.runUntilIdle();
  EXPECT_TRUE(chat->pendingActions->empty());
}

TEST_F(Chat, AHeldSnapshotAtPreviewIsAbsorbedIntoOneOwedQuery) {
  auto other = bridge->subscribe("chat.userRequests", "p1", [](const NativeValue&) {});
  state("chat.userRequests", "p1", "[1]");
  chat->preview("s1");  // the held body arrives inside preview
  queue.runUntilIdle();
  EXPECT_EQ(queries().size(), 1u);
  answer(previews({}));
  EXPECT_EQ(queries().size(), 2u);
  answer(previews({"x"}));
  EXPECT_EQ(queries().size(), 2u);
}

TEST_F(Chat, AModelReleasedMidQueryIsNotTouched) {
  chat->preview("s1");
  queue.runUntilIdle();
  const std::string id = lastId("query");
  chat.reset();
  answer(id, previews({"a"}));
  queue.runUntilIdle();

  // Released before its posted fetch ran: nothing is asked.
  chat = ChatState::make(bridge, queue);
  chat->preview("s2");
  chat.reset();
  take();
  queue.runUntilIdle();
  EXPECT_EQ(countOf("query"), 0);
}

}  // namespace
}  // namespace tamsel_ui
