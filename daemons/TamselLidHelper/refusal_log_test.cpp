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

}  // namespace
