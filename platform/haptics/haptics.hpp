#pragma once
// Haptic feedback: the default performer plays a pattern on the trackpad.
// There is no force-touch trackpad here; where the test driver pinned the
// fake desktop the performer keeps a journal of what it was asked to play,
// for tests and for the demo to show, and elsewhere it keeps nothing.

#include <vector>

namespace haptics {

enum Pattern : int { generic = 0, alignment = 1, levelChange = 2 };
enum PerformanceTime : int { timeDefault = 0, timeNow = 1, timeDrawCompleted = 2 };

struct Performed {
  int pattern;
  int time;
};

class Performer {
 public:
  static Performer& defaultPerformer();
  void perform(Pattern pattern, PerformanceTime time);
};

}  // namespace haptics

namespace desktop {
std::vector<haptics::Performed> performedHaptics();
void clearPerformedHaptics();
}  // namespace desktop
