#include "platform/ui/observable.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ui {
namespace {

struct Model : ObservableObject {
  Published<std::string> name{*this, "a"};
  Published<int> count{*this, 0};
};

TEST(Observable, ChangeIsAnnouncedBeforeTheValueLands) {
  Model m;
  std::vector<std::string> seenBefore;
  auto sub = m.objectWillChange().subscribe([&] { seenBefore.push_back(m.name.get()); });
  m.name = "b";
  m.count = 3;
  EXPECT_EQ(seenBefore, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(m.name.get(), "b");
}

TEST(Observable, SinkGetsTheCurrentValueThenEachNewOne) {
  Model m;
  std::vector<int> values;
  auto sub = m.count.sink([&](const int& v) { values.push_back(v); });
  m.count = 1;
  m.count = 1;
  sub.cancel();
  m.count = 2;
  EXPECT_EQ(values, (std::vector<int>{0, 1, 1}));
}

TEST(Observable, SubscribersMayJoinOrLeaveDuringASend) {
  Subject<int> subject;
  std::vector<std::string> log;
  dispatch::Cancellable late, second;
  auto first = subject.subscribe([&](int v) {
    log.push_back("first " + std::to_string(v));
    second.cancel();  // not yet called this round: skipped
    if (!late.active()) late = subject.subscribe([&](int w) { log.push_back("late " + std::to_string(w)); });
  });
  second = subject.subscribe([&](int v) { log.push_back("second " + std::to_string(v)); });
  subject.send(1);
  subject.send(2);
  EXPECT_EQ(log, (std::vector<std::string>{"first 1", "first 2", "late 2"}));
}

TEST(Observable, DroppingTheHandleEndsTheSubscriptionAndHandlesOutliveTheSubject) {
  dispatch::Cancellable kept;
  int calls = 0;
  {
    Subject<> subject;
    {
      auto dropped = subject.subscribe([&] { ++calls; });
    }
    kept = subject.subscribe([&] { ++calls; });
    subject.send();
    EXPECT_EQ(subject.subscriberCount(), 1u);
  }
  kept.cancel();  // the subject is gone; nothing happens
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace ui
