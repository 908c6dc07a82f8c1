#include "meeting-reminder/src/schedule.hpp"

#include <gtest/gtest.h>

namespace meeting_reminder {
namespace {

constexpr std::int64_t kTen = 1'772'359'200'000;  // 2026-03-01T10:00:00Z
constexpr std::int64_t kMinute = 60'000;

api::Meeting meeting(std::string event, std::int64_t start, std::string profile = "p") {
  return api::Meeting{std::move(profile), std::move(event), "t", start, std::nullopt, "https://m/" + event, "zoom"};
}

SourceResult ok(std::string source, std::vector<api::Meeting> meetings, std::string profile = "p") {
  return {std::move(profile), std::move(source), std::move(meetings)};
}
SourceResult not_connected(std::string source) { return {"p", std::move(source), SourceResult::NotConnected{}}; }
SourceResult other(std::string source) { return {"p", std::move(source), SourceResult::Other{}}; }

std::vector<std::string> events(const Schedule& s) {
  std::vector<std::string> out;
  for (const auto& [key, list] : s.lists())
    for (const auto& m : list) out.push_back(key.first + "/" + key.second + ":" + m.event);
  return out;
}

TEST(ReminderKey, IsTheDigestOfProfileEventAndStart) {
  // sha256("p\0e\0" + 8 big-endian bytes of 1772359200000)
  EXPECT_EQ(reminder_key(meeting("e", kTen)), "5fdaedd0d640b3e560328cc3952472b3723ebd43f6ba0ef0e4adf6031fd121ab");
  auto retitled = meeting("e", kTen);
  retitled.title = "other";
  retitled.url = "https://elsewhere";
  EXPECT_EQ(reminder_key(retitled), reminder_key(meeting("e", kTen)));
  EXPECT_NE(reminder_key(meeting("e", kTen + 1)), reminder_key(meeting("e", kTen)));
  EXPECT_NE(reminder_key(meeting("e", kTen, "q")), reminder_key(meeting("e", kTen)));
  // The zero bytes keep "ab"+"c" apart from "a"+"bc".
  EXPECT_NE(reminder_key(meeting("c", kTen, "ab")), reminder_key(meeting("bc", kTen, "a")));
}

TEST(ScheduleApply, ReplacesBySourceAndKeepsOnlyUnknownStatuses) {
  Schedule s;
  s.apply({ok("g", {meeting("g1", kTen)}), ok("o", {meeting("o1", kTen)}), ok("i", {meeting("i1", kTen)}),
           ok("gone", {meeting("x1", kTen)})});
  EXPECT_EQ(events(s), (std::vector<std::string>{"p/g:g1", "p/gone:x1", "p/i:i1", "p/o:o1"}));

  s.apply({ok("g", {meeting("g2", kTen)}), not_connected("o"), other("i"), other("new")});
  EXPECT_EQ(events(s), (std::vector<std::string>{"p/g:g2", "p/i:i1"}));

  // A later list under the same key replaces an earlier one of the same poll.
  s.apply({ok("g", {meeting("a", kTen)}), ok("g", {meeting("b", kTen)}), other("i"), other("i")});
  EXPECT_EQ(events(s), (std::vector<std::string>{"p/g:b", "p/i:i1"}));
}

TEST(Shown, KeepsAKeyUntilHalfAnHourAfterTheStart) {
  Shown shown;
  const auto m = meeting("e", kTen);
  EXPECT_FALSE(shown.has(m));
  shown.add(m);
  EXPECT_TRUE(shown.has(m));
  EXPECT_EQ(shown.entries().at(reminder_key(m)), kTen + 30 * kMinute);
  shown.forget_past(kTen + 30 * kMinute - 1);
  EXPECT_TRUE(shown.has(m));
  shown.forget_past(kTen + 30 * kMinute);
  EXPECT_FALSE(shown.has(m));
}

TEST(Due, FromAMinuteBeforeUntilHalfAnHourAfterUnlessShown) {
  Shown none;
  const auto m = meeting("e", kTen);
  const struct {
    std::int64_t now;
    bool due;
  } cases[] = {{kTen - kMinute - 1, false}, {kTen - kMinute, true},          {kTen, true},
               {kTen + 10 * kMinute, true}, {kTen + 30 * kMinute - 1, true}, {kTen + 30 * kMinute, false}};
  for (const auto& c : cases) EXPECT_EQ(due(m, c.now, none), c.due) << c.now - kTen;
  Shown shown;
  shown.add(m);
  EXPECT_FALSE(due(m, kTen, shown));
  // Moved to another start, it is a new reminder.
  EXPECT_TRUE(due(meeting("e", kTen + 30 * kMinute), kTen + 29 * kMinute, shown));
}

TEST(ScheduleNextDue, IsTheEarliestEligibleMinuteBefore) {
  Schedule s;
  EXPECT_EQ(s.next_due_ms(kTen, Shown()), std::nullopt);
  s.apply({ok("g", {meeting("late", kTen + 60 * kMinute), meeting("soon", kTen + 5 * kMinute),
                    meeting("over", kTen - 30 * kMinute)})});
  EXPECT_EQ(s.next_due_ms(kTen, Shown()), kTen + 4 * kMinute);
  Shown shown;
  shown.add(meeting("soon", kTen + 5 * kMinute));
  EXPECT_EQ(s.next_due_ms(kTen, shown), kTen + 59 * kMinute);
  // A due meeting not shown yet is due now (its time is in the past).
  s.apply({ok("g", {meeting("running", kTen - 10 * kMinute)})});
  EXPECT_EQ(s.next_due_ms(kTen, Shown()), kTen - 11 * kMinute);
}

}  // namespace
}  // namespace meeting_reminder
