#include "daemons/TamselLidHelper/refusal_log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using lid_helper::RefusalLog;

TEST(RefusalLog, EachUserLogsOnceAnIntervalAndCountsTheRest) {
  double now = 0;
  std::vector<std::string> lines;
  RefusalLog log(
      60, [&] { return now; }, [&](const std::string& line) { lines.push_back(line); });
  struct Step {
    double at;
    uid_t uid;
    int tries;
    std::vector<std::string> expected;  // the lines these tries add
  };
  const Step steps[] = {
      {0, 1000, 1, {"refused connection from pid 7: full"}},
      {1, 1000, 100000, {}},
      {2, 1001, 3, {"refused connection from pid 7: full"}},
      {59, 1000, 1, {}},
      {61, 1000, 2, {"100001 more refused connections of uid 1000 not logged; refused connection from pid 7: full"}},
      {200, 1001, 1, {"2 more refused connections of uid 1001 not logged; refused connection from pid 7: full"}},
      {300, 1000, 1, {"1 more refused connections of uid 1000 not logged; refused connection from pid 7: full"}},
  };
  for (const Step& step : steps) {
    now = step.at;
    lines.clear();
    for (int i = 0; i < step.tries; ++i) log.refused(7, step.uid, "full");
    EXPECT_EQ(lines, step.expected) << "at " << step.at << " uid " << step.uid;
  }
}

// One user may own thousands of uids (subordinate uids in a user namespace
// of its own), each refused on its own: the lines of an interval, and the
// users followed, stay bounded whatever their number.
TEST(RefusalLog, ManyUsersAddABoundedNumberOfLinesAnInterval) {
  double now = 0;
  std::vector<std::string> lines;
  RefusalLog log(
      60, [&] { return now; }, [&](const std::string& line) { lines.push_back(line); });
  constexpr uid_t kFirst = 100000;
  constexpr uid_t kUsers = 65536;
  const std::size_t bound = RefusalLog::kMaxUsers + 1;
  struct Round {
    double at;
    int triesEach;
  };
  for (const Round& round : {Round{0, 1}, Round{1, 3}, Round{61, 2}, Round{130, 1}}) {
    now = round.at;
    lines.clear();
    for (uid_t uid = kFirst; uid < kFirst + kUsers; ++uid)
      for (int i = 0; i < round.triesEach; ++i) log.refused(7, uid, "full");
    // Each followed user's line, its count of the last interval told once, and one for the rest.
    EXPECT_LE(lines.size(), 2 * bound) << "at " << round.at;
  }
  // A user followed before is still told as before, counted refusals included.
  now = 200;
  lines.clear();
  log.refused(7, kFirst, "full");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().find("refused connection from pid 7"), lines.back().rfind("refused connection from pid 7"));
}

// Past the users followed, the rest are logged together once an interval,
// with how many were not.
TEST(RefusalLog, UsersBeyondThoseFollowedAreLoggedTogether) {
  double now = 0;
  std::vector<std::string> lines;
  RefusalLog log(
      60, [&] { return now; }, [&](const std::string& line) { lines.push_back(line); });
  for (uid_t uid = 0; uid < RefusalLog::kMaxUsers; ++uid) log.refused(7, uid, "full");
  struct Step {
    double at;
    uid_t uid;
    int tries;
    std::vector<std::string> expected;
  };
  const Step steps[] = {
      {1, 5000, 1, {"refused connection from pid 7 of uid 5000: full"}},
      {2, 5001, 4, {}},
      {3, 5000, 1, {}},
      // The interval past, those followed are forgotten and the count told.
      {62,
       6000,
       1,
       {"5 more refused connections of users beyond the 256 followed not logged",
        "refused connection from pid 7: full"}},
  };
  for (const Step& step : steps) {
    now = step.at;
    lines.clear();
    for (int i = 0; i < step.tries; ++i) log.refused(7, step.uid, "full");
    EXPECT_EQ(lines, step.expected) << "at " << step.at << " uid " << step.uid;
  }
}

}  // namespace
